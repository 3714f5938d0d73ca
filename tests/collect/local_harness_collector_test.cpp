// One collection end to end over a home folder built in a temporary directory.
#include "collect/local_harness_collector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <set>

#include "collect/harness_home_test.h"
#include "collect/usage_history.h"
#include "ingest/sqlite_test_database.h"
#include "ingest/status_line_usage.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

std::string timestampText(Date date) {
  std::string text = formatRecordDate(date);
  return text;
}

// The text goes into the JSON as it is, so it must hold no quotes, backslashes or line breaks.
std::string prompt(const std::string& session, const std::string& text, Date when) {
  return R"({"type":"user","sessionId":")" + session + R"(","cwd":"/p","message":{"content":")" + text +
         R"("},"timestamp":")" + timestampText(when) + "\"}\n";
}

// Each reply has one output token, so it adds `tokens` + 1 to a day total but only `tokens` to
// tokensIn. The message and request ids both come from `id`, so a different id makes a different
// reply.
std::string reply(const std::string& session, const std::string& id, std::int64_t tokens, Date when) {
  return R"({"type":"assistant","sessionId":")" + session + R"(","message":{"id":")" + id +
         R"(","model":"claude-opus-4-6","content":[{"type":"text","text":"ok )" + id +
         R"("}],"stop_reason":"end_turn","usage":{"input_tokens":)" + std::to_string(tokens) +
         R"(,"output_tokens":1}},"requestId":"r)" + id + R"(","timestamp":")" + timestampText(when) + "\"}\n";
}

