// The real executable over a home folder that holds every harness kind.
#include <gtest/gtest.h>
#include <zstd.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "ingest/sqlite_test_database.h"
#include "model/device_mirror.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::runProgram;
using testing::writeFile;

// Fills temporary home folders with the logs, indexes and databases of several harnesses, runs
// ravelind-sync over them and checks its output, exit status and the files it leaves. The
// environment passed to each run points HOME and the related folders into the temporary folder,
// which keeps the tester's own data out of the results. Runs that share a home also share its
// usage history, so the order of runs within a test matters. Most runs go through runProgram;
// those that need a shell redirection or an endless input build a shell command with commandIn
// instead.
std::string compress(const std::string& bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  // The buffer starts at the largest size the compressed data can need and is then cut to the size
  // ZSTD_compress returns. Without the cut, the file would end in zero bytes that are not part of
  // the frame.
  out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
  return out;
}

TEST(EndToEnd, EveryHarnessKindReachesTheMirrorAndTheSummary) {
  testing::TempDir dir;
  const fs::path home = dir.path();
  auto now = std::chrono::system_clock::now();
  // Negative minutes give a time ahead of now: ago(-60) is one hour in the future and serves as
  // the reset time of the usage window.
  auto ago = [&](int minutes) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(now - std::chrono::minutes(minutes));
  };
  std::int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();

  // Claude Code: a session with a sub-agent log, and the status-line usage file.
  const std::string claudeID = "11111111-2222-3333-4444-555555555555";
  // The message is inserted as raw JSON, so callers must pass a complete object. The request id
  // comes from the minutes: the lines at 10, 9 and 8 minutes get r10, r9 and r8, and two lines
  // with the same minutes would share an id.
  auto claudeLine = [&](const std::string& type, const std::string& message, int minutes) {
    return R"({"type":")" + type + R"(","sessionId":")" + claudeID +
           R"(","cwd":"/home/ada/net","version":"2.1.39","message":)" + message + R"(,"requestId":"r)" +
           std::to_string(minutes) + R"(","timestamp":")" + formatRecordDate(ago(minutes)) + "\"}\n";
  };
  writeFile(
      home / ".claude/projects/-home-ada-net" / (claudeID + ".jsonl"),
      claudeLine("user", R"({"content":"Fix the flaky test"})", 10) +
          claudeLine(
              "assistant",
              R"({"id":"m1","model":"claude-opus-4-6","content":"Done","stop_reason":"end_turn","usage":{"input_tokens":100,"output_tokens":20}})",
              9));
  // The sub-agent log lies in a folder named after the parent session, and its line carries the
  // parent's sessionId. Its 30 input tokens are expected in the parent's total.
  writeFile(
      home / ".claude/projects/-home-ada-net" / claudeID / "subagents/agent-a1.jsonl",
      claudeLine(
          "assistant",
          R"({"id":"m2","model":"claude-sonnet-4-5","content":"Sub","stop_reason":"end_turn","usage":{"input_tokens":30,"output_tokens":5}})",
          8));
  writeFile(home / ".claude/ravelind-usage.json", R"({"observedAt":")" + formatRecordDate(ago(1)) +
                                                      R"(","periods":[{"minutes":300,"remaining":0.4,"resetsAt":")" +
                                                      formatRecordDate(ago(-60)) + R"("}],"sessionID":")" + claudeID +
                                                      "\"}");

  // Codex with its thread index.
  const std::string codexID = "019e1625-789d-76c0-80ab-3724b5ddb799";
  // The date in the path and file name is fixed, while the timestamps inside follow the clock. The
  // session id stands both in the file name and in the session_meta payload.
  writeFile(
      home / ".codex/sessions/2026/12/16" / ("rollout-2026-12-16T08-00-00-" + codexID + ".jsonl"),
      R"({"timestamp":")" + formatRecordDate(ago(20)) + R"(","type":"session_meta","payload":{"id":")" + codexID +
          R"(","cli_version":"0.125.0","cwd":"/home/ada/net"}})" + "\n" + R"({"timestamp":")" +
          formatRecordDate(ago(19)) +
          R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":500,"output_tokens":50}}}})" +
          "\n");
  // This index is the only place in the Codex data here that holds a title, so the "Retry cleanup"
  // check below fails if the index is not joined to the session by id.
  writeFile(home / ".codex/session_index.jsonl", R"({"id":")" + codexID +
                                                     R"(","thread_name":"Retry cleanup"})"
                                                     "\n");

  // OpenCode and ZCode databases.
  std::int64_t ms = (nowSeconds - 600) * 1000;
  // Both databases get a session with the same id, s1, and differ in the shape of their usage
  // table, one old and one full. The two sessions stay apart in the mirror because its ids include
  // the harness kind.
  for (const auto& [path, table] :
       {std::pair{fs::path(".local/share/opencode/opencode.db"), testing::kModelUsageTableOld},
        std::pair{fs::path(".zcode/cli/db/db.sqlite"), testing::kModelUsageTableFull}}) {
    // SQLite creates a missing database file but not the folder around it, so the folder has to
    // exist first.
    fs::create_directories((home / path).parent_path());
    testing::TestDatabase db(home / path);
    db.exec(testing::kSessionTableFull + testing::kMessageAndPartTables + table);
    // The parameter ?1 is used twice, so one bound value, ten minutes ago in milliseconds, becomes
    // both the creation and the update time.
    db.run(
        "INSERT INTO session (id, directory, title, version, time_created, time_updated, tokens_input, tokens_output)"
        " VALUES ('s1', '/w', 'Database session', '1.0', ?1, ?1, 40, 4)",
        {ms});
  }

  // DeepSeek Harness: index and compressed log.
  writeFile(home / ".dsh/storages/session_projcache.json", R"({"tables":{"sessions":{"d1":{"identity":{"createdAt":)" +
                                                               std::to_string(nowSeconds - 900) +
                                                               R"(,"cwd":"/work/app"},"rows":{}}}}})");
  // The folder name is "session-" followed by the key d1 from the index above; the two must agree
  // for the log to belong to that entry. Times here are in seconds, unlike the milliseconds in the
  // databases.
  writeFile(home / ".dsh/sessions/g/session-d1/session.jsonl.zstd",
            compress(R"({"type":"user/message","time":)" + std::to_string(nowSeconds - 900) +
                     R"(,"data":{"content":"hello"}})"
                     "\n"));

  std::vector<std::string> environment = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                          "CODEX_HOME=", "CLAUDE_CONFIG_DIR="};
  // Entries 2 and 3 are replaced by position, so the order of the list above must stay as it is.
  environment[2] = "CODEX_HOME=" + (home / ".codex").string();
  environment[3] = "CLAUDE_CONFIG_DIR=" + (home / ".claude").string();
  auto collected = runProgram({"collect", (home / "mirror.json").string()}, environment);
  // A failed run stops the test here, because the checks that follow decode the mirror file this
  // run writes.
  ASSERT_EQ(collected.status, 0) << collected.err;
  EXPECT_EQ(collected.out, "Saved a local mirror to " + (home / "mirror.json").string() + "\n");
  EXPECT_EQ(collected.err, "");

  DeviceMirror mirror = decodeJson<DeviceMirror>(testing::readFile(home / "mirror.json"));
  std::vector<HarnessKind> kinds;
  for (const auto& harness : mirror.harnesses) kinds.push_back(harness.kind);
  // The vectors are compared element by element, so the order of the harnesses in the mirror is
  // checked along with their presence.
  EXPECT_EQ(kinds, (std::vector<HarnessKind>{HarnessKind::claudeCode, HarnessKind::codexCLI,
                                             HarnessKind::deepseekHarness, HarnessKind::openCode, HarnessKind::zcode}));
  std::map<std::string, AgentSession> sessions;
  for (const auto& s : mirror.sessions) sessions[s.id] = s;
  const std::string device = mirror.device.id;
  // Six session records were written: two for Claude and one each for Codex, OpenCode, ZCode and
  // DeepSeek. Five remain once the sub-agent is folded in.
  ASSERT_EQ(sessions.size(), 5u) << "the sub-agent folds into its parent";
  // 100 input tokens of the parent plus 30 of the sub-agent make 130. A session id is the device
  // id, the harness name and the harness's own id, joined by colons.
  EXPECT_EQ(sessions.at(device + ":claude:" + claudeID).tokensIn, 130);
  EXPECT_TRUE(sessions.at(device + ":claude:" + claudeID).accountID);
  EXPECT_EQ(sessions.at(device + ":codex:" + codexID).title, "Retry cleanup");
  EXPECT_TRUE(sessions.contains(device + ":openCode:s1"));
  EXPECT_TRUE(sessions.contains(device + ":zcode:s1"));
  EXPECT_TRUE(sessions.contains(device + ":deepseekHarness:d1"));
  EXPECT_TRUE(fs::exists(home / "data/Ravelind/usage-history-v1.json"));

  auto summary = runProgram({"summary"}, environment);
  ASSERT_EQ(summary.status, 0) << summary.err;
  // The expected counts come from the mirror and not from constants, because today's tokens depend
  // on the hour: just after midnight, records from ten minutes ago belong to the day before. A
  // mirror without a usage list counts as zero events.
  std::size_t usage = mirror.usage ? mirror.usage->size() : 0;
  EXPECT_EQ(summary.out, "5 sessions \u00B7 " + std::to_string(usage) + " usage events \u00B7 " +
                             std::to_string(mirror.device.tokensToday) + " tokens today \u00B7 5 connectors\n");
}

