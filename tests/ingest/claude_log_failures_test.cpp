// API failures and task notifications in Claude Code logs: what they add to a session, and the
// neighbouring shapes that must stay as they were.
#include <gtest/gtest.h>

#include "ingest/ingest_test_support.h"

namespace ravelind {
namespace {

using testing::fixture;
using testing::parserFor;
using testing::readLog;
using testing::utc;

const std::string kSession = "33333333-4444-5555-6666-777777777777";

// A session whose turn ends on a rate-limit reply, with two retried requests before it, a long
// system note the reader skips and two task notifications (one of them long).
TEST(ClaudeLogFailures, SessionEndingOnAnApiErrorIsFailedWithItsErrors) {
  // The whole fixture is read here instead of hand-made lines, so prompts, retries, notifications
  // and the final failure are checked as they act together in one log.
  auto parsed = readLog(HarnessKind::claudeCode, fixture("claude-code/" + kSession + ".jsonl"));
  ASSERT_TRUE(parsed);
  const AgentSession& s = parsed->session;
  EXPECT_EQ(s.title, "Rename the cache module");
  EXPECT_EQ(s.model, "claude-opus-4-6");
  EXPECT_EQ(s.status, SessionStatus::failed);
  // The session has ended even though its last turn failed: a failed session carries an end time
  // just as a completed one does.
  EXPECT_EQ(s.endedAt, utc(2026, 2, 12, 17, 0, 9));
  // Two retried requests and the closing rate-limit reply make three, the same three errors the
  // timeline below lists.
  EXPECT_EQ(s.errorCount, 3);
  EXPECT_EQ(s.contextTokens, 1010);  // the synthetic reply's zero figures are no context report
  // One sample for the one real reply. The synthetic reply's zero figures store no sample, and its
  // model name must not turn up in the usage.
  ASSERT_EQ(parsed->usage.size(), 1u);
  EXPECT_EQ(parsed->usage[0].model, "claude-opus-4-6");

  // The list is the complete timeline in log order. The system note and both task notifications
  // are missing from it on purpose, so an entry made from either would break the size check.
  struct Expected {
    TimelineEventKind kind;
    std::string body;
  } expected[] = {
      {TimelineEventKind::userPrompt, "Rename the cache module"},
      {TimelineEventKind::modelResponse, "Renaming it now."},
      {TimelineEventKind::error, "Overloaded"},
      {TimelineEventKind::error, "Overloaded again"},  // a long line: found by the long-line filter
      {TimelineEventKind::error, "API Error: Request rejected (429) · rate limited"},
  };
  // This has to be an ASSERT: the loop indexes the timeline by the expected positions and would
  // read past the end of a shorter one.
  ASSERT_EQ(parsed->timeline.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(parsed->timeline[i].kind, expected[i].kind) << i;
    EXPECT_EQ(parsed->timeline[i].body, expected[i].body) << i;
  }
}

// Builds one log line of session "S". The text in `fields` is spliced in between two commas, so it
// must be one or more JSON members without outer braces or a trailing comma. The second is padded
// to two digits, 3 becoming "03", and has to stay below 60 for the timestamp to be a valid time.
std::string line(const std::string& type, const std::string& fields, int second) {
  return R"({"type":")" + type + R"(","sessionId":"S",)" + fields + R"(,"timestamp":"2026-02-12T16:02:)" +
         (second < 10 ? "0" : "") + std::to_string(second) + R"(Z"})";
}
const std::string kPrompt = line("user", R"("message":{"content":"go"})", 0);
// The 40 input tokens are the figure that the context column of the cases expects, and "end_turn"
// is what closes the turn and makes the session completed.
const std::string kReply = line(
    "assistant",
    R"("message":{"id":"m1","model":"claude-opus-4-6","stop_reason":"end_turn","content":"ok","usage":{"input_tokens":40,"output_tokens":2}})",
    1);
// The flag isApiErrorMessage marks this reply as a failure. It also carries a model name, a stop
// reason and zero usage like a real reply, and none of these may replace what the real reply gave:
// the model stays "claude-opus-4-6" and the context stays 40. Its id differs from the one in
// kReply, so the two are separate messages.
const std::string kSynthetic = line(
    "assistant",
    R"("isApiErrorMessage":true,"message":{"id":"m2","model":"<synthetic>","stop_reason":"stop_sequence","content":[{"type":"text","text":"Invalid API key · Please run /login"}],"usage":{"input_tokens":0,"output_tokens":0}})",
    2);

