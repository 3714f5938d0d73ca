/*
 * Checks how Claude Code logs turn into sessions, usage samples and timeline entries. Two tests
 * read whole fixture logs, one of a session and one of its sub-agent, and compare ids, times and
 * token sums. The others feed hand-made lines to a parser and call finalize with a chosen time,
 * which makes the time-dependent status repeatable. A parser can be finalized, given more lines
 * and finalized again, and the status test relies on this to follow one session from running to
 * completed.
 */
#include <gtest/gtest.h>

#include "ingest/ingest_test_support.h"

namespace ravelind {
namespace {

using testing::fixture;
using testing::parserFor;
using testing::readLog;
using testing::utc;

// The id serves as the log's file name, as the folder holding the sub-agent's log and as part of
// the expected ids, so it has to match the fixture tree.
const std::string kSession = "11111111-2222-3333-4444-555555555555";
const std::string kLog = "claude-code/" + kSession + ".jsonl";

TEST(ClaudeLog, RealisticSessionBecomesOneSessionWithMergedUsage) {
  auto parsed = readLog(HarnessKind::claudeCode, fixture(kLog));
  ASSERT_TRUE(parsed);
  const AgentSession& s = parsed->session;
  EXPECT_EQ(s.id, "DEV:claude:" + kSession);
  // The title is the prompt with its runs of white space folded into single blanks; the timeline
  // entry below keeps the same prompt with its line breaks and blanks as written.
  EXPECT_EQ(s.title, "Fix the flaky test in net_test.cpp");
  EXPECT_EQ(s.harnessVersion, "2.1.39");
  EXPECT_EQ(s.project, "/home/ada/net");
  EXPECT_EQ(s.branch, "main");
  EXPECT_EQ(s.model, "claude-opus-4-6");
  EXPECT_EQ(s.status, SessionStatus::completed);
  EXPECT_EQ(s.endedAt, utc(2026, 2, 12, 16, 2, 31));
  EXPECT_EQ(s.startedAt, utc(2026, 2, 12, 16, 2, 21));  // the snapshot's nested timestamp does not count
  // Last activity may lie after the end of the session: here it is half a second later than
  // endedAt.
  EXPECT_EQ(s.lastActivityAt, utc(2026, 2, 12, 16, 2, 31, 500));
  // The context is the size of a single request, not a running total: 3003 here, while the input
  // tokens of the session add up to 8027.
  EXPECT_EQ(s.contextTokens, 3003);
  EXPECT_FALSE(parsed->parentID);

  // Three lines of msg_01A: one sample, largest figures, time of the first line.
  ASSERT_EQ(parsed->usage.size(), 3u);
  const UsageSample& first = parsed->usage[0];
  EXPECT_EQ(first.id, "DEV:claude:" + kSession + ":message:msg_01A:req_01A");
  EXPECT_EQ(first.timestamp, utc(2026, 2, 12, 16, 2, 25));
  // Input tokens include those read from the cache, so the 2000 cache reads below are a part of
  // this figure and must not be added to it again.
  EXPECT_EQ(first.tokensIn, 2510);
  EXPECT_EQ(first.tokensOut, 120);
  EXPECT_EQ(first.cacheRead, 2000);
  EXPECT_EQ(first.cacheWrite, 500);
  EXPECT_EQ(first.cacheWriteHour, 500);  // the one-hour part never exceeds the cache writes
  EXPECT_EQ(first.fast, false);
  EXPECT_EQ(parsed->usage[2].fast, true);
  // The session's totals are the sums over the three merged samples: 8027 in and 190 out. Counting
  // the repeated lines of msg_01A separately would inflate them.
  EXPECT_EQ(s.tokensIn, 2510 + 2514 + 3003);
  EXPECT_EQ(s.tokensOut, 120 + 30 + 40);

  // The same reply text under two message ids shows twice; tool results and meta lines not at all.
  std::vector<std::pair<TimelineEventKind, std::string>> timeline;
  for (const auto& e : parsed->timeline) timeline.emplace_back(e.kind, e.body.value_or(""));
  EXPECT_EQ(timeline, (std::vector<std::pair<TimelineEventKind, std::string>>{
                          {TimelineEventKind::userPrompt, "Fix the\n\nflaky   test in net_test.cpp"},
                          {TimelineEventKind::modelResponse, "Looking at the test."},
                          {TimelineEventKind::modelResponse, "Looking at the test."},
                          {TimelineEventKind::modelResponse, "Fixed: the retry no longer sleeps."}}));
  EXPECT_EQ(parsed->timeline[0].id, "DEV:claude:" + kSession + ":event:3:0");
  EXPECT_EQ(parsed->timeline[0].caption, "userPrompt");
  EXPECT_EQ(parsed->timeline[0].statusTone, StatusTone::info);
}

// The sub-agent is named after its file, and the session id of the folder becomes its parent link.
// Its usage ids start with its own id too, which keeps them apart from the parent's samples.
TEST(ClaudeLog, SubAgentKeepsItsFileNameAndLinksToItsParent) {
  auto parsed = readLog(HarnessKind::claudeCode, fixture("claude-code/" + kSession + "/subagents/agent-a2898e3.jsonl"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->session.id, "DEV:claude:agent-a2898e3");
  EXPECT_EQ(parsed->parentID, "DEV:claude:" + kSession);
  EXPECT_EQ(parsed->usage.at(0).id, "DEV:claude:agent-a2898e3:message:msg_02A:req_02A");
}

// Builds an assistant line. `extra` is spliced in before the message, so unless it is empty it
// must end with a comma. `usage` and `content` are raw JSON, and the default empty content leaves
// the reply without text.
std::string assistant(const std::string& id, const std::string& extra, int second, const std::string& usage,
                      const std::string& content = "[]") {
  return R"({"type":"assistant","sessionId":"S",)" + extra + R"("message":{"id":")" + id +
         R"(","model":"m","content":)" + content + R"(,"usage":)" + usage + R"(},"timestamp":"2026-02-12T16:02:)" +
         (second < 10 ? "0" : "") + std::to_string(second) + R"(Z"})";
}