// The collection time is fixed (midday, in a time zone pinned to UTC) and the logs are dated from
// it, so day totals and cutoffs never depend on when the tests run.
class CollectorTest : public testing::HarnessHomeTest {
 protected:
  void SetUp() override {
    HarnessHomeTest::SetUp();
    // An empty optional means TZ wasn't set at all, which TearDown must tell apart from a TZ set
    // to an empty text. The value is copied because setenv may invalidate the pointer.
    if (const char* zone = std::getenv("TZ")) savedZone_ = zone;
    setenv("TZ", "UTC", 1);
  }
  void TearDown() override {
    if (savedZone_) {
      setenv("TZ", savedZone_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    HarnessHomeTest::TearDown();
  }

  fs::path claudeLog(const std::string& name) const { return home() / ".claude/projects/-p" / (name + ".jsonl"); }
  // Each call gives a collector with no memory of earlier ones, as a newly started process would
  // have. The fixed identity "DEV" becomes the first part of the session ids the tests expect.
  LocalHarnessCollector collector() const {
    return LocalHarnessCollector([] { return std::string("DEV"); }, home());
  }

  // Writes (or appends to) a log and dates its modification `minutes` before the collection time.
  void writeLog(const fs::path& file, const std::string& bytes, int minutes = 1) const {
    writeFile(file, bytes);
    // Dating comes last because writing sets the modification time to the real clock, which has no
    // relation to now_.
    age(file, minutes);
  }
  void appendLog(const fs::path& file, const std::string& bytes, int minutes = 1) const {
    append(file, bytes);
    age(file, minutes);
  }
  void age(const fs::path& file, int minutes) const {
    fs::last_write_time(file, std::chrono::file_clock::from_sys(minutesAgo(minutes)));
  }

  // Midday leaves twelve hours on either side, so samples minutes old fall on the same day and
  // those 24 hours old on the day before.
  const Date now_ = Date(std::chrono::sys_days(std::chrono::year(2026) / 3 / 10) + std::chrono::hours(12));
  Date minutesAgo(int minutes) const { return now_ - std::chrono::minutes(minutes); }

 private:
  std::optional<std::string> savedZone_;
};

// One collector runs three times, on new logs, on a grown log and on unchanged logs. After the
// growth a second collector with no cursors reads everything again, and both must agree, so
// reading only the tail can't lose or repeat anything.
TEST_F(CollectorTest, SecondCollectionReadsOnlyAppendedBytesAndMatchesAFreshCollector) {
  writeLog(claudeLog("s1"), prompt("s1", "first", minutesAgo(10)) + reply("s1", "m1", 100, minutesAgo(9)));
  writeLog(claudeLog("s2"), prompt("s2", "other", minutesAgo(8)));
  LocalHarnessCollector kept = collector();
  DeviceMirror first = kept.collect(now_, 30, 90);
  EXPECT_EQ(first.sessions.size(), 2u);
  // The reply counts 100 + 1. Prompts carry no usage, so s2 adds nothing.
  EXPECT_EQ(first.device.tokensToday, 101);

  std::string appended = reply("s1", "m2", 50, minutesAgo(1));
  appendLog(claudeLog("s1"), appended);
  DeviceMirror second = kept.collect(now_, 30, 90);
  // The exact size of the addition: neither the start of s1 nor any of s2 was read again.
  EXPECT_EQ(kept.lastBytesRead(), appended.size());

  LocalHarnessCollector fresh = collector();
  DeviceMirror reference = fresh.collect(now_, 30, 90);
  // harnessData blanks the device before comparing, so the token total inside it needs its own
  // check below.
  EXPECT_EQ(harnessData(second), harnessData(reference));
  EXPECT_EQ(second.sessions.front().id, "DEV:claude:s1");  // most recent first
  EXPECT_EQ(second.sessions.front().tokensIn, 150);
  // 101 from the first reply and 50 + 1 from the appended one. The session's tokensIn above is 150
  // since it leaves out output tokens.
  EXPECT_EQ(second.device.tokensToday, 152);

  DeviceMirror third = kept.collect(now_, 30, 90);
  EXPECT_EQ(kept.lastBytesRead(), 0u);
  EXPECT_EQ(harnessData(third), harnessData(reference));
}

// The summary's collector ships no timelines; everything else the mirror holds is the same.
TEST_F(CollectorTest, WithoutTimelinesOnlyTheTimelinesAreMissing) {
  writeLog(claudeLog("s1"), prompt("s1", "first", minutesAgo(10)) + reply("s1", "m1", 100, minutesAgo(9)));
  writeLog(claudeLog("s2"), prompt("s2", "other", minutesAgo(8)));
  DeviceMirror full = collector().collect(now_, 30, 90);
  // If the full mirror had no timelines either, the comparison at the end would prove nothing.
  ASSERT_FALSE(full.timelines.empty());

  LocalHarnessCollector counting = collector();
  counting.setShipsTimelines(false);
  DeviceMirror bare = counting.collect(now_, 30, 90);
  EXPECT_TRUE(bare.timelines.empty());
  full.timelines.clear();
  EXPECT_EQ(harnessData(bare), harnessData(full));
}

TEST_F(CollectorTest, ReplacedFileIsReadFromItsStart) {
  writeLog(claudeLog("s1"), prompt("s1", "aaaa", minutesAgo(10)));
  LocalHarnessCollector kept = collector();
  (void)kept.collect(now_, 30, 90);
  // Same size, new file: only the identity tells that it changed.
  fs::path replacement = home() / "replacement.jsonl";
  // writeLog dates this file one minute back like the first one, so the modification time is as
  // equal as the size.
  writeLog(replacement, prompt("s1", "bbbb", minutesAgo(10)));
  // The rename puts another file under the same path in one step. Going on from the old cursor
  // would find nothing new and keep the title "aaaa".
  fs::rename(replacement, claudeLog("s1"));
  DeviceMirror mirror = kept.collect(now_, 30, 90);
  ASSERT_EQ(mirror.sessions.size(), 1u);
  EXPECT_EQ(mirror.sessions[0].title, "bbbb");
}

// Session S has the same activity time in a and b, so the later file name decides. Session T is
// newer in c than in d, so there the time decides although d is the later name. T is also the more
// recent of the two and comes first.
TEST_F(CollectorTest, SameSessionInTwoFilesLaterActivityWinsThenLaterFile) {
  writeLog(claudeLog("a"), prompt("S", "from a", minutesAgo(5)));
  writeLog(claudeLog("b"), prompt("S", "from b", minutesAgo(5)));
  writeLog(claudeLog("c"), prompt("T", "newer in c", minutesAgo(1)));
  writeLog(claudeLog("d"), prompt("T", "older in d", minutesAgo(2)));
  DeviceMirror mirror = collector().collect(now_, 30, 90);
  ASSERT_EQ(mirror.sessions.size(), 2u);
  EXPECT_EQ(mirror.sessions[0].title, "newer in c");
  EXPECT_EQ(mirror.sessions[1].title, "from b");
}

TEST_F(CollectorTest, CutoffDropsOldLogsAndTheirCursors) {
  // The file was last modified 50 hours back: outside a window of one day, inside one of three.
  writeLog(claudeLog("old"), prompt("old", "old", minutesAgo(3 * 24 * 60)), 50 * 60);
  LocalHarnessCollector kept = collector();
  EXPECT_TRUE(kept.collect(now_, 0, 0).sessions.empty());  // 0 days still means one day back
  // The same collector finds the log once the window is wider, so leaving it out earlier didn't
  // mark it as already read.
  EXPECT_EQ(kept.collect(now_, 3, 0).sessions.size(), 1u);
}

TEST_F(CollectorTest, SubAgentFoldsIntoItsParent) {
  writeLog(claudeLog("parent"), prompt("parent", "go", minutesAgo(5)) + reply("parent", "m1", 100, minutesAgo(4)));
  // The sub-agent's records carry the parent's session id, so it is the place of the file, below
  // parent/subagents, that sets it apart. Its message has an id of its own, m9, and so counts
  // beside m1: 100 + 40 input tokens.
  writeLog(home() / ".claude/projects/-p/parent/subagents/agent-x.jsonl",
           prompt("parent", "sub", minutesAgo(4)) + reply("parent", "m9", 40, minutesAgo(3)));
  DeviceMirror mirror = collector().collect(now_, 30, 90);
  ASSERT_EQ(mirror.sessions.size(), 1u);
  EXPECT_EQ(mirror.sessions[0].id, "DEV:claude:parent");
  EXPECT_EQ(mirror.sessions[0].tokensIn, 140);
  ASSERT_TRUE(mirror.usage);
  for (const auto& sample : *mirror.usage) {
    EXPECT_EQ(sample.sessionID, "DEV:claude:parent");
    EXPECT_EQ(sample.deviceID, "DEV");
    EXPECT_EQ(sample.harness, HarnessKind::claudeCode);
  }
  // Both replies with their output tokens: 101 + 41.
  EXPECT_EQ(mirror.device.tokensToday, 142);
}

TEST_F(CollectorTest, CodexSubAgentFoldsIntoItsParent) {
  // Writes a rollout of two records: who the session is, then its running token total one minute
  // later. `source` is put in as raw JSON, so a plain text has to bring its own quotes while an
  // object goes in as it is.
  auto rollout = [&](const std::string& id, const std::string& source, int in, int out, int minutes) {
    writeLog(
        home() / ".codex/sessions/2026/03/10" / ("rollout-2026-03-10T11-00-00-" + id + ".jsonl"),
        R"({"timestamp":")" + formatRecordDate(minutesAgo(minutes)) + R"(","type":"session_meta","payload":{"id":")" +
            id + R"(","cli_version":"0.17","cwd":"/w","source":)" + source + "}}\n" + R"({"timestamp":")" +
            formatRecordDate(minutesAgo(minutes - 1)) +
            R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
            std::to_string(in) + R"(,"output_tokens":)" + std::to_string(out) + "}}}}\n");
  };
  rollout("parent", R"("cli")", 500, 50, 20);
  rollout("child", R"({"subagent":{"thread_spawn":{"parent_thread_id":"parent","depth":1,"agent_nickname":"Ada"}}})",
          200, 20, 15);
  DeviceMirror mirror = collector().collect(now_, 30, 90);
  ASSERT_EQ(mirror.sessions.size(), 1u);
  EXPECT_EQ(mirror.sessions[0].id, "DEV:codex:parent");
  // 500 + 200 input tokens. The day total below adds the output of both, 50 + 20, and comes to
  // 770.
  EXPECT_EQ(mirror.sessions[0].tokensIn, 700);
  EXPECT_EQ(mirror.device.tokensToday, 770);
  ASSERT_TRUE(mirror.usage);
  for (const auto& sample : *mirror.usage) EXPECT_EQ(sample.sessionID, "DEV:codex:parent");

