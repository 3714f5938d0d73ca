// createPairingCode: clean up expired codes, draw a free record name, save the open
// record, and only then keep the code's private key.
#include <algorithm>

#include "cloud/pairing_broker.h"
#include "cloud/pairing_broker_record.h"
#include "cloud/pairing_code.h"
#include "cloud/pairing_handshake.h"
#include "model/fleet_error.h"

namespace ravelind {

PairingToken CloudPairingBroker::createPairingCode(DevicePlatform platform) {
  namespace field = pairing_record;
  std::lock_guard lock(mutex_);
  requireConfigured();
  Date now = clock_();

  // Expired codes leave the list first; their records are deleted on a best-effort basis (an
  // expired record left behind is overwritten when its name is drawn again).
  std::vector<std::string> expired;
  for (const auto& entry : state_.pending) {
    if (entry.expiresAt <= now) expired.push_back(entry.recordName);
  }
  if (!expired.empty()) {
    PairingState next = state_;
    std::erase_if(next.pending, [&](const PendingPairing& entry) { return entry.expiresAt <= now; });
    commit(std::move(next));
    try {
      cloud_.deleteRecords(expired);
    } catch (const Error&) {
    }
  }
  if (state_.pending.size() > kMaxPendingPairingCodes - 1) throw FleetError::invalidPairing(kTooManyCodesMessage);

  std::string code;
  std::string recordName;
  for (int counter = 0;; ++counter) {
    code = generateCode_();
    recordName = pairingRecordName(code);
    std::optional<Record> existing = cloud_.fetchRecord(recordName);
    if (!existing || !field::expiresAfter(*existing, now)) break;  // free, or stale and reused
    if (counter == kPairingCandidateCodes - 1) throw FleetError::invalidPairing(kNoFreeCodeMessage);
  }

  PairingHandshake handshake = PairingHandshake::generate();
  Date expiresAt = now + kPairingCodeLifetime;
  std::optional<Record> fetched = cloud_.fetchRecord(recordName);
  Record record;
  if (fetched) {
    record = std::move(*fetched);
  } else {
    record.type = std::string(kPairingRecordType);
    record.name = recordName;
  }
  record.fields[std::string(field::kRole)] = std::string(localDevice_ ? field::kRoleComputer : field::kRolePhone);
  record.fields[std::string(field::kPublicKey)] = handshake.publicKey();
  record.fields[std::string(field::kExpiresAt)] = expiresAt;
  record.fields[std::string(field::kPlatform)] = std::string(rawValue(platform));
  record.fields[std::string(field::kRecipientID)] = localDevice_ ? std::string() : recipientIdentifier();
  if (localDevice_) {
    record.fields[std::string(field::kDevice)] = field::encodeDevice(*localDevice_);
  } else {
    record.fields.erase(std::string(field::kDevice));
  }
  record.fields.erase(std::string(field::kPeerKey));
  record.fields.erase(std::string(field::kProof));
  record.fields[std::string(field::kState)] = std::string(field::kStateOpen);
  cloud_.saveRecord(record);

  PairingState next = state_;
  next.pending.push_back(PendingPairing{recordName, handshake.privateKey(), expiresAt});
  commit(std::move(next));

  std::string display = displayPairingCode(code);
  return PairingToken{display, pairingPayload(display), expiresAt, platform};
}

}  // namespace ravelind
