// Codex turns that end with an error object: what they add to a session, and the neighbouring
// shapes that must stay as they were.
#include <gtest/gtest.h>

#include "ingest/ingest_test_support.h"

namespace ravelind {
namespace {

using testing::fixture;
using testing::parserFor;
using testing::readLog;
using testing::utc;

// A completed turn, then one that ends on the usage limit.
TEST(CodexLogFailures, TurnEndingWithAnErrorObjectFailsTheSession) {
  auto parsed = readLog(HarnessKind::codexCLI,
                        fixture("codex/rollout-2026-06-02T10-00-00-019e2000-0000-7000-8000-000000000003.jsonl"));
  ASSERT_TRUE(parsed);
  const AgentSession& s = parsed->session;
  // The last turn decides the status: the completed turn before it does not keep the session from
  // being failed.
  EXPECT_EQ(s.status, SessionStatus::failed);
  EXPECT_EQ(s.errorCount, 1);
  EXPECT_EQ(s.endedAt, utc(2026, 6, 2, 8, 5, 2));
  EXPECT_EQ(s.model, "gpt-5.5");
  // The size is asserted first because entries 2 and 3 are indexed next. They are the second
  // turn's prompt and its failure.
  ASSERT_EQ(parsed->timeline.size(), 4u);
  EXPECT_EQ(parsed->timeline[2].kind, TimelineEventKind::userPrompt);
  EXPECT_EQ(parsed->timeline[3].kind, TimelineEventKind::error);
  EXPECT_EQ(parsed->timeline[3].body, "You've hit your usage limit. Try again at 9:00 AM.");
}

// Wraps a payload, which must be a complete JSON object, in an event line. The second is padded to
// two digits, 2 becoming "02".
std::string event(const std::string& payload, int second) {
  return R"({"timestamp":"2026-05-11T08:00:)" + std::string(second < 10 ? "0" : "") + std::to_string(second) +
         R"(Z","type":"event_msg","payload":)" + payload + "}";
}
const std::string kMeta = R"({"timestamp":"2026-05-11T08:00:00Z","type":"session_meta","payload":{"id":"c"}})";
const std::string kStarted = event(R"({"type":"task_started"})", 1);
// The message here is also the text of the plain error event in one of the cases, which is how the
// two are recognised as one failure.
const std::string kLimit = event(
    R"({"type":"task_complete","last_agent_message":null,"error":{"message":"usage limit","codex_error_info":"usage_limit_exceeded"}})",
    2);

// A failure is counted once per turn and message. An error event "usage limit" followed by kLimit
// gives one error, while "stream disconnected" followed by kLimit gives two. A new task_started
// line opens a new turn, so the same kLimit line, with the same timestamp, counts again after it.
TEST(CodexLogFailures, CasesAroundTheNewShape) {
  // Long enough to send the line through the long-line filter. The row expects all 1500 characters
  // back, so the body must not be shortened either.
  std::string longMessage(1500, 'm');
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    SessionStatus status;
    std::int64_t errors;
    // An empty list means no error entry at all, while a nullopt inside it means an entry without
    // a body, as for an error object that has no message.
    std::vector<std::optional<std::string>> errorBodies;
  } cases[] = {
      {"a turn complete without an error (unchanged)",
       {kMeta, kStarted, event(R"({"type":"task_complete","last_agent_message":"ok"})", 2)},
       SessionStatus::completed,
       0,
       {}},
      {"a null error is no failure",
       {kMeta, kStarted, event(R"({"type":"task_complete","error":null})", 2)},
       SessionStatus::completed,
       0,
       {}},
      {"an error object fails the turn", {kMeta, kStarted, kLimit}, SessionStatus::failed, 1, {"usage limit"}},
      {"the other completion words too",
       {kMeta, kStarted, event(R"({"type":"turn_completed","error":{"message":"boom"}})", 2)},
       SessionStatus::failed,
       1,
       {"boom"}},
      {"an error object without a message is still one error",
       {kMeta, kStarted, event(R"({"type":"task_complete","error":{"codex_error_info":"other"}})", 2)},
       SessionStatus::failed,
       1,
       {std::nullopt}},
      {"the same failure as the error event before it counts once",
       {kMeta, kStarted, event(R"({"type":"error","message":"usage limit"})", 2), kLimit},
       SessionStatus::failed,
       1,
       {"usage limit"}},
      {"a different error event before it counts as well",
       {kMeta, kStarted, event(R"({"type":"error","message":"stream disconnected"})", 2), kLimit},
       SessionStatus::failed,
       2,
       {"stream disconnected", "usage limit"}},
      {"the next turn's failure counts again",
       {kMeta, kStarted, kLimit, kStarted, kLimit},
       SessionStatus::failed,
       2,
       {"usage limit", "usage limit"}},
      {"a turn started after the failure runs (unchanged)",
       {kMeta, kStarted, kLimit, kStarted},
       SessionStatus::running,
       1,
       {"usage limit"}},
      {"a long line is found by the long-line filter",
       {kMeta, kStarted, event(R"({"type":"task_complete","error":{"message":")" + longMessage + R"("}})", 2)},
       SessionStatus::failed,
       1,
       {longMessage}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The time is 28 or 29 seconds after a case's last line, so a turn that is still open is
    // reported as running and not as idle.
    auto parsed = parserFor(HarnessKind::codexCLI, "r", c.lines).finalize(utc(2026, 5, 11, 8, 0, 30), {});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->session.status, c.status);
    EXPECT_EQ(parsed->session.errorCount, c.errors);
    std::vector<std::optional<std::string>> bodies;
    for (const TimelineEvent& e : parsed->timeline) {
      // Other kinds of entry are left out, so a row describes its errors alone; their order in the
      // log still matters.
      if (e.kind == TimelineEventKind::error) bodies.push_back(e.body);
    }
    EXPECT_EQ(bodies, c.errorBodies);
  }
}

// The body of a released entry is read again from its line alone.
TEST(CodexLogFailures, FailureBodyIsReadAgainFromItsLine) {
  // A padded copy, because simdjson may read beyond the end of the text. It has to live as long as
  // the view into it is used.
  simdjson::padded_string padded(kLimit);
  // The line is given without the session_meta and task_started lines before it, so the message
  // must come from the error object itself. The length is that of kLimit, without the padding.
  EXPECT_EQ(LogParser::bodyOfLine(std::string_view(padded.data(), kLimit.size()), HarnessKind::codexCLI, "r"),
            "usage limit");
}

}  // namespace
}  // namespace ravelind
