/*
 * Encodes a mirror once, then for each key in turn seals that payload into a scratch file and
 * saves the file as the phone's record. The encoder lives in the publisher's state, so successive
 * calls on one publisher can reuse compressed parts. Within one phone's turn the order is fixed:
 * nonce, sealed pieces, tag, closing the file, then fetching and saving the record.
 */
#include "cloud/mirror_publisher.h"

#include <span>

#include "cloud/crypto_random.h"
#include "cloud/mirror_payload_encoder.h"
#include "cloud/mirror_sealing.h"
#include "model/fleet_error.h"
#include "platform/paths.h"
#include "platform/scratch_file.h"

namespace ravelind {
namespace {

std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Seals `payload` for one phone and saves it as that phone's mirror record. The sealed bytes go
// straight into the file, piece by piece: never a second copy of the payload in memory.
void publishPayload(const MirrorPayload& payload, Date generatedAt, const PairedMirrorKey& key,
                    CloudKitTransport& transport) {
  MirrorSealer sealer(key.key.span(), key.deviceID);
  ScratchFile file(paths::temporaryFolder(), randomUUID());
  file.write(asText(sealer.nonce()));
  std::vector<std::uint8_t> sealed;
  // Pieces of 100 and 50 bytes give a file of 12 + 100 + 50 + 16 = 178 bytes.
  for (const auto& piece : payload.pieces) {
    // Sealing appends, so without this the earlier pieces' ciphertext would be written again; the
    // buffer keeps its capacity for the next piece.
    sealed.clear();
    sealer.seal(asBytes(*piece), sealed);
    file.write(asText(sealed));
  }
  const auto tag = sealer.finish();
  file.write(asText(tag));
  file.finish();

  std::string name = mirrorRecordName(key);
  Record record;
  // Starting from the stored record keeps whatever it carries besides the four fields set below. A
  // record of another type is refused before any field changes.
  if (std::optional<Record> stored = transport.fetchRecord(name)) {
    if (stored->type != kMirrorRecordType) {
      throw FleetError::invalidData("The record " + name + " is a " + stored->type + " record, not a mirror.");
    }
    record = std::move(*stored);
  } else {
    record.type = std::string(kMirrorRecordType);
    record.name = name;
  }
  record.fields.insert_or_assign("deviceID", key.deviceID);
  record.fields.insert_or_assign("recipientID", key.recipientID);
  record.fields.insert_or_assign("generatedAt", generatedAt);
  // The attachment refers to the scratch file by path, so `file` must stay in scope until the save
  // returns.
  record.fields.insert_or_assign("payload", FileAttachment::fromFile(file.path()));
  transport.saveRecord(record);
}

}  // namespace

std::string mirrorRecordName(const PairedMirrorKey& key) { return "mirror-" + key.deviceID + "-" + key.recipientID; }

struct MirrorPublisher::State {
  MirrorPayloadEncoder encoder;
  std::size_t lastPayloadBytes = 0;
};

MirrorPublisher::MirrorPublisher() : state_(std::make_unique<State>()) {}
MirrorPublisher::~MirrorPublisher() = default;

void MirrorPublisher::publish(const DeviceMirror& mirror, const std::vector<PairedMirrorKey>& keys,
                              CloudKitTransport& transport) {
  // One payload for every phone: the same bytes, each sealed under its own key and nonce.
  MirrorPayload payload = state_->encoder.encode(mirror);
  // Set before the loop, so the size is current even when a phone's save throws or `keys` is
  // empty.
  state_->lastPayloadBytes = payload.size;
  for (const PairedMirrorKey& key : keys) publishPayload(payload, mirror.generatedAt, key, transport);
}

std::size_t MirrorPublisher::lastPayloadBytes() const { return state_->lastPayloadBytes; }
const MirrorPayloadEncoder::Statistics& MirrorPublisher::lastEncoding() const {
  return state_->encoder.lastStatistics();
}

void publishMirror(const DeviceMirror& mirror, const PairedMirrorKey& key, CloudKitTransport& transport) {
  MirrorPublisher publisher;
  publisher.publish(mirror, {key}, transport);
}

}  // namespace ravelind
