// `sync` and `run` of the real executable over a test home, with phone-role brokers of the test on
// the other side of the same record store (over each store).
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "cloud/pairing_broker_test_support.h"
#include "frontends/running_program.h"
#include "frontends/sync_test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::phoneReadsMirror;
using testing::readFile;
using testing::RunningProgram;
using testing::runProgram;
using testing::TempDir;

// Runs the real executable's `sync` and `run` commands in a throwaway home and judges them from
// outside: by exit status, by the two output streams, and by what a phone-role transport then
// finds in the same record store. A test that expects a mirror first calls pairPhone(), which runs
// `pair` as its own process, so the pairing must last on disk from one process to the next. The
// returned key names the mirror record and opens it. Each test runs once per store kind, with a
// fresh home each time.
const std::string kNoPhoneLine = "RavelindCollector.FleetError [2]: Pair an iPhone before starting sync.\n";

struct SyncCommands : ::testing::TestWithParam<testing::StoreKind> {
  TempDir home;
  fs::path storeFile = home.path() / "shared" / "records.sqlite3";
  // The order of these members matters: the store needs storeFile, which needs home, and
  // phoneCloud is opened from the store. Destruction runs backwards, so the transport closes
  // before the folder below it goes away.
  testing::TestRecordStore store{GetParam(), storeFile};
  std::unique_ptr<CloudKitTransport> phoneCloud = store.openTransport();

  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    // Home, data and harness folders all point into the test home, so each program started with
    // this environment shares the same pairing and sees only the sessions the test wrote.
    extra.insert(extra.end(),
                 {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
                  "CLAUDE_CONFIG_DIR=" + claudeHome().string(), "CODEX_HOME=" + (home.path() / ".codex").string(),
                  "RAVELIND_CLOUDKIT_ENABLED=1", "RAVELIND_SECRET_STORE=file"});
    for (std::string& variable : store.programEnvironment(home.path() / "data")) extra.push_back(std::move(variable));
    return extra;
  }
  fs::path claudeHome() const { return home.path() / ".claude"; }
  // A phone (keys in memory) paired with the computer through `pair`; its key.
  PairedMirrorKey pairPhone() {
    // The order is fixed: the phone creates the code, the program redeems it, and only then can
    // the phone's poll find the one pairing. The broker ends with this call, so each call makes a
    // separate phone and the returned key is what remains of it.
    CloudPairingBroker phone(*phoneCloud);
    phone.configurePairing(phoneCloud->userRecordName(), std::nullopt);
    PairingToken token = phone.createPairingCode(DevicePlatform::linux);
    auto paired = runProgram({"pair", token.code}, environment());
    EXPECT_EQ(paired.status, 0) << paired.err;
    EXPECT_EQ(phone.pollPairings().size(), 1u);
    EXPECT_EQ(phone.peers().size(), 1u);
    // EXPECT does not stop the function, so after a failed pairing at(0) throws where operator[]
    // on an empty list would be undefined.
    return phone.peers().at(0);
  }
  std::string sessionID(const PairedMirrorKey& key, const std::string& claudeID) const {
    return key.deviceID + ":claude:" + claudeID;
  }
  // Everything under `folder`, path and bytes, for checking that nothing changed.
  static std::map<std::string, std::string> contents(const fs::path& folder) {
    // Keyed by path, so two snapshots compare equal whatever order the folder is walked in. Empty
    // folders leave no trace here, and a missing `folder` throws.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) files[entry.path().string()] = readFile(entry.path());
    }
    return files;
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, SyncCommands, testing::kBothStores, testing::storeKindName);

