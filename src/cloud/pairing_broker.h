// CloudPairingBroker: pairs this computer with phones through "FleetPairing" records in the cloud
// zone, and keeps the resulting per-phone mirror keys.
//
// One side creates a six-character code and saves an open record named after it; the other side,
// given the code, claims the record with its own public key and a proof; the creating side polls,
// checks the proof and completes the record. Both end with the same 32-byte mirror key for the pair
// (computer device id, phone recipient id). A broker configured with a local `Device` is the
// computer; one without is the phone (this program is always the computer; the phone role exists
// for the other half of the protocol and for tests).
//
// Persistence: a broker made with a SecretStore keeps its `PairingState` in the item
// "pairing-" + hexDigest(account) of that store (so each cloud account has its own state) and uses
// the store's installation identifier as its own recipient id. A broker made without one keeps
// the state in memory and uses a random lower-case UUID as recipient id. Every change of the state
// is saved before it shows in memory, so memory never holds what the store does not.
//
// Ownership and threads: the broker refers to the transport and shares the secret store; both must
// outlive it. Operations run one at a time (a mutex held for each whole operation), so a broker may
// be used from several threads; a waiting loop (pairing_broker_wait.h) runs on a worker thread.
//
// Failures: FleetError with the exact messages below (constants) and notAuthenticated
// for an unconfigured broker; errors of the cloud (store, SQLite, network), the keychain
// (FleetError configuration "Keychain: …"), JSON decoding and OpenSSL (a public key that is not a
// P-256 point) pass on unchanged. A change of the state is kept in memory only once the keychain
// took it, so after any failure memory and the stored item agree. The cloud record and the keychain
// are two stores, though: a claim whose record was saved but whose key could not be stored leaves
// the record claimed with no key on this side; the other side completes it, and pairing again
// replaces its key.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloudkit_transport.h"
#include "cloud/pairing_broker_state.h"
#include "model/device.h"
#include "platform/secret_store.h"

namespace ravelind {

inline constexpr std::string_view kPairingRecordType = "FleetPairing";
inline constexpr std::chrono::seconds kPairingCodeLifetime{600};
inline constexpr std::size_t kMaxPendingPairingCodes = 8;
inline constexpr int kPairingCandidateCodes = 4;
// The platform of this computer: codes created here carry it, and a phone's code is accepted only
// when it was made for it.
inline constexpr DevicePlatform kThisComputerPlatform = DevicePlatform::linux;

inline constexpr const char* kTooManyCodesMessage = "Too many active codes. Wait for a code to expire.";
inline constexpr const char* kNoFreeCodeMessage = "Unable to allocate a pairing code. Try again.";
inline constexpr const char* kUnusableCodeMessage =
    "This code is expired, already used or belongs to another iCloud account.";
inline constexpr const char* kSameRoleMessage = "Enter the code shown on the other device.";
inline constexpr const char* kWrongPlatformMessage = "Choose this computer's platform on the iPhone.";
inline constexpr const char* kNoComputerMessage = "The companion did not identify its computer.";
inline constexpr const char* kComputerChangedMessage = "Computer identity changed during pairing.";
inline constexpr const char* kPhoneChangedMessage = "Phone identity changed during pairing.";
inline constexpr const char* kOwnCodeExpiredMessage = "This pairing code has expired. Generate a new code.";
inline constexpr const char* kInvalidProofMessage = "The pairing proof is invalid. Generate a new code.";

class CloudPairingBroker {
 public:
  // The wall clock that dates codes and keys; tests pass their own.
  using Clock = std::function<Date()>;
  [[nodiscard]] static Date systemNow();

  // A broker that persists its state in `secrets` (persistsKeys true), the runtime store
  // (installation_identity.h) when null. Unconfigured.
  CloudPairingBroker(CloudKitTransport& cloud, std::shared_ptr<SecretStore> secrets, Clock clock = systemNow);
  // A broker that keeps its state in memory only (persistsKeys false). Unconfigured.
  explicit CloudPairingBroker(CloudKitTransport& cloud, Clock clock = systemNow);
  CloudPairingBroker(const CloudPairingBroker&) = delete;
  CloudPairingBroker& operator=(const CloudPairingBroker&) = delete;

  // Selects the account's state ("pairing-" + hexDigest(account)) and the role. The device is
  // always taken; the state is loaded only when the account changes. A load that fails (keychain,
  // JSON) changes nothing.
  void configurePairing(std::string_view account, std::optional<Device> localDevice);

  // Creates a code for the other side to claim: expired pending codes are deleted first, at most
  // kMaxPendingPairingCodes may be pending, kPairingCandidateCodes names are tried.
  [[nodiscard]] PairingToken createPairingCode(DevicePlatform platform);
  // Claims the code the other side shows; returns the computer's Device that is now paired.
  Device claimPairingCode(std::string_view typedCode);
  // Completes the claims made on this side's unexpired pending codes; the devices paired now.
  [[nodiscard]] std::vector<Device> pollPairings();
  // Keeps `peer`, replacing any key of the same (deviceID, recipientID).
  void storePeer(const PairedMirrorKey& peer);

  // A copy of the paired keys (for the publisher and the front ends).
  [[nodiscard]] std::vector<PairedMirrorKey> peers();
  // A copy of the whole state (for tests and diagnostics).
  [[nodiscard]] PairingState state();
  // The keychain item name, when configured.
  [[nodiscard]] std::optional<std::string> storageKey();
  [[nodiscard]] bool persistsKeys() const { return secrets_ != nullptr; }
  [[nodiscard]] Date now() const { return clock_(); }
  // Replaces generatePairingCode (pairing_code.h) as the source of candidate codes, so tests can
  // draw names that are taken. Call before the broker is shared.
  void setCodeGenerator(std::function<std::string()> generate) { generateCode_ = std::move(generate); }

 private:
  void requireConfigured() const;
  std::string recipientIdentifier();
  // Saves `next` (when persisting) and then makes it the state.
  void commit(PairingState next);
  void storePeerLocked(const PairedMirrorKey& peer);
  std::optional<Device> pollOne(const PendingPairing& entry);

  std::mutex mutex_;
  CloudKitTransport& cloud_;
  std::shared_ptr<SecretStore> secrets_;  // null: persistsKeys false
  Clock clock_;
  std::function<std::string()> generateCode_;
  std::string ephemeralRecipient_;
  std::optional<std::string> installationRecipient_;  // read once, when persisting
  PairingState state_;
  std::optional<std::string> storageKey_;
  std::optional<Device> localDevice_;
};

// A configured computer-role broker that persists in `secrets` (the runtime store when null): the
// transport's user record name is the account.
[[nodiscard]] std::unique_ptr<CloudPairingBroker> makePairingBroker(CloudKitTransport& cloud, const Device& localDevice,
                                                                    std::shared_ptr<SecretStore> secrets = nullptr);

}  // namespace ravelind