// Two kinds of failure are told apart. A failed reply ends the turn and fails the session, while
// an api_error system line adds to the error count but leaves the session running. They also
// differ when the text is missing: the reply then counts without a timeline entry, the system line
// counts and still gets one. With no real reply the model is "unknown", and with no prompt the
// title falls back to "Agent session".
TEST(ClaudeLogFailures, CasesAroundTheNewShapes) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    SessionStatus status;
    std::int64_t errors;
    std::string model;
    std::string title;
    std::vector<TimelineEventKind> kinds;
    std::int64_t context;
  } cases[] = {
      {"a reply that is not a failure (unchanged)",
       {kPrompt, kReply},
       SessionStatus::completed,
       0,
       "claude-opus-4-6",
       "go",
       {TimelineEventKind::userPrompt, TimelineEventKind::modelResponse},
       40},
      {"a synthetic reply keeps the real model and context",
       {kPrompt, kReply, kSynthetic},
       SessionStatus::failed,
       1,
       "claude-opus-4-6",
       "go",
       {TimelineEventKind::userPrompt, TimelineEventKind::modelResponse, TimelineEventKind::error},
       40},
      {"a synthetic reply without any real one leaves the model unknown",
       {kPrompt, kSynthetic},
       SessionStatus::failed,
       1,
       "unknown",
       "go",
       {TimelineEventKind::userPrompt, TimelineEventKind::error},
       0},
      {"the same synthetic reply written twice counts once",
       {kPrompt, kSynthetic, kSynthetic},
       SessionStatus::failed,
       1,
       "unknown",
       "go",
       {TimelineEventKind::userPrompt, TimelineEventKind::error},
       0},
      {"a prompt after the failure makes the session run again",
       {kPrompt, kSynthetic, line("user", R"("message":{"content":"again"})", 3)},
       SessionStatus::running,
       1,
       "unknown",
       "go",
       {TimelineEventKind::userPrompt, TimelineEventKind::error, TimelineEventKind::userPrompt},
       0},
      {"a synthetic reply without text still counts",
       {kPrompt, line("assistant", R"("isApiErrorMessage":true,"message":{"model":"<synthetic>","content":[]})", 2)},
       SessionStatus::failed,
       1,
       "unknown",
       "go",
       {TimelineEventKind::userPrompt},
       0},
      {"an api_error system line without a message is still one error",
       {kPrompt, line("system", R"("subtype":"api_error","level":"error","error":{"status":500})", 2)},
       SessionStatus::running,
       1,
       "unknown",
       "go",
       {TimelineEventKind::userPrompt, TimelineEventKind::error},
       0},
      {"other system lines add nothing (unchanged)",
       {kPrompt, line("system", R"("subtype":"compact_boundary","level":"info","error":{"message":"no"})", 2),
        line("system", R"("subtype":"informational","level":"error","content":"no")", 3)},
       SessionStatus::running,
       0,
       "unknown",
       "go",
       {TimelineEventKind::userPrompt},
       0},
      {"a task notification is neither prompt nor title",
       {line("user", R"("message":{"content":"<task-notification><task-id>t1</task-id></task-notification>"})", 0),
        kReply},
       SessionStatus::completed,
       0,
       "claude-opus-4-6",
       "Agent session",
       {TimelineEventKind::modelResponse},
       40},
      {"a prompt that only mentions a notification is a prompt (unchanged)",
       {line("user", R"("message":{"content":"why is <task-notification> here"})", 0)},
       SessionStatus::running,
       0,
       "unknown",
       "why is <task-notification> here",
       {TimelineEventKind::userPrompt},
       0},
  };
  // Each case gets a parser of its own, so nothing carries over between rows. A failed ASSERT_TRUE
  // leaves the whole test, and the rows after it are then not run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is set to 16:02:30, at most 30 seconds after the last line of a case. That is
    // recent enough for an open turn to count as running; a much later time would make those rows
    // idle.
    auto parsed = parserFor(HarnessKind::claudeCode, "S", c.lines).finalize(utc(2026, 2, 12, 16, 2, 30), {});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->session.status, c.status);
    EXPECT_EQ(parsed->session.errorCount, c.errors);
    EXPECT_EQ(parsed->session.model, c.model);
    EXPECT_EQ(parsed->session.title, c.title);
    EXPECT_EQ(parsed->session.contextTokens, c.context);
    // Comparing the kinds as one list checks number and order together, so an additional entry
    // fails the row as surely as a missing one.
    std::vector<TimelineEventKind> kinds;
    for (const TimelineEvent& event : parsed->timeline) kinds.push_back(event.kind);
    EXPECT_EQ(kinds, c.kinds);
  }
}

// The body of a released entry is read again from its line alone: an api_error line gives its message.
TEST(ClaudeLogFailures, ApiErrorBodyIsReadAgainFromItsLine) {
  // No prompt or other line comes before this one, since the body has to be found without any
  // state from earlier lines.
  std::string error =
      line("system", R"("subtype":"api_error","level":"error","error":{"message":"Connection refused"})", 2);
  // simdjson may read some bytes past the end of its input, so the line is copied into a buffer
  // with padding. The view below points into that buffer, which therefore has to outlive the call.
  simdjson::padded_string padded(error);
  // The view takes its length from the line itself, which keeps the padding out of the text to be
  // parsed.
  EXPECT_EQ(LogParser::bodyOfLine(std::string_view(padded.data(), error.size()), HarnessKind::claudeCode, "S"),
            "Connection refused");
}

}  // namespace
}  // namespace ravelind
