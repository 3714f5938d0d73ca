// Each stage of the collector on its own: what it caches must hand on the previous collection's
// session objects while nothing changed (that identity is what lets the later stages skip work),
// and a new object as soon as anything did. The collector-wide guard that all of it together gives
// a fresh reader's mirror is collector_reuse_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "collect/collection_sources.h"
#include "collect/deepseek_stage.h"
#include "collect/harness_home_test.h"
#include "collect/log_file_stage.h"
#include "collect/session_database_stage.h"
#include "collect/session_list.h"
#include "collect/shipped_timelines.h"
#include "collect/sub_agent_folding.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The clock is read once, so each age in these tests is an exact distance from one moment. The
// cast drops anything finer than a microsecond.
const Date kNow = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());

// Only input tokens are set, so a session's expected tokensIn is the plain sum of the samples that
// survive.
UsageSample sample(const std::string& id, const std::string& session, Date when, std::int64_t tokens) {
  UsageSample s;
  s.id = id;
  s.sessionID = session;
  s.timestamp = when;
  s.tokensIn = tokens;
  return s;
}

// A session that carries its timeline inside (as database and DeepSeek sessions do).
SessionPtr session(const std::string& id, Date lastActivity, std::vector<UsageSample> usage = {},
                   std::optional<std::string> parent = std::nullopt, std::size_t events = 0) {
  ParsedHarnessSession parsed;
  parsed.session.id = id;
  parsed.session.lastActivityAt = lastActivity;
  parsed.usage = std::move(usage);
  parsed.parentID = std::move(parent);
  for (std::size_t k = 0; k < events; ++k) {
    TimelineEvent event;
    event.id = id + "-e" + std::to_string(k);
    // Each body is exactly 100 bytes, so a byte budget divided by 100 gives the number of events
    // that fit.
    event.body = std::string(100, 'b');
    parsed.timeline.push_back(std::move(event));
  }
  // Tests compare these pointers. Two calls with equal arguments still give two different objects,
  // which is how a test plays a session that was read again.
  return std::make_shared<const ParsedHarnessSession>(std::move(parsed));
}

// The map holds the given pointers, not copies of the sessions, so a test can check that a stage
// handed on the very object it received. With a repeated id emplace keeps the first one.
Collection collectionOf(std::initializer_list<SessionPtr> sessions) {
  Collection c;
  c.deviceID = "DEV";
  for (const SessionPtr& s : sessions) c.sessionsByID.emplace(s->session.id, SessionSource{s});
  return c;
}

class LogFileStageTest : public testing::HarnessHomeTest {
 protected:
  fs::path log(const std::string& name) const { return home() / ".claude/projects/-p" / (name + ".jsonl"); }
  // One complete user record, closed by a newline so that another can be appended after it. Its
  // time, a minute before kNow, lies well inside the 24 hours that read() asks for.
  static std::string prompt(const std::string& session, const std::string& text) {
    return R"({"type":"user","sessionId":")" + session + R"(","cwd":"/p","message":{"content":")" + text +
           R"("},"timestamp":")" + formatRecordDate(kNow - 1min) + "\"}\n";
  }
  // Each call fills a new Collection, so whatever carries over from one read to the next can only
  // come from the stage itself.
  Collection read(LogFileStage& stage) const {
    Collection c;
    c.deviceID = "DEV";
    stage.readCodexContext(c);
    stage.read(c, kNow, kNow - 24h, {});
    return c;
  }
};