TEST(ClaudeLog, UsageKeysAndFigures) {
  {
    // A sample is identified by message id and request id together. Equal pairs merge, as in the
    // fixture, but here r1 and r2 keep the same message apart.
    auto p = parserFor(HarnessKind::claudeCode, "S",
                       {assistant("m1", R"("requestId":"r1",)", 1, R"({"output_tokens":5})"),
                        assistant("m1", R"("requestId":"r2",)", 2, R"({"output_tokens":7})")});
    EXPECT_EQ(p.finalize({}, {})->usage.size(), 2u) << "two request ids, two samples";
  }
  {
    auto p = parserFor(HarnessKind::claudeCode, "S",
                       {assistant("m1", "", 1, R"({"input_tokens":50})"),
                        assistant("m2", "", 2, R"({"input_tokens":0,"output_tokens":0})")});
    // The second reply moves the context from 50 to 0 although it stores no sample. The first has
    // no request id, so its sample id simply ends after the message id.
    auto parsed = p.finalize({}, {});
    EXPECT_EQ(parsed->usage.size(), 1u) << "all-zero figures store nothing";
    EXPECT_EQ(parsed->session.contextTokens, 0) << "but set the context";
    EXPECT_EQ(parsed->usage[0].id, "DEV:claude:S:message:m1");
  }
  {
    auto p =
        parserFor(HarnessKind::claudeCode, "S",
                  {assistant("m1", "", 1, R"({"input_tokens":-4,"output_tokens":"9","cache_read_input_tokens":true})"),
                   assistant("m2", "", 2, R"({"input_tokens":5e15,"output_tokens":2.9})")});
    auto usage = p.finalize({}, {})->usage;
    // The first reply is stored because its cache read of `true` counts as 1, which is enough to
    // make its figures not all zero.
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[0].tokensIn, 1);  // -4 -> 0, true -> 1, "9" -> 0
    EXPECT_EQ(usage[0].tokensOut, 0);
    // The figure 5e15 is cut to the upper limit of 10^12, and the 2.9 output tokens lose their
    // fraction instead of being rounded up to 3.
    EXPECT_EQ(usage[1].tokensIn, 1'000'000'000'000);
    EXPECT_EQ(usage[1].tokensOut, 2);
  }
}

