/*
 * Exercises the installation identifier and the keychain items over the file store, in temporary
 * folders. The tests call the public functions and then read the files underneath, so that the
 * returned value and the stored one are compared separately. They cover first creation,
 * simultaneous first runs, damaged items, and folders that cannot be used. The last test takes the
 * store from the environment instead of passing one in, and therefore sets and restores two
 * variables.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <regex>
#include <thread>
#include <vector>

#include "cloud/installation_identity.h"
#include "model/fleet_error.h"
#include "support/in_child.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

bool isLowercaseUUID(const std::string& text) {
  // Version 4 form: the third group starts with 4 and the fourth with 8, 9, a or b. regex_match
  // needs the whole string to fit, so extra text before or after fails, as would "Legacy-ID".
  static const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, pattern);
}

// Expects `action` to fail with the keychain's configuration error.
template <class Action>
void expectKeychainFailure(Action action) {
  try {
    action();
    // Reached when the action returns normally. It records a failure without throwing, so the
    // catch below does not see it.
    ADD_FAILURE() << "expected a keychain failure";
  } catch (const FleetError& error) {
    EXPECT_EQ(error.kase(), FleetError::Case::configuration);
    EXPECT_TRUE(error.carried().starts_with("Keychain: ")) << error.carried();
    // The prefix alone is not enough; some explanation has to follow it.
    EXPECT_GT(error.carried().size(), std::string("Keychain: ").size());
  }
}

TEST(InstallationIdentifier, CreatedOnceThenStable) {
  TempDir dir;
  fs::path folder = dir.path() / "keychain" / "svc";
  auto store = makeFileSecretStore(folder);
  std::string first = installationIdentifier(*store);
  EXPECT_TRUE(isLowercaseUUID(first)) << first;
  EXPECT_EQ(readFile(folder / "installation"), first);
  EXPECT_EQ(installationIdentifier(*store), first);
  // A second store object over the same folder shows that the identifier comes from disk and not
  // from the first object's memory.
  EXPECT_EQ(installationIdentifier(*makeFileSecretStore(folder)), first);
}

TEST(InstallationIdentifier, FirstRunsAtOnceAllGetTheSameIdentifier) {
  // Each thread stands for a process starting for the first time: its own store over one empty
  // folder, all released together.
  constexpr int kRounds = 40;
  constexpr int kRuns = 6;
  int differing = 0;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    fs::path folder = dir.path() / "keychain" / "svc";
    std::vector<std::string> identifiers(kRuns);
    // Opens when the sixth thread arrives. A latch cannot be reset, so each round makes its own.
    std::latch start(kRuns);
    {
      // The inner scope ends by joining the jthreads, so all six identifiers are written before
      // they are read below. The vector and the latch are declared outside it and outlive the
      // threads.
      std::vector<std::jthread> runs;
      for (int run = 0; run < kRuns; ++run) {
        // run is captured by value because the loop goes on changing it; every thread then writes
        // its own element, which needs no lock.
        runs.emplace_back([&, run] {
          auto store = makeFileSecretStore(folder);
          // Waiting comes after the store is built and just before the identifier is asked for, so
          // the threads compete over creating the item.
          start.arrive_and_wait();
          identifiers[static_cast<std::size_t>(run)] = installationIdentifier(*store);
        });
      }
    }
    // Comparing with the file, and not just with one another, also catches a run that returned an
    // identifier which another then overwrote.
    std::string stored = readFile(folder / "installation");
    for (const std::string& identifier : identifiers) {
      if (identifier != stored) ++differing;
    }
  }
  EXPECT_EQ(differing, 0) << "identifiers that differ from the stored one, of " << kRounds * kRuns;
}

TEST(InstallationIdentifier, StoredTextKeptUnlessItIsNotText) {
  TempDir dir;
  auto store = makeFileSecretStore(dir.path());
  // Text of any form is returned as stored.
  writeKeychainItem(*store, "Legacy-ID", "installation");
  EXPECT_EQ(installationIdentifier(*store), "Legacy-ID");

  // Bytes that are not UTF-8, and an empty item, are replaced by a new identifier.
  for (std::string bad : {std::string("\xff\xfe\x00", 3), std::string("abc\xc3"), std::string()}) {
    // The length 3 keeps the zero byte in the first value, where a plain literal would stop. 0xff
    // never occurs in UTF-8, and "abc\xc3" ends with a lead byte whose continuation is absent.
    writeKeychainItem(*store, bad, "installation");
    std::string identifier = installationIdentifier(*store);
    EXPECT_TRUE(isLowercaseUUID(identifier)) << identifier;
    // The replacement must be stored as well as returned, or the next call would give a different
    // identifier.
    EXPECT_EQ(readKeychainItem(*store, "installation"), identifier);
  }
}

TEST(InstallationIdentifier, BlockedStoreIsReportedAndCreatesNothing) {
  TempDir dir;
  // The keychain path is a file, so the store's folder can be neither searched nor created.
  writeFile(dir.path() / "keychain", "in the way");
  auto blocked = makeFileSecretStore(dir.path() / "keychain" / "svc");
  expectKeychainFailure([&] { (void)installationIdentifier(*blocked); });
  // Writing has to fail in the same way as reading, with the same kind of error.
  expectKeychainFailure([&] { writeKeychainItem(*blocked, "x", "pairing-00"); });
  // The obstructing file must come through unchanged: it is neither removed nor replaced to make
  // room for the folder.
  EXPECT_EQ(readFile(dir.path() / "keychain"), "in the way");
}

// Permission bits do not deny root, so the store is used as an ordinary user.
TEST(InstallationIdentifier, UnreadableStoreIsReportedAndCreatesNothing) {
  TempDir dir;
  fs::path denied = dir.path() / "denied";
  fs::create_directories(denied);
  testing::handToUnprivileged(dir.path());
  // Taken away after the folder has been made and handed over, so that the store meets a folder
  // that exists but cannot be entered.
  fs::permissions(denied, fs::perms::none);
  auto store = makeFileSecretStore(denied);
  testing::runTestBodyUnprivileged([&] { expectKeychainFailure([&] { (void)installationIdentifier(*store); }); });
  // The permissions return before the check, since listing the folder needs them.
  fs::permissions(denied, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(denied));
}

TEST(KeychainItems, ReadWriteAndMissing) {
  TempDir dir;
  auto store = makeFileSecretStore(dir.path());
  std::string account = "pairing-" + std::string(64, 'a');
  EXPECT_EQ(readKeychainItem(*store, account), std::nullopt);
  // Two writes to one account: the second replaces the first, so the read below finds state 2.
  writeKeychainItem(*store, "{\"state\":1}", account);
  writeKeychainItem(*store, "{\"state\":2}", account);
  EXPECT_EQ(readKeychainItem(*store, account), "{\"state\":2}");
}

// The file store (chosen here, whatever keyring the session running the tests may offer).
TEST(KeychainItems, RuntimeStoreLivesInTheDataFolder) {
  TempDir dir;
  const char* old = std::getenv("XDG_DATA_HOME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  const char* oldStore = std::getenv("RAVELIND_SECRET_STORE");
  std::optional<std::string> savedStore = oldStore ? std::optional<std::string>(oldStore) : std::nullopt;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  ::setenv("RAVELIND_SECRET_STORE", "file", 1);
  // No store is passed, so the choice depends on the two variables, which must be set before this
  // call.
  std::string identifier = installationIdentifier();
  EXPECT_EQ(installationIdentifier(), identifier);
  // The service folder is spelled out here and not taken from the constant, so changing the
  // constant, which would strand identifiers already stored, fails the test.
  EXPECT_EQ(readFile(dir.path() / "Ravelind" / "keychain" / "com.ravelind.collector.runtime.v1" / "installation"),
            identifier);
  EXPECT_TRUE(kRuntimeServiceName.ends_with(".runtime.v1"));
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  if (savedStore) {
    ::setenv("RAVELIND_SECRET_STORE", savedStore->c_str(), 1);
  } else {
    ::unsetenv("RAVELIND_SECRET_STORE");
  }
}

}  // namespace
}  // namespace ravelind
