// A collector kept across collections (reading on several threads, reusing finalisations, folds and
// the usage history in memory) must give exactly the mirror of a fresh collector that reads every
// file in order on one thread, at every point of a changing home folder and a moving clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "collect/harness_home_test.h"
#include "collect/local_harness_collector.h"
#include "collect/usage_history.h"
#include "collect/usage_history_cache.h"
#include "ingest/status_line_usage.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

std::string at(Date date) { return formatRecordDate(date); }

std::string claudePrompt(const std::string& session, const std::string& text, Date when) {
  return R"({"type":"user","sessionId":")" + session + R"(","cwd":"/p","message":{"content":")" + text +
         R"("},"timestamp":")" + at(when) + "\"}\n";
}

// An assistant line; without end_turn the session stays running.
std::string claudeReply(const std::string& session, const std::string& id, std::int64_t tokens, Date when, bool endTurn,
                        std::size_t textBytes = 40) {
  return R"({"type":"assistant","sessionId":")" + session + R"(","message":{"id":")" + id +
         R"(","model":"claude-opus-4-6","content":[{"type":"text","text":")" + std::string(textBytes, 'x') + id +
         R"("}],"stop_reason":)" + (endTurn ? "\"end_turn\"" : "null") + R"(,"usage":{"input_tokens":)" +
         std::to_string(tokens) + R"(,"output_tokens":3}},"requestId":"r)" + id + R"(","timestamp":")" + at(when) +
         "\"}\n";
}

std::string codexMeta(const std::string& id, Date when) {
  return R"({"timestamp":")" + at(when) + R"(","type":"session_meta","payload":{"id":")" + id +
         R"(","cwd":"/w","model_provider":"openai","creator_account_id":"acct-1"}})" + "\n" + R"({"timestamp":")" +
         at(when) + R"(","type":"event_msg","payload":{"type":"task_started"}})" + "\n";
}

// Totals and a rate-limit reading whose primary window resets at `resets`.
std::string codexTokens(std::int64_t total, Date when, Date resets) {
  std::string seconds =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(resets.time_since_epoch()).count());
  return R"({"timestamp":")" + at(when) +
         R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
         std::to_string(total) +
         R"(,"output_tokens":7},"last_token_usage":{"input_tokens":50,"output_tokens":7,"total_tokens":57}},)" +
         R"("rate_limits":{"limit_id":"codex","plan_type":"plus","primary":{"used_percent":20,"window_minutes":300,"resets_at":)" +
         seconds + R"(},"secondary":{"used_percent":50,"window_minutes":10080,"resets_at":)" +
         std::to_string(std::stoll(seconds) + 86'400) + "}}}}\n";
}

class CollectorReuseTest : public testing::HarnessHomeTest {
 protected:
  fs::path claudeLog(int project, const std::string& name) const {
    return home() / ".claude/projects" / ("-p" + std::to_string(project)) / (name + ".jsonl");
  }
  fs::path codexLog(const std::string& id) const {
    return home() / ".codex/sessions/2026/05/11" / ("rollout-2026-05-11T10-00-00-" + id + ".jsonl");
  }
  LocalHarnessCollector collector(unsigned threads) const {
    LocalHarnessCollector c([] { return std::string("DEV"); }, home());
    c.setReadThreads(threads);
    return c;
  }
  // The kept collector against a fresh one reading on one thread, at the same time; the fresh one
  // collects once, so it walks the folders instead of keeping a watched listing.
  void expectSameAsFresh(LocalHarnessCollector& kept, Date now, const char* step) {
    DeviceMirror mirror = kept.collect(now, 30, 90);
    LocalHarnessCollector fresh = collector(1);
    fresh.setCollectsOnce(true);
    DeviceMirror reference = fresh.collect(now, 30, 90);
    EXPECT_EQ(harnessData(mirror), harnessData(reference)) << step;
    EXPECT_EQ(mirror.device.tokensToday, reference.device.tokensToday) << step;
  }

  Date now_ = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
};