  // A sub-agent whose parent is not collected stays a session of its own.
  fs::remove(home() / ".codex/sessions/2026/03/10/rollout-2026-03-10T11-00-00-parent.jsonl");
  // A new collector, so the child can't be folded into a parent remembered from the run before.
  mirror = collector().collect(now_, 30, 90);
  ASSERT_EQ(mirror.sessions.size(), 1u);
  EXPECT_EQ(mirror.sessions[0].id, "DEV:codex:child");
}

TEST_F(CollectorTest, ClaudeQuotaFromTheUsageFileButNotFromTheFuture) {
  writeLog(claudeLog("11111111-2222-3333-4444-555555555555"),
           prompt("11111111-2222-3333-4444-555555555555", "go", minutesAgo(5)));
  // The session id equals the log's, which is what ties the limits to a collected session. The
  // reading is five seconds older than the collection.
  ClaudeUsage usage{"11111111-2222-3333-4444-555555555555",
                    now_ - std::chrono::seconds(5),
                    {QuotaPeriod{300, 0.5, now_ + std::chrono::hours(1)}}};
  writeClaudeUsageFile(claudeUsageFile(home() / ".claude"), usage);
  DeviceMirror mirror = collector().collect(now_, 30, 90);
  ASSERT_EQ(mirror.accounts.size(), 1u);
  EXPECT_EQ(mirror.sessions[0].accountID, mirror.accounts[0].id);
  EXPECT_EQ(mirror.harnesses[0].quotaSummary, "Usage limits available");
  EXPECT_FALSE(mirror.accounts[0].handle.empty());
  // The account's handle here is the device's short name.
  EXPECT_EQ(mirror.accounts[0].handle, mirror.device.shortName);

  // The same limits, now observed an hour after the collection time: the reading is left out as a
  // whole, and with it the account.
  usage.observedAt = now_ + std::chrono::hours(1);
  writeClaudeUsageFile(claudeUsageFile(home() / ".claude"), usage);
  EXPECT_TRUE(collector().collect(now_, 30, 90).accounts.empty());
}

