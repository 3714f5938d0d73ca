// A cursor whose parser released its timeline bodies reads them again from the log, and gets
// exactly the timeline a parser that kept them has: for every kind of entry of both harnesses,
// lines assembled across read chunks, and entries added by a later read.
#include <gtest/gtest.h>

#include <fstream>

#include "ingest/harness_log_cursor.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

Date base() { return Date(std::chrono::sys_days(std::chrono::year(2026) / 5 / 11)); }
std::string at(int second) { return formatRecordDate(base() + std::chrono::seconds(second)); }

std::string claudeLines(int from) {
  std::string out;
  for (int i = from; i < from + 40; ++i) {
    out += R"({"type":"user","sessionId":"S","message":{"content":"prompt )" + std::to_string(i) +
           R"("},"timestamp":")" + at(i * 10) + "\"}\n";
    // Large replies, so that lines cross the 256 KiB read chunks; API errors too.
    out += R"({"type":"assistant","sessionId":"S","isApiErrorMessage":)" + std::string(i % 7 == 0 ? "true" : "false") +
           R"(,"message":{"id":"m)" + std::to_string(i) + R"(","content":[{"type":"text","text":")" +
           std::string(static_cast<std::size_t>(1000 + i * 997 % 30'000), static_cast<char>('a' + i % 26)) +
           R"("},{"type":"text","text":"second block"}],"stop_reason":"end_turn"},"timestamp":")" + at(i * 10 + 5) +
           "\"}\n";
    out += R"({"type":"progress","data":")" + std::string(3000, 'p') +
           R"("})"
           "\n";
  }
  return out;
}

std::string codexLines(int from) {
  std::string out;
  if (from == 0) {
    out += R"({"timestamp":")" + at(0) +
           R"(","type":"session_meta","payload":{"id":"X"}})"
           "\n";
  }
  for (int i = from; i < from + 30; ++i) {
    std::string text = "reply " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 311 % 20'000), 'r');
    out += R"({"timestamp":")" + at(i * 10) +
           R"(","type":"event_msg","payload":{"type":"user_message","message":"ask )" + std::to_string(i) + "\"}}\n";
    // The same reply through both record families is one entry; the question reply is rebuilt.
    out += R"({"timestamp":")" + at(i * 10 + 1) +
           R"(","type":"event_msg","payload":{"type":"agent_message","message":")" + text + "\"}}\n";
    out +=
        R"({"timestamp":")" + at(i * 10 + 2) +
        R"(","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
        text + "\"}]}}\n";
    out +=
        R"({"timestamp":")" + at(i * 10 + 3) +
        R"(","type":"event_msg","payload":{"type":"user_message","message":"<send_user_message_question_reply>[{\"question\":\"Q)" +
        std::to_string(i) +
        R"(\",\"answer\":\"yes\"}]</send_user_message_question_reply>"}})"
        "\n";
    if (i % 5 == 0)
      out += R"({"timestamp":")" + at(i * 10 + 4) +
             R"(","type":"event_msg","payload":{"type":"error","message":"boom"}})"
             "\n";
    if (i % 6 == 0)
      out += R"({"timestamp":")" + at(i * 10 + 5) +
             R"(","type":"event_msg","payload":{"type":"error"}})"
             "\n";
  }
  return out;
}

void expectBodiesReadBack(HarnessKind kind, const std::string& name, std::string (*lines)(int)) {
  TempDir dir;
  fs::path file = dir.path() / (name + ".jsonl");
  writeFile(file, lines(0));
  HarnessLogCursor keeping(kind, "D", name, base());
  HarnessLogCursor releasing(kind, "D", name, base());
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      std::ofstream(file, std::ios::app | std::ios::binary) << lines(100);
    }
    auto kept = keeping.advance(file, base(), std::nullopt, {});
    releasing.read(file, std::nullopt);
    releasing.releaseBodies();
    ASSERT_TRUE(kept);
    ASSERT_GT(kept->timeline.size(), 40u);
    std::vector<TimelineEvent> read = releasing.newestTimelineEvents(kept->timeline.size(), file);
    EXPECT_EQ(read, kept->timeline) << name << " round " << round;
    // A later entry's body taken from what was built before gives the same.
    std::vector<TimelineEvent> again = releasing.newestTimelineEvents(10, file, read);
    EXPECT_EQ(again, std::vector<TimelineEvent>(kept->timeline.end() - 10, kept->timeline.end()));
  }
  // A log gone since it was read leaves the released bodies absent instead of failing.
  fs::remove(file);
  std::vector<TimelineEvent> gone = releasing.newestTimelineEvents(3, file);
  ASSERT_EQ(gone.size(), 3u);
  EXPECT_FALSE(gone[0].body);
  // Only a Codex parser keeps its newest body: its handler compares the next reply with it.
  EXPECT_EQ(gone[2].body.has_value(), kind == HarnessKind::codexCLI);
}

TEST(ReleasedBodies, ClaudeTimelineIsReadBackExactly) {
  expectBodiesReadBack(HarnessKind::claudeCode, "S", claudeLines);
}

TEST(ReleasedBodies, CodexTimelineIsReadBackExactly) {
  expectBodiesReadBack(HarnessKind::codexCLI, "rollout-2026-05-11T10-00-00-X", codexLines);
}

}  // namespace
}  // namespace ravelind