TEST_F(CollectorReuseTest, KeptCollectorMatchesAFreshSequentialOneAsFilesChangeAndTimePasses) {
  std::mt19937 random(7);
  Date start = now_ - std::chrono::hours(3);
  // Enough files for the collection to read on several threads; sub-agents with and without their
  // parent, a session whose id appears in two files, running and finished sessions, and timelines
  // long enough for the shipped part to be cut.
  for (int i = 0; i < 300; ++i) {
    std::string session = "s" + std::to_string(i);
    Date when = start + std::chrono::seconds(random() % 9000);
    std::string log = claudePrompt(session, "task " + std::to_string(i), when);
    int replies = 1 + static_cast<int>(random() % 6);
    for (int r = 0; r < replies; ++r) {
      when += std::chrono::seconds(5);
      log += claudeReply(session, "m" + std::to_string(i) + "_" + std::to_string(r), 100 + i, when,
                         r + 1 == replies && i % 3 != 0, i % 50 == 0 ? 20'000 : 40);
    }
    writeFile(claudeLog(i % 7, session), log);
    if (i % 10 == 0) {
      std::string child =
          claudePrompt(session, "sub", when) + claudeReply(session, "c" + std::to_string(i), 40, when, true);
      writeFile(
          claudeLog(i % 7, session).parent_path() / session / "subagents" / "agent-a" += std::to_string(i) + ".jsonl",
          child);
    }
    if (i == 20) {
      writeFile(claudeLog(i % 7, session).parent_path() / session / "subagents" / "agent-b20.jsonl",
                claudePrompt(session, "second sub", when) + claudeReply(session, "b20", 55, when, true));
    }
  }
  writeFile(claudeLog(1, "orphan").parent_path() / "gone" / "subagents" / "agent-orphan.jsonl",
            claudePrompt("gone", "no parent", now_ - std::chrono::minutes(30)));
  writeFile(claudeLog(2, "copy-of-s5"), claudePrompt("s5", "same session, other file", start));
  Date resets = now_ + std::chrono::minutes(10);
  for (int i = 0; i < 5; ++i) {
    std::string id = "0199aaaa-0000-7000-8000-00000000000" + std::to_string(i);
    writeFile(codexLog(id), codexMeta(id, now_ - std::chrono::minutes(20)) +
                                codexTokens(1000, now_ - std::chrono::minutes(19), resets) +
                                codexTokens(2000, now_ - std::chrono::seconds(30 + i * 40), resets));
  }
  writeFile(home() / ".codex/session_index.jsonl",
            R"({"id":"0199aaaa-0000-7000-8000-000000000001","thread_name":"Named"})"
            "\n");
  // The Claude quota goes to one session, later to another, and at last to none.
  ClaudeUsage quota{"s1", now_ - std::chrono::seconds(5), {QuotaPeriod{300, 0.5, now_ + std::chrono::hours(1)}}};
  writeClaudeUsageFile(claudeUsageFile(home() / ".claude"), quota);

  LocalHarnessCollector kept = collector(2);
  expectSameAsFresh(kept, now_, "first collection");
  expectSameAsFresh(kept, now_ + std::chrono::seconds(15), "nothing changed");
  EXPECT_EQ(kept.lastHistoryPath(), UsageHistoryCache::Path::unchanged);

  // Appends to a few sessions, two sub-agents and one Codex log; one log truncated, one removed, a
  // parent removed (its sub-agent stands alone), a new session, a title added to the index.
  Date later = now_ + std::chrono::seconds(40);
  append(claudeLog(3, "s3"), claudeReply("s3", "late", 999, later, false));
  append(claudeLog(0, "s0").parent_path() / "s0" / "subagents" / "agent-a0.jsonl",
         claudeReply("s0", "sub2", 77, later, true));
  append(codexLog("0199aaaa-0000-7000-8000-000000000002"), codexTokens(2600, later, resets));
  writeFile(claudeLog(4, "s4"), claudePrompt("s4", "rewritten", later));
  append(claudeLog(6, "s20").parent_path() / "s20" / "subagents" / "agent-a20.jsonl",
         claudeReply("s20", "sub3", 88, later, true));
  fs::remove(claudeLog(5, "s5"));
  fs::remove(claudeLog(3, "s10"));
  writeFile(claudeLog(6, "fresh"), claudePrompt("fresh", "new session", later));
  append(home() / ".codex/session_index.jsonl", R"({"id":"0199aaaa-0000-7000-8000-000000000003","thread_name":"Later"})"
                                                "\n");
  quota.sessionID = "s2";
  writeClaudeUsageFile(claudeUsageFile(home() / ".claude"), quota);
  expectSameAsFresh(kept, later + std::chrono::seconds(5), "after appends");

  // Nothing changes in the logs, but running sessions go idle, the primary quota windows expire and
  // the Claude quota reading is one from the future.
  quota.observedAt = now_ + std::chrono::hours(1);
  writeClaudeUsageFile(claudeUsageFile(home() / ".claude"), quota);
  expectSameAsFresh(kept, now_ + std::chrono::minutes(12), "sessions idle, windows expired");

  // Someone else rewrote the history file: the kept collector merges from the file again.
  fs::path history = UsageHistory::inDataDirectory(home() / "data/Ravelind").file();
  writeFile(history, "[ ]");  // laid out otherwise than this program writes it
  expectSameAsFresh(kept, now_ + std::chrono::minutes(13), "history rewritten elsewhere");
  EXPECT_EQ(kept.lastHistoryPath(), UsageHistoryCache::Path::fromFile);
  expectSameAsFresh(kept, now_ + std::chrono::minutes(14), "settling after the file merge");
  EXPECT_EQ(kept.lastHistoryPath(), UsageHistoryCache::Path::inMemory);
  expectSameAsFresh(kept, now_ + std::chrono::minutes(15), "settled");
  EXPECT_EQ(kept.lastHistoryPath(), UsageHistoryCache::Path::unchanged);
}

// The cache against the plain file merge, over batches that add, change and drop sessions, share
// ids across sessions, and samples that age out of or move into the retention window.
TEST(UsageHistoryCacheTest, MatchesTheFileMergeStepByStep) {
  TempDir dir;
  fs::path cachedFile = dir.path() / "a/usage-history-v1.json";
  fs::path plainFile = dir.path() / "b/usage-history-v1.json";
  UsageHistoryCache cache;
  UsageHistory plain(plainFile);
  std::mt19937 random(11);
  Date now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  std::vector<std::shared_ptr<const ParsedHarnessSession>> sessions(12);
  auto makeSession = [&](int index) {
    auto parsed = std::make_shared<ParsedHarnessSession>();
    parsed->session.id = "DEV:claude:s" + std::to_string(index);
    parsed->session.deviceID = "DEV";
    int count = static_cast<int>(random() % 5);
    for (int k = 0; k < count; ++k) {
      UsageSample sample;
      // A few ids are shared between sessions, as a folded sub-agent's are.
      sample.id =
          random() % 6 == 0 ? "shared-" + std::to_string(random() % 3) : parsed->session.id + ":" + std::to_string(k);
      sample.sessionID = parsed->session.id;
      // Some samples sit at the edges of the window, with fractions of seconds the file drops.
      std::int64_t ageMicros = random() % 4 == 0 ? 31'622'400'000'000 - static_cast<std::int64_t>(random() % 3'000'000)
                                                 : static_cast<std::int64_t>(random() % 86'400'000'000);
      sample.timestamp = now - std::chrono::microseconds(ageMicros) + std::chrono::seconds(random() % 8 == 0 ? 40 : 0);
      sample.tokensIn = static_cast<std::int64_t>(random() % 4);
      sample.tokensOut = static_cast<std::int64_t>(random() % 3);
      if (random() % 2) sample.cacheRead = 1;
      parsed->usage.push_back(sample);
    }
    return std::shared_ptr<const ParsedHarnessSession>(parsed);
  };
  for (int i = 0; i < 12; ++i) sessions[i] = makeSession(i);
  std::map<UsageHistoryCache::Path, int> paths;
  for (int step = 0; step < 200; ++step) {
    if (step % 3 != 0) sessions[random() % 12] = makeSession(static_cast<int>(random() % 12));
    now += std::chrono::seconds(random() % 3 == 0 ? 0 : 1 + random() % 20);
    std::vector<std::shared_ptr<const ParsedHarnessSession>> batch;
    std::map<std::string, std::shared_ptr<const ParsedHarnessSession>> byID;
    for (const auto& session : sessions) {
      if (random() % 10 != 0) byID[session->session.id] = session;  // now and then a session is missing
    }
    for (const auto& [id, session] : byID) batch.push_back(session);
    std::vector<UsageSample> labelled;
    for (const auto& session : batch) appendLabelledUsage(labelled, *session);
    // Now and then someone else writes the history (here: the same content, as a new file).
    if (step % 50 == 25) writeFile(cachedFile, testing::readFile(plainFile));
    // ... or with the same records laid out otherwise (here: a leading blank), in both files.
    if (step % 50 == 40) {
      std::string otherLayout = " " + testing::readFile(plainFile);
      writeFile(cachedFile, otherLayout);
      writeFile(plainFile, otherLayout);
    }
    std::vector<UsageSample> expected = plain.merge(labelled, now);
    std::vector<UsageSample> got = cache.merge(cachedFile, batch, now).items();
    auto describe = [](const std::vector<UsageSample>& list) {
      std::string out;
      for (const UsageSample& s : list) {
        out += s.id + "@" + s.sessionID + "@" + formatRecordDate(s.timestamp) + "." +
               std::to_string(s.timestamp.time_since_epoch().count() % 1000000) + " " + std::to_string(s.tokensIn) +
               "/" + std::to_string(s.tokensOut) + (s.cacheRead ? "c" : "") + "\n";
      }
      return out;
    };
    ASSERT_EQ(got, expected) << "step " << step << "\n" << describe(got) << "expected\n" << describe(expected);
    ASSERT_EQ(testing::readFile(cachedFile), testing::readFile(plainFile)) << "step " << step;
    ++paths[cache.lastPath()];
  }
  EXPECT_EQ(paths[UsageHistoryCache::Path::fromFile], 4);
  EXPECT_GT(paths[UsageHistoryCache::Path::inMemory], 50);
  EXPECT_GT(paths[UsageHistoryCache::Path::unchanged], 10);
}

}  // namespace
}  // namespace ravelind
