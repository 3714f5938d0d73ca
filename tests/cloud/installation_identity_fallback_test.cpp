/*
 * Checks how the installation identifier fares when the secret store under it changes, and how the
 * store setting is validated. The first test alternates between a fallback store without a keyring
 * and one with an in-memory keyring, both over one folder, so whatever carries over must sit in
 * that folder or that map. The second goes through the process environment, which it saves first
 * and puts back last.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "cloud/installation_identity.h"
#include "model/fleet_error.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

// An in-memory stand-in for the Secret Service whose items outlive the store objects.
class MapStore final : public SecretStore {
 public:
  // Keeps a reference, so the map must outlive the store; stores built one after another over the
  // same map see the same items.
  explicit MapStore(std::map<std::string, std::string, std::less<>>& items) : items_(items) {}
  std::optional<std::string> read(std::string_view item) override {
    auto found = items_.find(item);
    return found == items_.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  void write(std::string_view item, std::string_view bytes) override { items_[std::string(item)] = bytes; }
  // Stores nothing and answers false, so through this class an item enters the map by write alone.
  bool add(std::string_view, std::string_view) override { return false; }

 private:
  std::map<std::string, std::string, std::less<>>& items_;
};

// Returns the text the configuration error carries, for the caller to compare. If the action
// throws nothing, the test is marked failed and the empty result makes the caller's text checks
// fail too.
std::string keychainMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const FleetError& error) {
    EXPECT_EQ(error.kase(), FleetError::Case::configuration);
    return error.carried();
  }
  ADD_FAILURE() << "expected a keychain failure";
  return {};
}

TEST(InstallationIdentifier, SurvivesMovesBetweenSecretBackendsAndIsNeverForked) {
  TempDir dir;
  fs::path folder = dir.path() / "keychain";
  std::map<std::string, std::string, std::less<>> keyring;
  // Builds a new store per call, so no identifier can survive inside a store object.
  auto desktop = [&] { return makeFallbackSecretStore(folder, std::make_unique<MapStore>(keyring)); };

  // First used over SSH, then on the desktop: one identifier throughout.
  std::string identifier = installationIdentifier(*makeFallbackSecretStore(folder, nullptr));
  EXPECT_EQ(installationIdentifier(*desktop()), identifier);
  EXPECT_EQ(keyring["installation"], identifier);

  // Back over SSH the item is out of reach: a clear failure, and no second identifier.
  std::string message =
      keychainMessage([&] { (void)installationIdentifier(*makeFallbackSecretStore(folder, nullptr)); });
  EXPECT_TRUE(message.starts_with("Keychain: ")) << message;
  EXPECT_NE(message.find("Secret Service"), std::string::npos) << message;
  // The folder's file now holds the marker, not an identifier, which tells a run without the
  // keyring that the item lives elsewhere.
  EXPECT_EQ(readFile(folder / "installation"), kSecretServiceMarker);
  EXPECT_EQ(installationIdentifier(*desktop()), identifier);
}

TEST(KeychainItems, SecretStoreSettingIsChecked) {
  TempDir dir;
  const char* oldData = std::getenv("XDG_DATA_HOME");
  const char* oldSetting = std::getenv("RAVELIND_SECRET_STORE");
  // Copied before setenv, which may invalidate what getenv returned; nullopt keeps an unset
  // variable apart from an empty one.
  std::optional<std::string> savedData = oldData ? std::optional<std::string>(oldData) : std::nullopt;
  std::optional<std::string> savedSetting = oldSetting ? std::optional<std::string>(oldSetting) : std::nullopt;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);

  ::setenv("RAVELIND_SECRET_STORE", "keyring", 1);
  EXPECT_EQ(keychainMessage([] { (void)readKeychainItem("installation"); }),
            "Keychain: RAVELIND_SECRET_STORE must be auto, file or secret-service, not \"keyring\"");
  ::setenv("RAVELIND_SECRET_STORE", "file", 1);
  // The value comes first and the account second: the file pairing-ab ends up holding "state".
  writeKeychainItem("state", "pairing-ab");
  EXPECT_EQ(readFile(dir.path() / "Ravelind" / "keychain" / std::string(kRuntimeServiceName) / "pairing-ab"), "state");

  // EXPECT checks do not leave the test when they fail, so the variables are restored after a
  // failed comparison as well.
  auto restore = [](const char* name, const std::optional<std::string>& saved) {
    if (saved) {
      ::setenv(name, saved->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  restore("XDG_DATA_HOME", savedData);
  restore("RAVELIND_SECRET_STORE", savedSetting);
}

}  // namespace
}  // namespace ravelind
