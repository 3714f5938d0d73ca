// The sync cycle and the run loop in this process: a collector over a test home, a computer-role
// broker with keys of made-up phones, and a store that can refuse mirror saves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stop_token>
#include <thread>

#include "cloud/cloud_unavailable.h"
#include "cloud/embedded_record_store.h"
#include "cloud/pairing_broker_test_support.h"
#include "collect/harness_home_test.h"
#include "frontends/sync_commands.h"
#include "frontends/sync_test_support.h"
#include "platform/short_time.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::minutesAgo;
using testing::phoneKey;
using testing::phoneReadsMirror;

// Drives runSyncCycle, keysToPublish and runSyncLoop directly, without starting the program. The
// fixture opens two transports on one store file: the computer's goes through a wrapper that can
// refuse mirror saves, the phone's reads back what really arrived. Phones are keys put straight
// into the broker, so addPhone() has to come before a cycle that should publish. Tests of a single
// pass call cycle(); tests of the loop steer it from the reporter callback, which pairs a phone or
// requests the stop at a chosen report. TMPDIR is changed for the whole process during each
// fixture test and put back afterwards.
const std::string kComputer = "computer-1";

// The embedded store, except that the next `failingSaves` saves of mirror records fail.
class MirrorSavesFail final : public RecordStore {
 public:
  // The counter stays the caller's, held by reference: a test can set it after the transport
  // exists, and it must outlive this store.
  MirrorSavesFail(const fs::path& file, int& failingSaves) : store_(file), failingSaves_(failingSaves) {}
  AccountStatus accountStatus() override { return store_.accountStatus(); }
  std::string userRecordName() override { return store_.userRecordName(); }
  std::vector<std::string> zoneNames() override { return store_.zoneNames(); }
  void saveZone(std::string_view zone) override { store_.saveZone(zone); }
  Record fetchRecord(std::string_view zone, std::string_view name) override { return store_.fetchRecord(zone, name); }
  std::vector<RecordResult> saveRecord(std::string_view zone, const Record& record) override {
    // Counts down before throwing, so exactly that many mirror saves fail and the next one goes
    // through. Other record types pass even while the counter is above zero, and a refused save
    // never reaches the embedded store.
    if (record.type == kMirrorRecordType && failingSaves_ > 0) {
      --failingSaves_;
      throw Error("Test.Network", 4, "The network connection was lost.");
    }
    return store_.saveRecord(zone, record);
  }
  std::vector<RecordResult> deleteRecords(std::string_view zone, std::span<const std::string> names) override {
    return store_.deleteRecords(zone, names);
  }

 private:
  EmbeddedRecordStore store_;
  int& failingSaves_;
};

// The embedded store, except that while `throttled` is set its fetches meet a service that asks
// for a one-second pause (and clear the flag).
class ThrottledOnce final : public RecordStore {
 public:
  ThrottledOnce(const fs::path& file, bool& throttled) : store_(file), throttled_(throttled) {}
  AccountStatus accountStatus() override { return store_.accountStatus(); }
  std::string userRecordName() override { return store_.userRecordName(); }
  std::vector<std::string> zoneNames() override { return store_.zoneNames(); }
  void saveZone(std::string_view zone) override { store_.saveZone(zone); }
  Record fetchRecord(std::string_view zone, std::string_view name) override {
    // The flag is cleared before the throw, so just one fetch is refused and the next cycle can
    // succeed. Saves, deletes and zone calls are never throttled.
    if (throttled_) {
      throttled_ = false;
      throw CloudUnavailable(std::chrono::seconds(1));
    }
    return store_.fetchRecord(zone, name);
  }
  std::vector<RecordResult> saveRecord(std::string_view zone, const Record& record) override {
    return store_.saveRecord(zone, record);
  }
  std::vector<RecordResult> deleteRecords(std::string_view zone, std::span<const std::string> names) override {
    return store_.deleteRecords(zone, names);
  }

 private:
  EmbeddedRecordStore store_;
  bool& throttled_;
};