TEST_P(SyncCommands, SyncPublishesAMirrorThePhoneOpensAndOverwritesItNextTime) {
  testing::writeClaudeSession(claudeHome(), "aaaa", 5);
  PairedMirrorKey key = pairPhone();

  auto first = runProgram({"sync"}, environment());
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Synced 1 sessions to 1 paired phone(s).\n");
  EXPECT_EQ(first.err, "");
  auto mirror = phoneReadsMirror(*phoneCloud, key);
  ASSERT_TRUE(mirror);
  EXPECT_EQ(mirror->device.id, key.deviceID);
  EXPECT_EQ(testing::sessionIDs(*mirror), std::vector<std::string>{sessionID(key, "aaaa")});
  Record published = *phoneCloud->fetchRecord(mirrorRecordName(key));

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later whole second
  testing::writeClaudeSession(claudeHome(), "bbbb", 1);
  auto second = runProgram({"sync"}, environment());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "Synced 2 sessions to 1 paired phone(s).\n");
  Record updated = *phoneCloud->fetchRecord(mirrorRecordName(key));
  // A new change tag shows that the record of the same name was written again. The date is checked
  // both in the record's field and inside the opened mirror, because the two are stored
  // separately.
  EXPECT_NE(updated.changeTag, published.changeTag);
  EXPECT_GT(*updated.get<Date>("generatedAt"), *published.get<Date>("generatedAt"));
  mirror = phoneReadsMirror(*phoneCloud, key);
  ASSERT_TRUE(mirror);
  EXPECT_GT(mirror->generatedAt, *published.get<Date>("generatedAt"));
  EXPECT_EQ(testing::sessionIDs(*mirror), (std::vector<std::string>{sessionID(key, "aaaa"), sessionID(key, "bbbb")}));
}

TEST_P(SyncCommands, APhonePairedBeforeItsRevocationGetsNothingAndIsNotCounted) {
  testing::writeClaudeSession(claudeHome(), "aaaa", 5);
  PairedMirrorKey revoked = pairPhone();
  // Revocation and pairing times are kept in whole seconds: the next second is after the first
  // pairing, and the others are made a second later.
  Date revokedAt = std::chrono::ceil<std::chrono::seconds>(testing::minutesAgo(0));
  // Example: if the first pairing ends at 10.3 s, revokedAt is 11 s and this wakes at 12.01 s. The
  // later pairings are then stored as 12 or more, which is after the revocation even in whole
  // seconds; waking at 11 s would give a tie, and a tie counts as revoked.
  std::this_thread::sleep_until(revokedAt + std::chrono::milliseconds(1010));
  PairedMirrorKey second = pairPhone();
  PairedMirrorKey third = pairPhone();
  FleetPreferences preferences;
  // The map is keyed by the computer's ID, which all three phones' keys carry; only the pairing
  // time tells the revoked phone from the others.
  preferences.revokedBefore = JsonMap<Date>{{revoked.deviceID, revokedAt}};
  testing::savePreferences(*phoneCloud, preferences);

  auto result = runProgram({"sync"}, environment());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Synced 1 sessions to 2 paired phone(s).\n");
  EXPECT_FALSE(phoneCloud->fetchRecord(mirrorRecordName(revoked)));
  EXPECT_TRUE(phoneReadsMirror(*phoneCloud, second));
  EXPECT_TRUE(phoneReadsMirror(*phoneCloud, third));
}

TEST_P(SyncCommands, SyncStopsWithoutAPhoneOrWhenThePhoneRemovedThisComputer) {
  auto alone = runProgram({"sync"}, environment());
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(alone.err, kNoPhoneLine);

  PairedMirrorKey key = pairPhone();
  FleetPreferences preferences;
  // As with revocation, deviceID is the computer's own ID, so this removes the computer and not
  // the phone. The phone's key is still stored, which is why the message differs from the one
  // above.
  preferences.removedDeviceIDs = {key.deviceID};
  testing::savePreferences(*phoneCloud, preferences);
  auto removed = runProgram({"sync"}, environment());
  EXPECT_EQ(removed.status, 1);
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(removed.err,
            "RavelindCollector.FleetError [2]: This computer was removed on iPhone. Pair it again to resume.\n");
  EXPECT_FALSE(phoneCloud->fetchRecord(mirrorRecordName(key)));
}

