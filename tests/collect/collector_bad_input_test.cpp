// Bad input never stops a collection, and what was already stored is not lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>

#include "collect/harness_home_test.h"
#include "collect/local_harness_collector.h"
#include "collect/usage_history.h"
#include "ingest/status_line_usage.h"
#include "support/in_child.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;

class CollectorBadInput : public testing::HarnessHomeTest {
 protected:
  LocalHarnessCollector collector() {
    return LocalHarnessCollector([] { return std::string("DEV"); }, home());
  }
  fs::path log(const std::string& name) { return home() / ".claude/projects/-p" / (name + ".jsonl"); }
  std::string line(const std::string& session, int minutesAgo) {
    Date when = now_ - std::chrono::minutes(minutesAgo);
    return R"({"type":"assistant","sessionId":")" + session + R"(","message":{"id":"m)" + std::to_string(minutesAgo) +
           R"(","content":"hi","usage":{"input_tokens":10}},"timestamp":")" + formatRecordDate(when) + "\"}\n";
  }

  Date now_ = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
};

TEST_F(CollectorBadInput, CorruptHistoryAndGarbageFilesAreSurvived) {
  testing::writeFile(log("good"), line("good", 5));
  testing::writeFile(log("garbage"), std::string("\x00\xff{{{not json\n\n", 16) + std::string(3000, 'x') + "\n");
  fs::create_directories(log("folder-not-file"));  // a folder named like a log
  testing::writeFile(home() / "data/Ravelind/usage-history-v1.json", "[{\"broken\":");
  testing::writeFile(home() / ".codex/session_index.jsonl", "\xff\xfe garbage");
  testing::writeFile(home() / ".claude/ravelind-usage.json", "{\"sessionID\":1}");
  DeviceMirror mirror = collector().collect(now_, 30, 90);
  ASSERT_EQ(mirror.sessions.size(), 1u);
  EXPECT_EQ(mirror.usage->size(), 1u);
  for (const auto& harness : mirror.harnesses) EXPECT_FALSE(harness.lastError) << harness.id;
  // The history file was replaced by a valid one holding the new sample.
  EXPECT_EQ(UsageHistory(home() / "data/Ravelind/usage-history-v1.json").merge({}, now_).size(), 1u);
}

TEST_F(CollectorBadInput, HistoryThatCannotBeWrittenFailsTheCollectionAndTheNextOneCatchesUp) {
  testing::writeFile(log("a"), line("a", 5));
  LocalHarnessCollector kept = collector();
  EXPECT_EQ(kept.collect(now_, 30, 90).sessions.size(), 1u);
  // A folder where the history file goes cannot be replaced by a file, not even by root.
  fs::path history = home() / "data/Ravelind/usage-history-v1.json";
  fs::remove(history);
  fs::create_directories(history / "blocked");
  testing::writeFile(log("b"), line("b", 3));
  EXPECT_ANY_THROW((void)kept.collect(now_, 30, 90));

  fs::remove_all(history);
  DeviceMirror mirror = kept.collect(now_, 30, 90);
  ASSERT_EQ(mirror.sessions.size(), 2u);
  EXPECT_EQ(harnessData(mirror), harnessData(collector().collect(now_, 30, 90)));
}

// Permission bits do not stop root, so the collection runs as an ordinary user.
TEST_F(CollectorBadInput, UnreadableLogIsCountedAndKeepsItsCursor) {
  testing::writeFile(log("s"), line("s", 5));
  testing::handToUnprivileged(home());
  testing::runTestBodyUnprivileged([&] {
    LocalHarnessCollector kept = collector();
    std::vector<std::pair<std::string, std::string>> told;
    kept.setDiagnostics([&](std::string_view cause, const std::string& text) { told.emplace_back(cause, text); });
    EXPECT_EQ(kept.collect(now_, 30, 90).sessions.size(), 1u);
    EXPECT_TRUE(told.empty()) << "nothing went wrong";
    std::ofstream(log("s"), std::ios::app) << line("s", 1);
    fs::permissions(log("s"), fs::perms::none);
    DeviceMirror mirror = kept.collect(now_, 30, 90);
    ASSERT_EQ(mirror.harnesses.size(), 1u);
    EXPECT_EQ(mirror.harnesses[0].lastError, "1 log files could not be read.");
    EXPECT_EQ(mirror.harnesses[0].state, HarnessState::degraded);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, kDiagnosticLogFiles);
    EXPECT_NE(told[0].second.find(log("s").string()), std::string::npos) << told[0].second;
    fs::permissions(log("s"), fs::perms::owner_read | fs::perms::owner_write);
    mirror = kept.collect(now_, 30, 90);
    EXPECT_EQ(told.size(), 1u) << "read again: nothing more to tell";
    EXPECT_EQ(kept.lastBytesRead(), line("s", 1).size()) << "resumes where it stopped";
    EXPECT_EQ(mirror.sessions.at(0).tokensIn, 20);
  });
}

// The Codex thread index and the Claude usage file are looked for by name. A FIFO there must not
// stop the collection for good, a link to an endless device must not be read, and nothing is taken
// through a link at all; only a regular file gives titles and quota.
TEST_F(CollectorBadInput, SideFilesAreReadOnlyWhenTheyAreRegularFiles) {
  const std::string claudeID = "11111111-2222-3333-4444-555555555555";
  testing::writeFile(log(claudeID), line(claudeID, 5));
  testing::writeFile(home() / ".codex/sessions/2026/03/10/rollout-2026-03-10T11-00-00-abc.jsonl",
                     R"({"timestamp":")" + formatRecordDate(now_ - std::chrono::minutes(4)) +
                         R"(","type":"session_meta","payload":{"id":"abc","cwd":"/w"}})"
                         "\n");
  const fs::path index = home() / ".codex/session_index.jsonl";
  const fs::path usage = home() / ".claude/ravelind-usage.json";
  const fs::path realIndex = home() / "elsewhere/index.jsonl";
  const fs::path realUsage = home() / "elsewhere/usage.json";
  testing::writeFile(realIndex, R"({"id":"abc","thread_name":"Indexed title"})"
                                "\n");
  writeClaudeUsageFile(
      realUsage,
      ClaudeUsage{claudeID, now_ - std::chrono::minutes(1), {QuotaPeriod{300, 0.5, now_ + std::chrono::hours(1)}}});

  struct Case {
    const char* name;
    void (*make)(const fs::path& at, const fs::path& real);
    bool taken;
  } cases[] = {
      {"regular file", [](const fs::path& at, const fs::path& real) { fs::copy_file(real, at); }, true},
      {"FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
      {"link to /dev/zero", [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/zero", at); }, false},
      {"link to a regular file", [](const fs::path& at, const fs::path& real) { fs::create_symlink(real, at); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(index);
    fs::remove(usage);
    c.make(index, realIndex);
    c.make(usage, realUsage);
    auto collecting = std::async(std::launch::async, [&] { return collector().collect(now_, 30, 90); });
    if (collecting.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the collection waits on a side file";
      // A reader blocked in opening a FIFO goes on (to its end) once a writer has come and gone.
      for (const fs::path& fifo : {index, usage}) {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    }
    DeviceMirror mirror = collecting.get();
    ASSERT_EQ(mirror.sessions.size(), 2u);
    bool titled = std::any_of(mirror.sessions.begin(), mirror.sessions.end(),
                              [](const AgentSession& session) { return session.title == "Indexed title"; });
    EXPECT_EQ(titled, c.taken);
    EXPECT_EQ(mirror.accounts.size(), c.taken ? 1u : 0u);
  }
}

}  // namespace
}  // namespace ravelind