// Holds the computer's side (collector, broker, publisher) and a phone's view of the same store.
// Everything lives under home(), so the base class is set up first and torn down last.
class SyncCycle : public testing::HarnessHomeTest {
 protected:
  void SetUp() override {
    HarnessHomeTest::SetUp();
    // Copied into a string at once, because the pointer from getenv may become invalid when setenv
    // changes the variable. The optional stays empty if TMPDIR was not set, so TearDown can tell
    // unset from empty.
    if (const char* old = std::getenv("TMPDIR")) oldTemporary_ = old;
    fs::create_directories(temporary());
    setenv("TMPDIR", temporary().c_str(), 1);
    // The factory captures `this` and passes failingSaves by reference, so a value set in the
    // middle of a test reaches the store already in use.
    computerCloud = std::make_unique<CloudKitTransport>(
        [this] { return std::make_unique<MirrorSavesFail>(storeFile(), failingSaves); }, [] { return true; });
    phoneCloud = testing::openTransport(storeFile());
    broker = std::make_unique<CloudPairingBroker>(*computerCloud);
    // Passing the device gives the broker the computer role; the phone-role broker in the command
    // tests passes std::nullopt here.
    broker->configurePairing(computerCloud->userRecordName(), device);
    collector = std::make_unique<LocalHarnessCollector>([] { return kComputer; }, home());
  }
  void TearDown() override {
    if (oldTemporary_) {
      setenv("TMPDIR", oldTemporary_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    HarnessHomeTest::TearDown();
  }
  fs::path storeFile() const { return home() / "cloud" / "records.sqlite3"; }
  fs::path temporary() const { return home() / "tmp"; }
  // is_empty throws if the folder itself is gone, so this also notices a cycle that removed TMPDIR
  // and not just its own files.
  bool temporaryIsEmpty() const { return fs::is_empty(temporary()); }
  SyncOutcome cycle() {
    SyncParts parts{*collector, *computerCloud, *broker, device, publisher};
    return runSyncCycle(parts);
  }
  // Skips the exchange of a pairing code. The key is paired an hour ago unless the test says
  // otherwise, and it names kComputer, as the cycle's device does.
  PairedMirrorKey addPhone(const std::string& recipient, Date pairedAt = minutesAgo(60)) {
    PairedMirrorKey key = phoneKey(kComputer, recipient, pairedAt);
    broker->storePeer(key);
    return key;
  }
  std::string sessionID(const std::string& claudeID) const { return kComputer + ":claude:" + claudeID; }

  int failingSaves = 0;
  Device device = testing::testDevice(kComputer);
  std::unique_ptr<CloudKitTransport> computerCloud;
  std::unique_ptr<CloudKitTransport> phoneCloud;
  std::unique_ptr<CloudPairingBroker> broker;
  std::unique_ptr<LocalHarnessCollector> collector;
  MirrorPublisher publisher;

 private:
  std::optional<std::string> oldTemporary_;
};

TEST_F(SyncCycle, AFailedSaveLeavesTheLaterPhonesForTheNextCycle) {
  testing::writeClaudeSession(home() / ".claude", "aaaa", 5);
  PairedMirrorKey first = addPhone("PHONE-1");
  PairedMirrorKey second = addPhone("PHONE-2");

  // One refusal: the save for PHONE-1 uses it up and the error ends the cycle, so PHONE-2 is never
  // reached. The counter is then 0 and the second cycle publishes to both without any change to
  // the setup.
  failingSaves = 1;
  auto error = testing::thrownAnyError([&] { (void)cycle(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description(), "The network connection was lost.");
  EXPECT_FALSE(phoneReadsMirror(*phoneCloud, first));
  EXPECT_FALSE(phoneReadsMirror(*phoneCloud, second)) << "the second phone is not tried after the first failed";
  // Checked after the failed cycle as well as the good one: a save that throws must not leave its
  // temporary files behind.
  EXPECT_TRUE(temporaryIsEmpty());

  SyncOutcome outcome = cycle();
  // Sessions are counted once, not once per phone: one session sent to two phones gives 1 and 2.
  EXPECT_EQ(outcome.sessions, 1u);
  EXPECT_EQ(outcome.phones, 2u);
  for (const PairedMirrorKey& key : {first, second}) {
    auto mirror = phoneReadsMirror(*phoneCloud, key);
    ASSERT_TRUE(mirror);
    EXPECT_EQ(testing::sessionIDs(*mirror), std::vector<std::string>{sessionID("aaaa")});
    // The default preferences redact what was asked.
    EXPECT_EQ(mirror->sessions[0].title, "Claude Code session");
  }
  EXPECT_TRUE(temporaryIsEmpty());
}

TEST_F(SyncCycle, AMirrorNameHeldByAnotherKindOfRecordFailsAndTheRecordStays) {
  PairedMirrorKey key = addPhone("PHONE-1");
  Record other;
  other.type = "FleetPairing";
  // The record takes the exact name the mirror would use, but with another type. failingSaves is 0
  // here, so the error comes from the clash of names and not from the wrapper.
  other.name = mirrorRecordName(key);
  other.fields["role"] = std::string("phone");
  phoneCloud->saveRecord(other);
  // Read back from the store, so that `before` holds what the store itself has set on the record,
  // and the comparison below would show a rewrite.
  Record before = *phoneCloud->fetchRecord(other.name);

  auto error = testing::thrownFleetError([&] { (void)cycle(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kase(), FleetError::Case::invalidData);
  EXPECT_EQ(*phoneCloud->fetchRecord(other.name), before);
  EXPECT_TRUE(temporaryIsEmpty());
}

// The preferences record as the phone may leave it. Sessions: one 10 minutes old, one three days.
TEST_F(SyncCycle, ThePreferencesRecordDecidesWhatIsPublished) {
  testing::writeClaudeSession(home() / ".claude", "recent", 10);
  // The third argument is an age in minutes: 3 * 24 * 60 = 4320, three days. That lies inside the
  // default 30 days but outside the one-day minimum, while the 10-minute session is inside both.
  testing::writeClaudeSession(home() / ".claude", "older", 3 * 24 * 60);
  PairedMirrorKey key = addPhone("PHONE-1");
  // Retention is counted in days, so extreme values test the arithmetic: 10^15 days is 8.64 *
  // 10^19 seconds, more than a signed 64-bit integer holds. Such values must keep both sessions
  // and not wrap round to a cutoff that drops them.
  auto withHistory = [](std::int64_t days) {
    FleetPreferences preferences;
    preferences.privacy.historyRetentionDays = days;
    return testing::bytesOf(encodeJson(preferences));
  };
  // Used as it is for the "payload as text" case: a string field where bytes are expected counts
  // as no payload, so the defaults apply and the cycle succeeds.
  std::string valid = encodeJson(FleetPreferences{});
  std::string wrongType = valid;
  // The 25 characters replaced are the quoted key, the colon and 30. If the default were no longer
  // 30, find would return npos and replace would throw, so the case cannot quietly test an
  // unchanged payload.
  wrongType.replace(wrongType.find("\"historyRetentionDays\":30"), 25, "\"historyRetentionDays\":\"30\"");
  std::string missingKey = valid;
  // The 15 characters include the comma after the empty object, so what remains is still valid
  // JSON and only the key is missing.
  missingKey.replace(missingKey.find("\"favorites\":{},"), 15, "");

  const std::vector<std::string> both{sessionID("older"), sessionID("recent")};
  const std::vector<std::string> recentOnly{sessionID("recent")};
  struct Case {
    const char* name;
    std::optional<std::map<std::string, FieldValue, std::less<>>> record;  // none: no record
    std::vector<std::string> published;                                    // empty: the cycle fails
    std::string errorDomain = {};
    std::int64_t errorCode = 0;
  } cases[] = {
      {"no record", std::nullopt, both},
      {"no payload", std::map<std::string, FieldValue, std::less<>>{{"note", std::string("x")}}, both},
      {"payload as text", std::map<std::string, FieldValue, std::less<>>{{"payload", valid}}, both},
      {"retention 0 keeps a day", std::map<std::string, FieldValue, std::less<>>{{"payload", withHistory(0)}},
       recentOnly},
      {"negative retention", std::map<std::string, FieldValue, std::less<>>{{"payload", withHistory(-5)}}, recentOnly},
      {"retention 100000", std::map<std::string, FieldValue, std::less<>>{{"payload", withHistory(100'000)}}, both},
      {"retention 10^15",
       std::map<std::string, FieldValue, std::less<>>{{"payload", withHistory(1'000'000'000'000'000)}}, both},
      {"largest retention",
       std::map<std::string, FieldValue, std::less<>>{
           {"payload", withHistory(std::numeric_limits<std::int64_t>::max())}},
       both},
      {"not JSON",
       std::map<std::string, FieldValue, std::less<>>{{"payload", testing::bytesOf("prefs")}},
       {},
       kDecodingErrorDomain,
       3},
      {"wrong type",
       std::map<std::string, FieldValue, std::less<>>{{"payload", testing::bytesOf(wrongType)}},
       {},
       kDecodingErrorDomain,
       0},
      {"missing key",
       std::map<std::string, FieldValue, std::less<>>{{"payload", testing::bytesOf(missingKey)}},
       {},
       kDecodingErrorDomain,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a mirror and without preferences. Otherwise a mirror from the case
    // before would make a failing case look as if it had published. On the first pass neither
    // record exists, and the delete must accept that.
    phoneCloud->deleteRecords({mirrorRecordName(key), std::string(kPreferencesRecordName)});
    if (c.record) testing::savePreferencesRecord(*phoneCloud, *c.record);
    if (c.published.empty()) {
      auto error = testing::thrownAnyError([&] { (void)cycle(); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain(), c.errorDomain);
      // The code tells the failures apart: 3 for bytes that are not JSON, 0 for a value of the
      // wrong type, 2 for a missing key.
      EXPECT_EQ(error->code(), c.errorCode);
      EXPECT_FALSE(phoneReadsMirror(*phoneCloud, key));
      continue;
    }
    EXPECT_EQ(cycle().sessions, c.published.size());
    auto mirror = phoneReadsMirror(*phoneCloud, key);
    ASSERT_TRUE(mirror);
    EXPECT_EQ(testing::sessionIDs(*mirror), c.published);
  }
}

TEST(SyncKeys, RevocationAndRemovalDecideWhichPhonesCount) {
  Date t1 = Date(std::chrono::seconds(1'800'000'000));
  Date t2 = t1 + std::chrono::hours(1);
  Date t3 = t2 + std::chrono::hours(1);
  // The pairing times are deliberately out of order (A first, C an hour later, B last), so the
  // kept list shows that the peers' order is preserved and not sorted by date.
  std::vector<PairedMirrorKey> peers{phoneKey(kComputer, "A", t1), phoneKey(kComputer, "B", t3),
                                     phoneKey(kComputer, "C", t2)};
  auto preferences = [](std::optional<JsonMap<Date>> revoked, std::set<std::string> removed = {}) {
    FleetPreferences p;
    p.revokedBefore = std::move(revoked);
    p.removedDeviceIDs = std::move(removed);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<PairedMirrorKey> peers;
    FleetPreferences preferences;
    std::vector<std::string> kept;  // recipients; empty: fails with `message`
    std::string message = {};
  } cases[] = {
      {"no revocation", peers, preferences(std::nullopt), {"A", "B", "C"}},
      {"another computer revoked", peers, preferences(JsonMap<Date>{{"computer-2", t3}}), {"A", "B", "C"}},
      {"paired at or before the time", peers, preferences(JsonMap<Date>{{kComputer, t2}}), {"B"}},
      {"all revoked", peers, preferences(JsonMap<Date>{{kComputer, t3}}), {}, kNoPhoneMessage},
      {"no phone", {}, preferences(std::nullopt), {}, kNoPhoneMessage},
      {"removed", peers, preferences(std::nullopt, {"computer-2", kComputer}), {}, kComputerRemovedMessage},
      {"removed and no phone left",
       peers,
       preferences(JsonMap<Date>{{kComputer, t3}}, {kComputer}),
       {},
       kNoPhoneMessage},
  };
  // With the cutoff at t2, A (t1) and C (exactly t2) are dropped and only B (t3) stays; with t3
  // none is left. In the last case the computer is also removed, yet the missing phone is what
  // gets reported, so the keys are filtered before the removal is looked at.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kept.empty()) {
      EXPECT_EQ(testing::invalidPairingMessage([&] { (void)keysToPublish(c.peers, c.preferences, kComputer); }),
                c.message);
      continue;
    }
    std::vector<std::string> kept;
    for (const PairedMirrorKey& key : keysToPublish(c.peers, c.preferences, kComputer)) kept.push_back(key.recipientID);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST_F(SyncCycle, TheLoopReportsFailuresAndGoesOnUntilStopped) {
  testing::writeClaudeSession(home() / ".claude", "aaaa", 5);
  std::stop_source stop;
  std::vector<std::string> messages;
  std::vector<std::string> times;  // the local time as each report arrived
  // Made before the loop but not stored, so the first cycle finds no phone and has to fail.
  PairedMirrorKey key = phoneKey(kComputer, "PHONE-1", minutesAgo(1));
  CommandContext context;
  context.arguments = {"run"};
  context.stop = stop.get_token();
  context.reporter = [&](const std::string& message) {
    messages.push_back(message);
    if (messages.size() == 1) broker->storePeer(key);  // the phone pairs while the loop waits
    // Requested from inside the second report, so the loop has to notice it before a third cycle;
    // a third report would break the size check below.
    if (messages.size() == 2) stop.request_stop();
    // Taken as each report arrives, the two times enclose the moment the loop read its own. If the
    // displayed time changes in between, the message matches one of them.
    times.push_back(shortLocalTime(minutesAgo(0)));
  };
  SyncParts parts{*collector, *computerCloud, *broker, device, publisher};
  runSyncLoop(context, parts, std::chrono::milliseconds(20));

  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Sync failed: Pair an iPhone before starting sync.");
  // The time is read after the second cycle, so between these two reports.
  EXPECT_TRUE(messages[1] == "Synced 1 sessions at " + times[0] + "." ||
              messages[1] == "Synced 1 sessions at " + times[1] + ".")
      << messages[1];
  EXPECT_TRUE(phoneReadsMirror(*phoneCloud, key));
}

TEST_F(SyncCycle, AStopWhileTheLoopWaitsEndsItBeforeTheNextCycle) {
  addPhone("PHONE-1");
  std::stop_source stop;
  std::vector<std::string> messages;
  // Declared after `stop`, so it is destroyed first: its destructor joins the thread while the
  // stop source it refers to still exists.
  std::jthread stopper;
  CommandContext context;
  context.arguments = {"run"};
  context.stop = stop.get_token();
  context.reporter = [&](const std::string& message) {
    messages.push_back(message);
    // From another thread, once the loop is surely waiting.
    stopper = std::jthread([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop.request_stop();
    });
  };
  SyncParts parts{*collector, *computerCloud, *broker, device, publisher};
  // A loop that missed the stop would run its second cycle ten minutes later.
  runSyncLoop(context, parts, std::chrono::minutes(10));
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(SyncCycle, AfterAThrottledCycleTheLoopWaitsAtLeastAsLongAsTheServiceAsked) {
  addPhone("PHONE-1");
  bool throttled = true;
  // Only this transport is throttled. The broker keeps using the fixture's computerCloud, so it
  // cannot use up the single refusal before the cycle does.
  CloudKitTransport cloud([&] { return std::make_unique<ThrottledOnce>(storeFile(), throttled); }, [] { return true; });
  std::stop_source stop;
  std::vector<std::string> messages;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  CommandContext context;
  context.arguments = {"run"};
  context.stop = stop.get_token();
  context.reporter = [&](const std::string& message) {
    messages.push_back(message);
    arrivals.push_back(std::chrono::steady_clock::now());
    if (messages.size() == 2) stop.request_stop();
  };
  SyncParts parts{*collector, cloud, *broker, device, publisher};
  // The interval of 20 ms is far below the one second asked for, so a gap of a second between the
  // reports can only come from the loop honouring the service's pause.
  runSyncLoop(context, parts, std::chrono::milliseconds(20));

  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], std::string("Sync failed: ") + kCloudUnavailableMessage);
  // No session was written, and a cycle with nothing to show still succeeds and reports 0.
  EXPECT_TRUE(messages[1].starts_with("Synced 0 sessions at ")) << messages[1];
  EXPECT_GE(arrivals[1] - arrivals[0], std::chrono::seconds(1)) << "the next cycle came before the service's pause";
}

}  // namespace
}  // namespace ravelind
