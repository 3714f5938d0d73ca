// Helpers of the pairing broker tests: one embedded store file and keychain folders in a temp
// folder, a computer-role and a phone-role broker over it, a clock the test moves, and direct
// access to the pairing records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/cloudkit_transport.h"
#include "cloud/crypto_digest.h"
#include "cloud/embedded_record_store.h"
#include "cloud/installation_identity.h"
#include "cloud/pairing_broker.h"
#include "cloud/pairing_code.h"
#include "model/fleet_error.h"
#include "platform/secret_store.h"
#include "support/test_record_store.h"
#include "support/test_support.h"

namespace ravelind::testing {

// A wall clock that stands still until the test moves it. `script`, when set, answers instead.
struct TestClock {
  Date now = Date(std::chrono::seconds(1'800'000'000));
  std::function<Date()> script;
  CloudPairingBroker::Clock function() {
    return [this] { return script ? script() : now; };
  }
};

inline Device testDevice(std::string id = "computer-1") {
  Device device;
  device.id = std::move(id);
  device.name = "Build Box";
  device.shortName = "Build";
  device.hostname = "build-box";
  device.nodeTag = "BB";
  device.platform = DevicePlatform::linux;
  device.osVersion = "Debian 12";
  device.spec.chip = "AMD Ryzen";
  device.spec.cpuCores = 16;
  device.spec.memoryGB = 64;
  device.companionVersion = "0.1.0";
  return device;
}

inline std::unique_ptr<CloudKitTransport> openTransport(const std::filesystem::path& file) {
  return std::make_unique<CloudKitTransport>([file] { return std::make_unique<EmbeddedRecordStore>(file); },
                                             [] { return true; });
}

// Runs `action` and returns the FleetError it threw; a test failure when it threw another or none.
inline std::optional<FleetError> thrownFleetError(const std::function<void()>& action) {
  try {
    action();
  } catch (const FleetError& error) {
    return error;
  } catch (const Error& error) {
    ADD_FAILURE() << "expected a FleetError, got " << error.domain() << " [" << error.code()
                  << "]: " << error.description();
    return std::nullopt;
  }
  ADD_FAILURE() << "expected a FleetError";
  return std::nullopt;
}

// The description of the invalidPairing error `action` throws, or "" (and a failure).
inline std::string invalidPairingMessage(const std::function<void()>& action) {
  auto error = thrownFleetError(action);
  if (!error) return "";
  EXPECT_EQ(error->kase(), FleetError::Case::invalidPairing);
  return error->carried();
}

inline std::optional<Error> thrownAnyError(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "expected an Error";
  return std::nullopt;
}

// A temp folder with the record store (the embedded store's file unless the test chose the web
// store) and two keychains: the computer's (persisting) and the phone's (persisting too, so the
// phone's recipient is its installation identifier).
class PairingFixture : public ::testing::Test {
 protected:
  explicit PairingFixture(StoreKind kind = StoreKind::embedded) : store(kind, storeFile) {}

  TempDir dir;
  std::filesystem::path storeFile = dir.path() / "cloud" / "records.sqlite3";
  TestRecordStore store;
  std::shared_ptr<SecretStore> computerKeychain = makeFileSecretStore(dir.path() / "computer-keychain");
  std::shared_ptr<SecretStore> phoneKeychain = makeFileSecretStore(dir.path() / "phone-keychain");
  TestClock clock;
  std::unique_ptr<CloudKitTransport> computerCloud = store.openTransport();
  std::unique_ptr<CloudKitTransport> phoneCloud = store.openTransport();
  Device device = testDevice();

  std::unique_ptr<CloudPairingBroker> makeComputer(std::shared_ptr<SecretStore> keychain = nullptr,
                                                   CloudKitTransport* cloud = nullptr) {
    auto broker = std::make_unique<CloudPairingBroker>(cloud ? *cloud : *computerCloud,
                                                       keychain ? keychain : computerKeychain, clock.function());
    broker->configurePairing((cloud ? *cloud : *computerCloud).userRecordName(), device);
    return broker;
  }
  std::unique_ptr<CloudPairingBroker> makePhone(std::shared_ptr<SecretStore> keychain = nullptr) {
    auto broker =
        std::make_unique<CloudPairingBroker>(*phoneCloud, keychain ? keychain : phoneKeychain, clock.function());
    broker->configurePairing(phoneCloud->userRecordName(), std::nullopt);
    return broker;
  }
  std::unique_ptr<CloudPairingBroker> makeEphemeralPhone() {
    auto broker = std::make_unique<CloudPairingBroker>(*phoneCloud, clock.function());
    broker->configurePairing(phoneCloud->userRecordName(), std::nullopt);
    return broker;
  }

  std::string computerStorageKey() { return "pairing-" + hexDigest(computerCloud->userRecordName()); }
  // The computer's stored state item, as bytes.
  std::optional<std::string> computerItem() { return computerKeychain->read(computerStorageKey()); }

  Record record(const PairingToken& token) { return *computerCloud->fetchRecord(pairingRecordName(token.code)); }
  // Saves the record of `token` as `change` leaves it. The embedded store keeps a field's kind, so
  // a field that changes kind is first removed in a save of its own.
  void rewrite(const PairingToken& token, const std::function<void(Record&)>& change) {
    Record current = record(token);
    Record changed = current;
    change(changed);
    Record cleared = current;
    bool kindChanged = false;
    for (const auto& [name, value] : changed.fields) {
      auto old = current.fields.find(name);
      if (old != current.fields.end() && old->second.index() != value.index()) {
        cleared.fields.erase(name);
        kindChanged = true;
      }
    }
    if (kindChanged) {
      computerCloud->saveRecord(cleared);
      changed.changeTag = record(token).changeTag;
    }
    computerCloud->saveRecord(changed);
  }
};

}  // namespace ravelind::testing
