// Codex session titles in a collection: the thread index file over the thread database.
#include <gtest/gtest.h>

#include <map>

#include "collect/harness_home_test.h"
#include "collect/local_harness_collector.h"
#include "ingest/sqlite_test_database.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;

// Each test lays out Codex rollout logs plus a thread database, an index file or both, then
// compares the complete map of session ids to titles after one collection. Every log holds a
// header and a single user message, so a session that neither source names falls back to its
// prompt. Dates hang on the fixed `now_`, not on the real clock.
class CodexTitlesTest : public testing::HarnessHomeTest {
 protected:
  const Date now_ = Date(std::chrono::sys_days(std::chrono::year(2026) / 3 / 10) + std::chrono::hours(12));

  // `id` and `prompt` are pasted into the JSON unescaped, so they must hold no quotes or
  // backslashes.
  void writeRollout(const std::string& id, const std::string& prompt) const {
    fs::path file = home() / ".codex/sessions/2026/03/10" / ("rollout-2026-03-10T11-00-00-" + id + ".jsonl");
    std::string stamp = formatRecordDate(now_ - std::chrono::minutes(5));
    testing::writeFile(file, R"({"timestamp":")" + stamp + R"(","type":"session_meta","payload":{"id":")" + id +
                                 R"(","cwd":"/w"}})"
                                 "\n"
                                 R"({"timestamp":")" +
                                 stamp + R"(","type":"event_msg","payload":{"type":"user_message","message":")" +
                                 prompt +
                                 R"("}})"
                                 "\n");
    fs::last_write_time(file, std::chrono::file_clock::from_sys(now_ - std::chrono::minutes(5)));
  }
  void writeIndex(const std::string& bytes) const { testing::writeFile(home() / ".codex/session_index.jsonl", bytes); }
  // Builds a new collector on each call, so no titles carry over from an earlier one. The map
  // makes the comparison independent of session order, while a missing or extra session still
  // fails it.
  std::map<std::string, std::string> titles() const {
    DeviceMirror mirror = LocalHarnessCollector([] { return std::string("DEV"); }, home()).collect(now_, 30, 90);
    std::map<std::string, std::string> byID;
    for (const AgentSession& s : mirror.sessions) byID[s.id] = s.title;
    return byID;
  }
};

TEST_F(CodexTitlesTest, IndexWinsOverTheDatabaseWhichNamesRenamedThreads) {
  for (const char* id : {"a", "b", "c", "d"}) writeRollout(id, std::string("prompt ") + id);
  {
    // The inner block ends the writer's lifetime before the collection looks at the database.
    testing::TestDatabase writer(home() / ".codex/state_5.sqlite");
    // Thread a has a title equal to its first message but also a name, b has a NULL name, c has
    // both, and d has no row at all.
    writer.exec(
        "CREATE TABLE threads (id TEXT PRIMARY KEY, title TEXT, name TEXT, first_user_message TEXT, updated_at INTEGER,"
        " archived INTEGER);"
        "INSERT INTO threads VALUES ('a', 'prompt a', 'Renamed a', 'prompt a', 1, 0),"
        " ('b', 'Generated b', NULL, 'prompt b', 1, 0), ('c', 'Generated c', 'Renamed c', 'prompt c', 1, 0);");
  }
  writeIndex(R"({"id":"c","thread_name":"Indexed c"})"
             "\n");
  // One case per step of the choice: a takes the database name, b its title for lack of a name, c
  // the index entry over 'Renamed c', and d its own prompt.
  std::map<std::string, std::string> expected{{"DEV:codex:a", "Renamed a"},
                                              {"DEV:codex:b", "Generated b"},
                                              {"DEV:codex:c", "Indexed c"},
                                              {"DEV:codex:d", "prompt d"}};
  EXPECT_EQ(titles(), expected);
}

// Either source failing leaves the other's titles, and neither fails the collection.
TEST_F(CodexTitlesTest, DamagedDatabaseLeavesTheIndexTitles) {
  writeRollout("a", "prompt a");
  writeRollout("b", "prompt b");
  // A file of 4096 'x' bytes lacks the SQLite header, so it exists under the expected name but
  // cannot be read as a database.
  testing::writeFile(home() / ".codex/state_5.sqlite", std::string(4096, 'x'));
  writeIndex(R"({"id":"a","thread_name":"Indexed a"})"
             "\n");
  // Session b is in no index line, so it shows the prompt fallback still works beside the damaged
  // file.
  EXPECT_EQ(titles(), (std::map<std::string, std::string>{{"DEV:codex:a", "Indexed a"}, {"DEV:codex:b", "prompt b"}}));
}

}  // namespace
}  // namespace ravelind