TEST(ClaudeLog, StatusTitleAndResponses) {
  std::string prompt =
      R"({"type":"user","sessionId":"S","message":{"content":"go"},"timestamp":"2026-02-12T16:02:00Z"})";
  // A meta line gives neither title nor timeline entry, but its time still counts: at 16:01:00 it
  // sets the start of the session, a minute before the prompt.
  std::string meta =
      R"({"type":"user","isMeta":true,"sessionId":"S","message":{"content":"meta text"},"timestamp":"2026-02-12T16:01:00Z"})";
  std::string toolCall = assistant("m1", "", 1, "{}", R"([{"type":"text","text":"Working"}])");
  // Same message id and same text as the line before, so it adds no second entry. Neither line has
  // a stop reason, which leaves the turn open.
  std::string repeat = assistant("m1", "", 2, "{}", R"([{"type":"text","text":"Working"}])");
  std::string apiError =
      R"({"type":"assistant","isApiErrorMessage":true,"sessionId":"S","message":{"content":[{"type":"text","text":"API Error: 529"}]},"timestamp":"2026-02-12T16:02:03Z"})";
  std::string endTurn =
      R"({"type":"assistant","sessionId":"S","message":{"stop_reason":"end_turn","content":"Done"},"timestamp":"2026-02-12T16:02:04Z"})";

  auto p = parserFor(HarnessKind::claudeCode, "S", {meta, prompt, toolCall, repeat});
  // The last line is at 16:02:02. A silence of exactly 90 seconds still counts as running, and the
  // next check shows that 91 seconds make the session idle.
  auto parsed = p.finalize(utc(2026, 2, 12, 16, 2, 2) + std::chrono::seconds(90), {});
  EXPECT_EQ(parsed->session.title, "go");
  EXPECT_EQ(parsed->session.status, SessionStatus::running);
  EXPECT_EQ(p.finalize(utc(2026, 2, 12, 16, 2, 2) + std::chrono::seconds(91), {})->session.status, SessionStatus::idle);

  p.handleLine(apiError);
  parsed = p.finalize(utc(2026, 2, 12, 16, 2, 3) + std::chrono::seconds(90), {});
  EXPECT_EQ(parsed->session.status, SessionStatus::failed);  // the failure is the last word
  ASSERT_EQ(parsed->timeline.size(), 3u);                    // meta prompt skipped, repeated reply shown once
  EXPECT_EQ(parsed->timeline[2].kind, TimelineEventKind::error);
  EXPECT_EQ(parsed->timeline[2].statusTone, StatusTone::critical);

  p.handleLine(endTurn);
  // Years of silence do not turn a completed session idle, and its end is the time of the closing
  // line, not the time given to finalize.
  parsed = p.finalize(utc(2031, 1, 1, 0, 0, 0), {});
  EXPECT_EQ(parsed->session.status, SessionStatus::completed);
  EXPECT_EQ(parsed->session.endedAt, utc(2026, 2, 12, 16, 2, 4));
  EXPECT_EQ(parsed->session.startedAt, utc(2026, 2, 12, 16, 1, 0));  // out-of-order lines: earliest
}

// The "S" handed to the parser does not stand in for a sessionId in the log: without one in the
// lines, finalize returns nothing.
TEST(ClaudeLog, NoSessionWithoutASessionId) {
  auto p = parserFor(HarnessKind::claudeCode, "S",
                     {R"({"type":"user","message":{"content":"hi"},"timestamp":"2026-02-12T16:02:00Z"})"});
  EXPECT_FALSE(p.finalize({}, {}));
  EXPECT_EQ(p.finalize({}, {}).has_value(), false);
}

TEST(ClaudeLog, LongLinePrefilterLooksForUserOrAssistantAnywhere) {
  // The 2000 filler characters make the line long and put its type far behind the start. `sep` is
  // the white space between the colon and the type, which is valid JSON in any amount but matters
  // to a filter that compares raw text.
  auto padded = [](const std::string& type, const std::string& sep) {
    std::string line = R"({"sessionId":"S","pad":")" + std::string(2000, 'x') + R"(","type":)" + sep + "\"" + type +
                       R"(","message":{"content":"text"},"timestamp":"2026-02-12T16:02:00Z"})";
    return line;
  };
  struct Case {
    std::string line;
    bool parsed;
  } cases[] = {
      {padded("user", ""), true},     {padded("user", " "), true},   {padded("assistant", " "), true},
      {padded("summary", ""), false}, {padded("user", "  "), false},  // two blanks do not match
  };
  for (const auto& c : cases) {
    auto p = parserFor(HarnessKind::claudeCode, "S", {c.line});
    // The message starts at character 2000 to drop nearly all of the filler and show the type that
    // decided the case.
    EXPECT_EQ(p.valid(), c.parsed) << c.line.substr(2000);
  }
}

}  // namespace
}  // namespace ravelind