TEST_F(LogFileStageTest, HandsOnTheSameSessionUntilItsFileChangesAndForgetsRemovedFiles) {
  fs::create_directories(log("a").parent_path());
  testing::writeFile(log("a"), prompt("a", "first"));
  testing::writeFile(log("b"), prompt("b", "other"));
  LogFileStage stage(home());
  stage.setCollectsOnce(true);  // walks the folders: the test needs no watches

  Collection first = read(stage);
  ASSERT_EQ(first.sessionsByID.size(), 2u);
  // Holding the pointer keeps the first object alive. Its address therefore can't be used again
  // for a later session, and the EXPECT_NE after the append really means a new object.
  SessionPtr a = first.sessionsByID.begin()->second.parsed;
  ASSERT_NE(first.sessionsByID.begin()->second.log, nullptr);
  EXPECT_EQ(first.progress.files, 2u);

  Collection unchanged = read(stage);
  EXPECT_EQ(unchanged.sessionsByID.begin()->second.parsed, a);
  // The same pointer alone could also come from reading the file and then discarding the result.
  // Zero bytes read shows that the file's content wasn't touched.
  EXPECT_EQ(unchanged.progress.bytesRead, 0u);

  HarnessHomeTest::append(log("a"), prompt("a", "second"));
  Collection grown = read(stage);
  EXPECT_NE(grown.sessionsByID.begin()->second.parsed, a);
  EXPECT_GT(grown.progress.bytesRead, 0u);

  // Deleting a log is an ordinary change: its session goes, and the missing file must not be
  // counted as a read failure.
  fs::remove(log("b"));
  Collection shrunk = read(stage);
  ASSERT_EQ(shrunk.sessionsByID.size(), 1u);
  EXPECT_TRUE(shrunk.readFailures.empty());
}

// One stage object sees both cases in turn: first a home with no database, then a file at the
// expected path that SQLite can't open as one. Only the second may raise the failure count.
TEST(SessionDatabaseStageTest, AnUnreadableDatabaseCountsAsAReadFailureAndAMissingOneAddsNothing) {
  testing::TempDir home;
  SessionDatabaseStage stage(home.path());
  Collection none = collectionOf({});
  stage.read(none, kNow - 24h);
  EXPECT_TRUE(none.sessionsByID.empty());
  EXPECT_TRUE(none.readFailures.empty());

  fs::path file = home.path() / ".local/share/opencode/opencode.db";
  fs::create_directories(file.parent_path());
  testing::writeFile(file, "not a database at all, but long enough to have a header of sorts....");
  Collection damaged = collectionOf({});
  stage.read(damaged, kNow - 24h);
  EXPECT_TRUE(damaged.sessionsByID.empty());
  EXPECT_EQ(damaged.readFailures[HarnessKind::openCode], 1);
}

TEST(DeepSeekStageTest, WithoutAnIndexNothingIsReadOrCounted) {
  testing::TempDir home;
  DeepSeekStage stage(home.path());
  Collection c = collectionOf({});
  stage.read(c, kNow - 24h);
  EXPECT_TRUE(c.sessionsByID.empty());
  EXPECT_TRUE(c.readFailures.empty());
}

