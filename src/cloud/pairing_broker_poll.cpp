// pollPairings: find the claims made on this side's unexpired codes, check who claimed
// and the proof, keep the key and complete the record.
#include <algorithm>

#include "cloud/pairing_broker.h"
#include "cloud/pairing_broker_record.h"
#include "cloud/pairing_handshake.h"
#include "model/fleet_error.h"

namespace ravelind {

std::vector<Device> CloudPairingBroker::pollPairings() {
  std::lock_guard lock(mutex_);
  // The list as it stood when the poll began; completed entries leave state_ as the walk goes on.
  std::vector<PendingPairing> pending = state_.pending;
  std::vector<Device> paired;
  for (const auto& entry : pending) {
    if (entry.expiresAt <= clock_()) continue;  // left for createPairingCode to clean up
    if (auto device = pollOne(entry)) paired.push_back(std::move(*device));
  }
  return paired;
}

// The device paired by `entry`'s claim, or nothing when the record is gone or not claimed yet.
// An error ends the poll and leaves the entry pending.
std::optional<Device> CloudPairingBroker::pollOne(const PendingPairing& entry) {
  namespace field = pairing_record;
  std::optional<Record> fetched = cloud_.fetchRecord(entry.recordName);
  if (!fetched) return std::nullopt;
  Record record = std::move(*fetched);
  const RecordBytes* peerKey = record.get<RecordBytes>(field::kPeerKey);
  const RecordBytes* proof = record.get<RecordBytes>(field::kProof);
  const std::string* recipient = record.get<std::string>(field::kRecipientID);
  const RecordBytes* deviceBytes = record.get<RecordBytes>(field::kDevice);
  if (!field::hasString(record, field::kState, field::kStateClaimed) || peerKey == nullptr || proof == nullptr ||
      recipient == nullptr || deviceBytes == nullptr) {
    return std::nullopt;
  }
  Device device = field::decodeDevice(*deviceBytes);

  if (localDevice_) {
    if (device.id != localDevice_->id) throw FleetError::invalidPairing(kComputerChangedMessage);
  } else if (*recipient != recipientIdentifier()) {
    throw FleetError::invalidPairing(kPhoneChangedMessage);
  }

  PairingHandshake handshake = PairingHandshake::fromPrivateKey(entry.privateKey);
  std::vector<std::uint8_t> transcript = pairingTranscript(entry.recordName, device.id, *recipient);
  if (entry.expiresAt <= clock_()) throw FleetError::invalidPairing(kOwnCodeExpiredMessage);
  // A peer key that is not a P-256 point is the library's error, passed on.
  SecureBytes key = handshake.derivePairingKey(*peerKey, transcript);
  if (!isValidPairingProof(key, transcript, *proof)) throw FleetError::invalidPairing(kInvalidProofMessage);

  std::string recipientID = *recipient;
  storePeerLocked(PairedMirrorKey{device.id, recipientID, std::move(key), clock_()});
  record.fields[std::string(field::kState)] = std::string(field::kStateComplete);
  cloud_.saveRecord(record);

  PairingState next = state_;
  std::erase_if(next.pending, [&](const PendingPairing& other) { return other.recordName == entry.recordName; });
  commit(std::move(next));
  return device;
}

}  // namespace ravelind
