#include "cloud/mirror_publisher.h"

#include <span>

#include "cloud/crypto_random.h"
#include "cloud/mirror_sealing.h"
#include "compress/mirror_payload.h"
#include "model/fleet_error.h"
#include "platform/paths.h"
#include "platform/scratch_file.h"

namespace ravelind {
namespace {

std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Seals `payload` for one phone and saves it as that phone's mirror record.
void publishPayload(std::string_view payload, Date generatedAt, const PairedMirrorKey& key,
                    CloudKitTransport& transport) {
  std::vector<std::uint8_t> sealed = sealMirror(asBytes(payload), key.key.span(), key.deviceID);
  ScratchFile file(paths::temporaryFolder(), randomUUID());
  file.write({reinterpret_cast<const char*>(sealed.data()), sealed.size()});
  file.finish();
  sealed = {};

  std::string name = mirrorRecordName(key);
  Record record;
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
  record.fields.insert_or_assign("payload", FileAttachment::fromFile(file.path()));
  transport.saveRecord(record);
}

}  // namespace

std::string mirrorRecordName(const PairedMirrorKey& key) { return "mirror-" + key.deviceID + "-" + key.recipientID; }

struct MirrorPublisher::State {
  std::size_t lastPayloadBytes = 0;
};

MirrorPublisher::MirrorPublisher() : state_(std::make_unique<State>()) {}
MirrorPublisher::~MirrorPublisher() = default;

void MirrorPublisher::publish(const DeviceMirror& mirror, const std::vector<PairedMirrorKey>& keys,
                              CloudKitTransport& transport) {
  std::string payload = encodeMirrorPayload(encodeMirror(mirror));
  state_->lastPayloadBytes = payload.size();
  for (const PairedMirrorKey& key : keys) publishPayload(payload, mirror.generatedAt, key, transport);
}

std::size_t MirrorPublisher::lastPayloadBytes() const { return state_->lastPayloadBytes; }

void publishMirror(const DeviceMirror& mirror, const PairedMirrorKey& key, CloudKitTransport& transport) {
  MirrorPublisher publisher;
  publisher.publish(mirror, {key}, transport);
}

}  // namespace ravelind