// Sample u1 appears in the parent with 10 tokens and in the child with 3. Folding keeps one of
// each id, the larger, so the total is 10 + 5 + 7 = 22 and not 25.
TEST(SubAgentFoldingTest, FoldsChildrenIntoTheirParentAndRefoldsOnlyWhenAMemberChanged) {
  SessionPtr parent = session("p", kNow - 1h, {sample("u1", "p", kNow - 50min, 10)});
  SessionPtr child =
      session("c", kNow - 30min, {sample("u2", "c", kNow - 40min, 5), sample("u1", "c", kNow - 50min, 3)}, "p");
  SessionPtr second = session("s", kNow - 20min, {sample("u3", "s", kNow - 20min, 7)}, "p");
  SessionPtr orphan = session("o", kNow - 10min, {sample("u4", "o", kNow - 10min, 1)}, "missing");
  SubAgentFolding folding;

  Collection c = collectionOf({parent, child, second, orphan});
  folding.fold(c, kNow, 2);
  ASSERT_EQ(c.sessionsByID.size(), 2u) << "the child and second went into the parent; the orphan stays";
  const ParsedHarnessSession& folded = *c.sessionsByID.at("p").parsed;
  ASSERT_EQ(folded.usage.size(), 3u);  // u1 collapsed: the parent's larger one wins
  EXPECT_EQ(folded.session.tokensIn, 10 + 5 + 7);
  for (const UsageSample& s : folded.usage) EXPECT_EQ(s.sessionID, "p");
  // A session whose parent isn't in the collection passes through as the same object, without a
  // copy.
  EXPECT_EQ(c.sessionsByID.at("o").parsed, orphan);

  // A new Collection around the same four pointers: the kept fold has to be recognised by its
  // members, not by the collection they came in.
  Collection again = collectionOf({parent, child, second, orphan});
  folding.fold(again, kNow, 1);
  EXPECT_EQ(again.sessionsByID.at("p").parsed, c.sessionsByID.at("p").parsed) << "nothing changed: the same fold";

  // The new child has no u1 and gains u5 with 2 tokens, so the parent's total becomes 10 + 5 + 2 +
  // 7 = 24.
  SessionPtr grown =
      session("c", kNow - 5min, {sample("u2", "c", kNow - 40min, 5), sample("u5", "c", kNow - 5min, 2)}, "p");
  Collection changed = collectionOf({parent, grown, second, orphan});
  folding.fold(changed, kNow, 1);
  EXPECT_NE(changed.sessionsByID.at("p").parsed, c.sessionsByID.at("p").parsed);
  EXPECT_EQ(changed.sessionsByID.at("p").parsed->session.tokensIn, 10 + 5 + 2 + 7);
}

TEST(SessionListTest, KeepsTheListForTheSameSessionObjectsAndOrdersByLatestActivity) {
  SessionPtr older = session("a", kNow - 2h);
  SessionPtr newer = session("b", kNow - 1h);
  SessionList list;
  EXPECT_TRUE(list.update({older, newer}));
  ASSERT_EQ(list.list().size(), 2u);
  EXPECT_EQ(list.list().items()[0].id, "b");
  // The address of the first item stands for the whole list: if it is the same after the next
  // update, the list wasn't built again.
  const AgentSession* kept = list.list().items().data();

  EXPECT_FALSE(list.update({older, newer}));
  EXPECT_EQ(list.list().items().data(), kept);
  EXPECT_TRUE(list.update({older, session("b", kNow - 1h)})) << "an equal but new object is a change";
  list.forget();
  EXPECT_TRUE(list.update({older, session("b", kNow - 1h)}));
}

// A session far over its share of bytes and one far under it go through the same update, so both
// the cut and the untouched case are seen.
TEST(ShippedTimelinesTest, ShipsTheNewestEventsWithinTheBudgetAndReusesUnchangedEntries) {
  SessionPtr big = session("big", kNow - 1min, {}, std::nullopt, 5000);  // 500,000 body bytes: over a session's share
  SessionPtr small = session("small", kNow - 2min, {}, std::nullopt, 3);
  Collection c = collectionOf({big, small});
  SessionList list;
  ASSERT_TRUE(list.update({big, small}));

  ShippedTimelines shipped;
  shipped.update(c, list.list().items(), true);
  // This reference points into the shipped entry, so it is used only before the next update.
  const auto& bigShipped = shipped.timelines().at("big").items();
  // Integer division: only whole events count, and an event that would pass the budget is left
  // out.
  EXPECT_EQ(bigShipped.size(), static_cast<std::size_t>(kSessionTimelineByteBudget / 100));
  EXPECT_EQ(bigShipped.back().id, "big-e4999") << "the newest events are the ones shipped";
  EXPECT_EQ(shipped.timelines().at("small").size(), 3u);
  const TimelineEvent* kept = shipped.timelines().at("small").items().data();

  shipped.update(c, list.list().items(), true);
  EXPECT_EQ(shipped.timelines().at("small").items().data(), kept) << "an unchanged entry is not built again";

  // With shipping off the entries of the earlier updates must go too, not just stay as they were.
  shipped.update(c, list.list().items(), false);
  EXPECT_TRUE(shipped.timelines().empty());
}

}  // namespace
}  // namespace ravelind