TEST_P(SyncCommands, PreferencesThatDoNotDecodeFailTheSync) {
  PairedMirrorKey key = pairPhone();
  // Valid JSON whose privacy object has no keys. The sync has to end with the decoding error
  // before it saves anything, so no mirror record may exist afterwards.
  testing::savePreferencesRecord(*phoneCloud, {{"payload", testing::bytesOf("{\"privacy\":{}}")}});
  auto result = runProgram({"sync"}, environment());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("RavelindCollector.DecodingError [2]: ")) << result.err;
  EXPECT_FALSE(phoneCloud->fetchRecord(mirrorRecordName(key)));
}

TEST_P(SyncCommands, AnUnusableTemporaryFolderFailsTheSyncAndChangesNothingElse) {
  testing::writeClaudeSession(claudeHome(), "aaaa", 5);
  PairedMirrorKey key = pairPhone();
  // One good sync first, so that there is a published record and a filled data folder to compare
  // with after each failure.
  ASSERT_EQ(runProgram({"sync"}, environment()).status, 0);
  Record published = *phoneCloud->fetchRecord(mirrorRecordName(key));
  auto keychain = contents(home.path() / "data");  // the file keychain and the usage history
  fs::path notAFolder = home.path() / "notes.txt";
  testing::writeFile(notAFolder, "notes");

  // Three ways to be unusable: a regular file, a path below a regular file, and a folder that does
  // not exist. The last must not be created by the sync either, as checked after the loop.
  for (const fs::path& temporary : {notAFolder, notAFolder / "tmp", home.path() / "missing"}) {
    SCOPED_TRACE(temporary);
    auto result = runProgram({"sync"}, environment({"TMPDIR=" + temporary.string()}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("system [")) << result.err;
    EXPECT_NE(result.err.find(temporary.string()), std::string::npos) << result.err;
    EXPECT_EQ(*phoneCloud->fetchRecord(mirrorRecordName(key)), published);
    EXPECT_EQ(contents(home.path() / "data"), keychain);
  }
  EXPECT_EQ(readFile(notAFolder), "notes");
  EXPECT_FALSE(fs::exists(home.path() / "missing"));
}

TEST_P(SyncCommands, RunPublishesNewSessionsEachIntervalUntilInterrupted) {
  testing::writeClaudeSession(claudeHome(), "aaaa", 5);
  PairedMirrorKey key = pairPhone();
  RunningProgram program({"run"}, environment());
  // readLines counts from the start of the output, so the later call for two lines returns this
  // one again.
  EXPECT_EQ(program.readLines(1), "Synced 1 sessions to 1 paired phone(s).\n") << program.err();

  testing::writeClaudeSession(claudeHome(), "bbbb", 1);
  // The next cycle comes 15 seconds after the first.
  EXPECT_EQ(program.readLines(2), "Synced 1 sessions to 1 paired phone(s).\nSynced 2 sessions to 1 paired phone(s).\n")
      << program.err();
  auto mirror = phoneReadsMirror(*phoneCloud, key);
  ASSERT_TRUE(mirror);
  EXPECT_EQ(testing::sessionIDs(*mirror), (std::vector<std::string>{sessionID(key, "aaaa"), sessionID(key, "bbbb")}));

  // An interrupt is a normal end for `run`: status 0, and nothing added to either stream.
  program.signal(SIGINT);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_EQ(program.err(), "");
  EXPECT_EQ(program.out(), "Synced 1 sessions to 1 paired phone(s).\nSynced 2 sessions to 1 paired phone(s).\n");
}

TEST_P(SyncCommands, RunWithoutAPhoneReportsTheFailureAndKeepsRunning) {
  RunningProgram program({"run"}, environment());
  const std::string line = "Sync failed: Pair an iPhone before starting sync.\n";
  auto deadline = std::chrono::steady_clock::now() + testing::kProgramPatience;
  // Polls because the report goes to the error stream, while readLines is used for standard
  // output. The deadline keeps a wrong or missing message from hanging the test; the check below
  // then shows what came instead.
  while (program.err() != line && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(program.err(), line);
  program.signal(SIGTERM);
  EXPECT_EQ(program.finish(), 0) << "the failure did not end the loop";
  EXPECT_EQ(program.out(), "");
  EXPECT_EQ(program.err(), line);
}

}  // namespace
}  // namespace ravelind