TEST_F(CollectorTest, DatabaseCacheFollowsTheWriteAheadFileAndSurvivesFailures) {
  fs::path db = home() / ".local/share/opencode/opencode.db";
  fs::create_directories(db.parent_path());
  // The session table holds its times as milliseconds since the epoch.
  std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(minutesAgo(5).time_since_epoch()).count();
  LocalHarnessCollector kept = collector();
  {
    // The writer stays open through both collections. When the last connection closes, SQLite
    // moves the write-ahead file into the main one, and the case under test, a change in the -wal
    // file alone, would be gone.
    testing::TestDatabase writer(db);
    writer.exec("PRAGMA journal_mode=WAL;" + testing::kSessionTableFull + testing::kMessageAndPartTables);
    writer.run(
        "INSERT INTO session (id, directory, title, version, time_created, time_updated) VALUES (?1, '/w', 'One', '1', "
        "?2, ?2)",
        {std::string("s1"), ms});
    EXPECT_EQ(kept.collect(now_, 30, 90).sessions.size(), 1u);
    auto mainStamp = fileStamp(db);
    writer.run(
        "INSERT INTO session (id, directory, title, version, time_created, time_updated) VALUES (?1, '/w', 'Two', '1', "
        "?2, ?2)",
        {std::string("s2"), ms});
    // Without this the next check could pass just because the main file had changed.
    ASSERT_EQ(fileStamp(db), mainStamp) << "only the write-ahead file changed";
    EXPECT_EQ(kept.collect(now_, 30, 90).sessions.size(), 2u);
  }
  // Now the file stops being a database: the earlier sessions stay, the harness shows the failure.
  writeFile(db, "this is not a database, and it is longer than the header of one ................");
  // A write-ahead file may already have gone when the writer closed, and removing a missing file
  // is no error here.
  fs::remove(db.string() + "-wal");
  DeviceMirror mirror = kept.collect(now_, 30, 90);
  // Both sessions come from the last good read that `kept` holds. A new collector would have
  // nothing to fall back on.
  EXPECT_EQ(mirror.sessions.size(), 2u);
  ASSERT_EQ(mirror.harnesses.size(), 1u);
  EXPECT_EQ(mirror.harnesses[0].state, HarnessState::degraded);
  EXPECT_EQ(mirror.harnesses[0].lastError, "1 log files could not be read.");
  // A missing database is simply gone, not a failure.
  fs::remove(db);
  // Here the kept sessions must go as well, or a removed database would show its last content for
  // good.
  EXPECT_TRUE(kept.collect(now_, 30, 90).harnesses.empty());
}