TEST(EndToEnd, CollectWithoutAPathStillRecordsUsageThenFails) {
  testing::TempDir dir;
  std::vector<std::string> environment = {
      "HOME=" + dir.path().string(), "XDG_DATA_HOME=" + (dir.path() / "data").string(),
      "CODEX_HOME=" + (dir.path() / ".codex").string(), "CLAUDE_CONFIG_DIR=" + (dir.path() / ".claude").string()};
  auto result = runProgram({"collect"}, environment);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "RavelindCollector.FleetError [3]: Usage: ravelind-sync collect /absolute/path/mirror.json\n");
  // The history file exists although the command failed, so the collection runs and is recorded
  // before the missing path is reported.
  EXPECT_TRUE(fs::exists(dir.path() / "data/Ravelind/usage-history-v1.json"));
  auto summary = runProgram({"summary"}, environment);
  EXPECT_EQ(summary.out, "0 sessions \u00B7 0 usage events \u00B7 0 tokens today \u00B7 0 connectors\n");
}

TEST(EndToEnd, ClaudeStatusStoresTheReadingAndPrintsIt) {
  testing::TempDir dir;
  std::vector<std::string> environment = {"HOME=" + dir.path().string(),
                                          "CLAUDE_CONFIG_DIR=" + (dir.path() / ".claude").string()};
  std::string input =
      R"({"session_id":"11111111-2222-3333-4444-555555555555","rate_limits":{"five_hour":{"used_percentage":57.5,"resets_at":4102444800},"seven_day":{"used_percentage":11.6,"resets_at":4102444800}}})";
  auto result = runProgram({"claude-status"}, environment, input);
  EXPECT_EQ(result.status, 0) << result.err;
  // The input gives the percentage used and the output the percentage left, rounded: 100 - 57.5 =
  // 42.5 prints as 43, and 100 - 11.6 = 88.4 prints as 88.
  EXPECT_EQ(result.out, "5h: 43% left \u00B7 7d: 88% left\n");
  EXPECT_TRUE(fs::exists(dir.path() / ".claude/ravelind-usage.json"));

  // The home still holds the reading stored by the first run, yet unreadable input prints the
  // unavailable text and not the old figures. The status stays 0, so a status line that calls this
  // command sees no failure.
  auto unreadable = runProgram({"claude-status"}, environment, "not json");
  EXPECT_EQ(unreadable.status, 0);
  EXPECT_EQ(unreadable.out, "Claude usage unavailable\n");
}

