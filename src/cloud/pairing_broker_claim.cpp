// claimPairingCode: check the other side's open record, answer it with this side's
// public key and proof, and keep the mirror key once the conditional save went through.
#include "cloud/pairing_broker.h"
#include "cloud/pairing_broker_record.h"
#include "cloud/pairing_code.h"
#include "cloud/pairing_handshake.h"
#include "model/fleet_error.h"

namespace ravelind {

Device CloudPairingBroker::claimPairingCode(std::string_view typedCode) {
  namespace field = pairing_record;
  std::lock_guard lock(mutex_);
  requireConfigured();
  std::string recordName = pairingRecordName(normalizePairingCode(typedCode));
  std::optional<Record> fetched = cloud_.fetchRecord(recordName);
  Date now = clock_();
  if (!fetched || !field::expiresAfter(*fetched, now) ||
      !field::hasString(*fetched, field::kState, field::kStateOpen) ||
      fetched->get<RecordBytes>(field::kPublicKey) == nullptr) {
    throw FleetError::invalidPairing(kUnusableCodeMessage);
  }
  Record record = std::move(*fetched);
  std::string_view otherRole = localDevice_ ? field::kRolePhone : field::kRoleComputer;
  if (!field::hasString(record, field::kRole, otherRole)) throw FleetError::invalidPairing(kSameRoleMessage);

  Device device;
  std::string recipient;
  if (localDevice_) {
    const std::string* recordRecipient = record.get<std::string>(field::kRecipientID);
    if (!field::hasString(record, field::kPlatform, rawValue(kThisComputerPlatform)) || recordRecipient == nullptr ||
        recordRecipient->empty()) {
      throw FleetError::invalidPairing(kWrongPlatformMessage);
    }
    device = *localDevice_;
    recipient = *recordRecipient;
  } else {
    const RecordBytes* deviceBytes = record.get<RecordBytes>(field::kDevice);
    if (deviceBytes == nullptr) throw FleetError::invalidPairing(kNoComputerMessage);
    device = field::decodeDevice(*deviceBytes);
    recipient = recipientIdentifier();
  }

  // A public key that is not a P-256 point fails here, before anything is written.
  const RecordBytes creatorKey = *record.get<RecordBytes>(field::kPublicKey);
  PairingHandshake handshake = PairingHandshake::generate();
  std::vector<std::uint8_t> transcript = pairingTranscript(recordName, device.id, recipient);
  SecureBytes key = handshake.derivePairingKey(creatorKey, transcript);
  std::vector<std::uint8_t> proof = handshake.pairingProof(creatorKey, transcript);

  record.fields[std::string(field::kPeerKey)] = handshake.publicKey();
  record.fields[std::string(field::kProof)] = std::move(proof);
  record.fields[std::string(field::kRecipientID)] = recipient;
  record.fields[std::string(field::kDevice)] = field::encodeDevice(device);
  record.fields[std::string(field::kState)] = std::string(field::kStateClaimed);
  // Saved only if nobody changed the record since it was fetched: of two claims one wins.
  cloud_.saveRecord(record);

  storePeerLocked(PairedMirrorKey{device.id, recipient, std::move(key), clock_()});
  return device;
}

}  // namespace ravelind