// A rollout file name and a database row id need not be UTF-8; the history stores ids repaired.
// Each run is a new process (a new collector): its live ids must be the stored ones, or the
// stored samples would stand beside the new ones and be counted again.
TEST_F(CollectorTest, IdsThatAreNotUtf8AreCountedOnceRunAfterRun) {
  // Neither of the last two bytes can stand in UTF-8. The expected id ends in two replacement
  // characters, so each byte is replaced by itself, and the id is taken from the file name and not
  // from the "abc" in the payload.
  std::string rollout = "rollout-2026-03-10T11-00-00-abc_\xff\xfe";
  writeLog(
      home() / ".codex/sessions/2026/03/10" / (rollout + ".jsonl"),
      R"({"timestamp":")" + formatRecordDate(minutesAgo(20)) +
          R"(","type":"session_meta","payload":{"id":"abc","cli_version":"0.1","cwd":"/w"}})"
          "\n" +
          R"({"timestamp":")" + formatRecordDate(minutesAgo(19)) +
          R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":500,"output_tokens":50}}}})"
          "\n");
  fs::path db = home() / ".local/share/opencode/opencode.db";
  fs::create_directories(db.parent_path());
  {
    // The block closes the database before the first run, so all three runs see the same finished
    // file.
    testing::TestDatabase writer(db);
    writer.exec(testing::kSessionTableFull + testing::kMessageAndPartTables);
    std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(minutesAgo(5).time_since_epoch()).count();
    writer.run(
        "INSERT INTO session (id, directory, title, version, time_created, time_updated, tokens_input, tokens_output)"
        " VALUES (?1, '/w', 'Row', '1', ?2, ?2, 40, 4)",
        {std::string("s\xff"), ms});
  }
  // U+FFFD, the replacement character, in its three UTF-8 bytes.
  const std::string replacement = "\xEF\xBF\xBD";
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    DeviceMirror mirror = collector().collect(now_, 30, 90);
    // 500 + 50 from the rollout and 40 + 4 from the row. If the stored samples had other ids than
    // the live ones, the second run would give 1188.
    EXPECT_EQ(mirror.device.tokensToday, 550 + 44);
    ASSERT_TRUE(mirror.usage);
    std::set<std::string> sessions;
    for (const UsageSample& sample : *mirror.usage) sessions.insert(sample.sessionID);
    EXPECT_EQ(sessions,
              (std::set<std::string>{"DEV:codex:abc_" + replacement + replacement, "DEV:openCode:s" + replacement}));
    // The set above hides repeats, so the count is checked too: one sample for each session, in
    // each run.
    EXPECT_EQ(mirror.usage->size(), 2u);
  }
}

// A usage history may hold any 64-bit count: totals stop at the limit instead of wrapping.
TEST_F(CollectorTest, TokenTotalsStayAtTheLimitInsteadOfWrapping) {
  const std::string id = "11111111-2222-3333-4444-555555555555";
  writeLog(claudeLog(id), prompt(id, "go", minutesAgo(30)));  // a session with no samples of its own
  writeClaudeUsageFile(claudeUsageFile(home() / ".claude"),
                       ClaudeUsage{id, minutesAgo(1), {QuotaPeriod{300, 0.5, now_ + std::chrono::hours(1)}}});
  // With kMost - 10 in each direction, input plus output passes the limit within a single sample,
  // and adding a second sample passes it again. Both sums have to stop at the limit.
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  auto huge = [&](const std::string& sampleID, Date when) {
    UsageSample sample;
    sample.id = sampleID;
    // The full id as the collector builds it, so the stored samples belong to the live session
    // written above.
    sample.sessionID = "DEV:claude:" + id;
    sample.timestamp = when;
    sample.tokensIn = kMost - 10;
    sample.tokensOut = kMost - 10;
    return sample;
  };
  (void)UsageHistory(home() / "data/Ravelind/usage-history-v1.json")
      .merge({huge("today-1", minutesAgo(10)), huge("today-2", minutesAgo(20)),
              huge("yesterday-1", minutesAgo(24 * 60)), huge("yesterday-2", minutesAgo(24 * 60 + 1))},
             now_);
  // Two samples fall on the collection day, at 11:50 and 11:40, and two on the day before, at
  // 12:00 and 11:59, so each day's total overflows on its own.
  DeviceMirror mirror = collector().collect(now_, 30, 90);
  EXPECT_EQ(mirror.device.tokensToday, kMost);
  EXPECT_EQ(mirror.device.tokensYesterday, kMost);
  ASSERT_EQ(mirror.harnesses.size(), 1u);
  EXPECT_EQ(mirror.harnesses[0].tokensToday, kMost);
  ASSERT_EQ(mirror.accounts.size(), 1u);
  // The hourly rate is a sum of tokens as well and needs the same limit.
  EXPECT_EQ(mirror.accounts[0].burnRatePerHour, kMost);
}

TEST_F(CollectorTest, NothingToReadGivesAnEmptyMirror) {
  DeviceMirror mirror = collector().collect(now_, 30, 90);
  EXPECT_TRUE(mirror.sessions.empty());
  EXPECT_TRUE(mirror.harnesses.empty());
  // Usage is present but empty, which is not the same as a mirror without the field. The device is
  // filled in even when there is nothing to read.
  ASSERT_TRUE(mirror.usage);
  EXPECT_TRUE(mirror.usage->empty());
  EXPECT_EQ(mirror.device.id, "DEV");
}

}  // namespace
}  // namespace ravelind
