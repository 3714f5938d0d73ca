// The broker's set-up and its state: construction, configurePairing, storePeer and persistence.
// The protocol operations are in pairing_broker_create.cpp, _claim.cpp and _poll.cpp.
#include "cloud/pairing_broker.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "cloud/crypto_digest.h"
#include "cloud/crypto_random.h"
#include "cloud/installation_identity.h"
#include "cloud/pairing_code.h"
#include "model/fleet_error.h"

namespace ravelind {
namespace {

// The keychain item's bytes, wiped when dropped (they hold the keys in Base64).
struct WipedItem {
  std::optional<std::string> bytes;
  ~WipedItem() {
    // The whole capacity is wiped, not only the current length, so bytes past the string's end go
    // too.
    if (bytes) OPENSSL_cleanse(bytes->data(), bytes->capacity());
  }
};

}  // namespace

Date CloudPairingBroker::systemNow() { return currentTime(); }

CloudPairingBroker::CloudPairingBroker(CloudKitTransport& cloud, std::shared_ptr<SecretStore> secrets, Clock clock)
    : cloud_(cloud),
      secrets_(std::move(secrets)),
      clock_(std::move(clock)),
      generateCode_(generatePairingCode),
      ephemeralRecipient_(randomUUID()) {
  // Null here selects the runtime store; the memory-only mode comes from the other constructor,
  // which leaves secrets_ null.
  if (secrets_ == nullptr) secrets_ = runtimeSecretStore();
}

CloudPairingBroker::CloudPairingBroker(CloudKitTransport& cloud, Clock clock)
    : cloud_(cloud), clock_(std::move(clock)), generateCode_(generatePairingCode), ephemeralRecipient_(randomUUID()) {}

void CloudPairingBroker::configurePairing(std::string_view account, std::optional<Device> localDevice) {
  std::lock_guard lock(mutex_);
  std::string key = "pairing-" + hexDigest(account);
  localDevice_ = std::move(localDevice);
  // For a memory-only broker this return also protects the keys: going on would replace state_
  // with the empty `loaded`, as a change of account does.
  if (storageKey_ == key) return;
  PairingState loaded;
  if (secrets_ != nullptr) {
    WipedItem item{readKeychainItem(*secrets_, key)};
    // With no stored item, `loaded` stays empty and the account starts without peers or pending
    // codes.
    if (item.bytes) loaded = decodePairingState(*item.bytes);
  }
  // Both change together: a failed load must not leave another account's state under this key.
  storageKey_ = std::move(key);
  state_ = std::move(loaded);
}

void CloudPairingBroker::storePeer(const PairedMirrorKey& peer) {
  std::lock_guard lock(mutex_);
  storePeerLocked(peer);
}

// The caller must hold mutex_. Claiming and polling already do, and std::mutex cannot be locked
// twice by one thread, so they call this instead of storePeer.
void CloudPairingBroker::storePeerLocked(const PairedMirrorKey& peer) {
  PairingState next = state_;
  // Both ids must match: with keys for (A, p1) and (A, p2), storing a new (A, p1) leaves (A, p2),
  // then the new one.
  std::erase_if(next.peers, [&](const PairedMirrorKey& old) {
    return old.deviceID == peer.deviceID && old.recipientID == peer.recipientID;
  });
  next.peers.push_back(peer);
  commit(std::move(next));
}

void CloudPairingBroker::requireConfigured() const {
  if (!storageKey_) throw FleetError::notAuthenticated();
}

// Runs under the caller's lock. The check comes first because the item name is read from
// storageKey_ below.
void CloudPairingBroker::commit(PairingState next) {
  requireConfigured();
  if (secrets_ != nullptr) {
    SecureBytes json = encodePairingState(next);
    writeKeychainItem(*secrets_, std::string_view(reinterpret_cast<const char*>(json.data()), json.size()),
                      *storageKey_);
  }
  state_ = std::move(next);
}

// Call with mutex_ held, since this may fill the cache. The value must stay the same between
// calls: a phone-role poll compares the record's recipient with it.
std::string CloudPairingBroker::recipientIdentifier() {
  if (secrets_ == nullptr) return ephemeralRecipient_;
  // If the read throws, the cache stays empty and the next call tries again.
  if (!installationRecipient_) installationRecipient_ = installationIdentifier(*secrets_);
  return *installationRecipient_;
}

std::vector<PairedMirrorKey> CloudPairingBroker::peers() {
  std::lock_guard lock(mutex_);
  return state_.peers;
}

PairingState CloudPairingBroker::state() {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<std::string> CloudPairingBroker::storageKey() {
  std::lock_guard lock(mutex_);
  return storageKey_;
}

// The account is asked for first, so an error there means no broker is built; if loading the state
// fails, the unique_ptr frees the broker.
std::unique_ptr<CloudPairingBroker> makePairingBroker(CloudKitTransport& cloud, const Device& localDevice,
                                                      std::shared_ptr<SecretStore> secrets) {
  std::string account = cloud.userRecordName();
  auto broker = std::make_unique<CloudPairingBroker>(cloud, std::move(secrets));
  broker->configurePairing(account, localDevice);
  return broker;
}

}  // namespace ravelind