// A home of its own for one run of the executable.
std::vector<std::string> homeEnvironment(const fs::path& home) {
  return {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
          "CODEX_HOME=" + (home / ".codex").string(), "CLAUDE_CONFIG_DIR=" + (home / ".claude").string()};
}

std::string executable() {
  // RAVELIND_SYNC names another executable to test; when it is not set, the one in the build
  // folder is used. RunningProgram follows the same rule.
  const char* program = std::getenv("RAVELIND_SYNC");
  return program != nullptr ? program : std::string(RAVELIND_BINARY_DIR) + "/ravelind-sync";
}

// The shell command that runs the executable with the arguments in `home`.
std::string commandIn(const fs::path& home, const std::vector<std::string>& arguments) {
  // Each assignment and argument is quoted on its own, so a path with spaces or a line feed stays
  // one shell word. Callers can append redirections to the result.
  std::string command = "env";
  for (const std::string& assignment : homeEnvironment(home)) command += " " + testing::shellQuote(assignment);
  command += " " + testing::shellQuote(executable());
  for (const std::string& argument : arguments) command += " " + testing::shellQuote(argument);
  return command;
}

// Claude Code pipes the status line into the command: an input that never ends is read only as far
// as the size limit, then refused like any input over it.
TEST(EndToEnd, ClaudeStatusReadsAnEndlessInputNoFurtherThanItsLimit) {
  testing::TempDir dir;
  // popen in write mode connects only the command's standard input, so its output and errors go to
  // files that are read after it ends.
  std::string command = commandIn(dir.path(), {"claude-status"}) + " >" +
                        testing::shellQuote((dir.path() / "out").string()) + " 2>" +
                        testing::shellQuote((dir.path() / "err").string());
  auto previous = std::signal(SIGPIPE, SIG_IGN);  // the command stops reading: our write then fails
  FILE* pipe = ::popen(command.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  // Blanks: as JSON they are only ever the space around a document, never a reading.
  const std::string chunk(65'536, ' ');
  // At most 64 MiB are offered, which ends the loop even if the command keeps reading. That is far
  // above the accepted bound of 1,048,577 + 4 * 65,536 = 1,310,721 bytes, so such a command fails
  // the check below.
  constexpr std::size_t kOffered = 64u << 20;
  std::size_t taken = 0;
  while (taken < kOffered) {
    // Writing to the descriptor directly avoids the buffer of the FILE, so the sum holds only
    // bytes the pipe has accepted. A write may take part of a chunk, hence the sum of the returned
    // sizes.
    ssize_t written = ::write(::fileno(pipe), chunk.data(), chunk.size());
    if (written <= 0) break;
    taken += static_cast<std::size_t>(written);
  }
  int raw = ::pclose(pipe);
  // The signal setting belongs to the whole test process, so the former one is put back before any
  // assertion can leave the function.
  std::signal(SIGPIPE, previous);

  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  EXPECT_EQ(testing::readFile(dir.path() / "out"), "Claude usage unavailable\n");
  EXPECT_EQ(testing::readFile(dir.path() / "err"), "");
  // The limit and one byte more, plus what the pipe and the write under way held when it stopped.
  EXPECT_LT(taken, 1'048'577u + 4 * chunk.size());
  EXPECT_FALSE(fs::exists(dir.path() / ".claude/ravelind-usage.json"));
}

// Output that cannot be written is a failure; the error line stays one line whatever the
// description quotes; a failed `collect` leaves no folder behind.
TEST(EndToEnd, OutputFailuresFailTheCommandOnOneErrorLine) {
  testing::TempDir dir;
  const fs::path home = dir.path();

  // Each write to /dev/full fails with error 28, no space left. The summary itself succeeds here,
  // so the status of 1 comes from the output alone.
  int raw = std::system(
      (commandIn(home, {"summary"}) + " >/dev/full 2>" + testing::shellQuote((home / "err").string())).c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_EQ(testing::readFile(home / "err"), "system [28]: Writing standard output: No space left on device\n");

  // The first target is a file in a folder that does not exist, the second names only that folder.
  // Both must end with error 2, no such file or directory, without the folder being created on the
  // way.
  for (const std::string target : {"new-folder/mirror.json", "new-folder/"}) {
    SCOPED_TRACE(target);
    auto result = runProgram({"collect", (home / target).string()}, homeEnvironment(home));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("system [2]: ")) << result.err;
    EXPECT_FALSE(fs::exists(home / "new-folder"));
  }

  // A file where the target's folder should be, its name with a line feed and a terminal escape.
  testing::writeFile(home / "line\nbreak\x1b[31m", "");
  auto result = runProgram({"collect", (home / "line\nbreak\x1b[31m/mirror.json").string()}, homeEnvironment(home));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_TRUE(result.err.ends_with("\n"));
  EXPECT_NE(result.err.find("/line\\nbreak\\u001b[31m/mirror.json"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace ravelind

namespace ravelind {
namespace {

// A damaged usage history: the summary line stays the only output, one line on standard error
// says where the damaged file went; a sound history is not mentioned.
TEST(EndToEnd, ADamagedHistoryIsSavedAndToldOnStandardError) {
  testing::TempDir dir;
  const fs::path history = dir.path() / "data/Ravelind/usage-history-v1.json";
  std::vector<std::string> environment = {
      "HOME=" + dir.path().string(), "XDG_DATA_HOME=" + (dir.path() / "data").string(),
      "CODEX_HOME=" + (dir.path() / ".codex").string(), "CLAUDE_CONFIG_DIR=" + (dir.path() / ".claude").string()};
  // The array breaks off inside its first object, which gives the counts in the message: one
  // record found, none kept.
  writeFile(history, "[{\"broken\":");
  testing::ProgramResult result = runProgram({"summary"}, environment);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
  // Only the start of the line is compared, so the ending of the saved file's name is left open.
  EXPECT_TRUE(
      result.err.starts_with("The usage history was damaged: kept 0 of its 1 records; the damaged file was saved as " +
                             history.string() + ".damaged-"))
      << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  // The damaged file is replaced by a valid empty list, which is why the second run below has
  // nothing to report.
  EXPECT_EQ(testing::readFile(history), "[]");

  result = runProgram({"summary"}, environment);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "") << "a sound history is not mentioned";
}

// What a collection passed over is said on standard error, one line per cause, and the output a
// script reads is the same as without it.
TEST(EndToEnd, WhatCouldNotBeReadIsToldOnceEachOnStandardError) {
  testing::TempDir dir;
  const fs::path home = dir.path();
  std::vector<std::string> environment = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                          "CODEX_HOME=" + (home / ".codex").string(),
                                          "CLAUDE_CONFIG_DIR=" + (home / ".claude").string()};
  // Opening a folder as a file fails on reading for every user, including root, for whom removed
  // permissions would have no effect.
  fs::create_directories(home / ".codex/session_index.jsonl");  // a folder where the index goes
  fs::create_directories(home / ".codex/auth.json");
  // The file exists and has some length, but it does not begin with the SQLite header, so it
  // cannot be read as a database.
  writeFile(home / ".local/share/opencode/opencode.db", std::string(4096, 'x'));
  testing::ProgramResult result = runProgram({"summary"}, environment);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "0 sessions \u00B7 0 usage events \u00B7 0 tokens today \u00B7 1 connectors\n");
  std::vector<std::string> lines;
  // Cuts the text at each line feed. For "a\nb\n" the pairs of at and end are 0 and 1, then 2 and
  // 3; the search from 4 finds nothing and ends the loop. Text after the last line feed would be
  // left out.
  for (std::size_t at = 0, end; (end = result.err.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(result.err.substr(at, end - at));
  }
  // The checks below index three lines, so a different count must stop the test first. Their order
  // is fixed as well: login, thread titles, database.
  ASSERT_EQ(lines.size(), 3u) << result.err;
  EXPECT_TRUE(lines[0].starts_with("Could not read the Codex login: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Could not read the Codex thread titles: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("Could not read " + (home / ".local/share/opencode/opencode.db").string() + ": "))
      << lines[2];
}

}  // namespace
}  // namespace ravelind
