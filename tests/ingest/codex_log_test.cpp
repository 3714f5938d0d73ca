/*
 * Checks how Codex rollout logs turn into a session with its usage samples, timeline and account,
 * and how the session index turns into titles. One test reads a whole log from a fixture; the
 * others build JSON lines with meta, event and tokenCount, hand them to parserFor in log order and
 * look at what finalize returns. A log needs its session_meta line before finalize gives a result,
 * so nearly all line lists start with one. Sample ids end in the number of the line they came
 * from, so adding or moving a line in a list changes the expected ids.
 */
#include <gtest/gtest.h>

#include <optional>

#include "ingest/codex_index.h"
#include "ingest/ingest_test_support.h"

namespace ravelind {
namespace {

using testing::fixture;
using testing::parserFor;
using testing::readLog;
using testing::utc;

// The name ends in the same id as kID, which the expected session id is built from, so the two
// constants must change together.
const std::string kRollout = "codex/rollout-2026-05-11T11-26-55-019e1625-789d-76c0-80ab-3724b5ddb799.jsonl";
const std::string kID = "019e1625-789d-76c0-80ab-3724b5ddb799";

TEST(CodexLog, RealisticRolloutBecomesASession) {
  // The expected title "Show the tools" comes from this index under kID; the prompt in the log
  // reads "show   tools" and must not win over it.
  CodexTitles titles = parseCodexIndex(testing::readFile(fixture("codex/session_index.jsonl")));
  // The last argument is the moment of reading. At 09:00 the quota window is still open; the
  // second read below uses 12:00, when it has reset.
  auto parsed = readLog(HarnessKind::codexCLI, fixture(kRollout), titles, utc(2026, 5, 11, 9, 0, 0));
  ASSERT_TRUE(parsed);
  const AgentSession& s = parsed->session;
  EXPECT_EQ(s.id, "DEV:codex:" + kID);
  EXPECT_EQ(s.harness, HarnessKind::codexCLI);
  EXPECT_EQ(s.title, "Show the tools");
  EXPECT_EQ(s.harnessVersion, "0.125.0");
  EXPECT_EQ(s.branch, "feat/retry");
  EXPECT_EQ(s.model, "gpt-5.5");
  EXPECT_EQ(s.status, SessionStatus::completed);
  EXPECT_EQ(s.contextWindow, 258400);
  // Equals the 500 input and 50 output tokens of the second usage sample; the 200 cached tokens
  // are part of the input and are not added again.
  EXPECT_EQ(s.contextTokens, 550);
  const std::string account = "openai:57a1d65b13877c0467e4b0c825fc9a38ebf131a10745df8671267f6e325a64d3";
  EXPECT_EQ(s.accountID, account);

  // Counter samples: the first totals take the last-turn figures, the next the delta.
  ASSERT_EQ(parsed->usage.size(), 2u);
  // The 8 is the number of the log line that held this counter reading, which keeps ids stable
  // when the same log is read again.
  EXPECT_EQ(parsed->usage[0].id, "DEV:codex:" + kID + ":counter:8");
  EXPECT_EQ(parsed->usage[0].tokensIn, 1000);
  EXPECT_EQ(parsed->usage[0].cacheRead, 400);
  EXPECT_EQ(parsed->usage[1].id, "DEV:codex:" + kID + ":counter:11");
  EXPECT_EQ(parsed->usage[1].tokensIn, 500);
  EXPECT_EQ(parsed->usage[1].tokensOut, 50);
  EXPECT_EQ(parsed->usage[1].cacheRead, 200);
  EXPECT_EQ(parsed->usage[1].model, "gpt-5.5");

  // Prompt and reply each arrive through both record families and show once; context is skipped.
  ASSERT_EQ(parsed->timeline.size(), 2u);
  EXPECT_EQ(parsed->timeline[0].body, "show   tools");
  EXPECT_EQ(parsed->timeline[1].body, "Here are the tools.");

  ASSERT_TRUE(parsed->account);
  const ProviderAccount& a = *parsed->account;
  // The handle shows just the last eight digits of the account hash above.
  EXPECT_EQ(a.handle, "Account 325a64d3");
  EXPECT_EQ(a.plan, "Pro Lite");
  EXPECT_EQ(a.provider, Provider::openai);
  // Taken from the log, not from the reading time of 09:00, so reading an old log again does not
  // make its account look fresh.
  EXPECT_EQ(a.lastUpdatedAt, utc(2026, 5, 11, 8, 27, 23));
  ASSERT_TRUE(a.quotaPeriods && a.quotaPeriods->size() == 1u);
  EXPECT_EQ(a.quotaPeriods->at(0).minutes, 300);
  // A fraction of the window still free, not a percentage used: 0.7 means 30 percent is gone.
  EXPECT_DOUBLE_EQ(a.quotaPeriods->at(0).remaining, 0.7);
  EXPECT_EQ(a.remaining, a.quotaPeriods->at(0).remaining);

  // After the window resets the account keeps no reading.
  auto later = readLog(HarnessKind::codexCLI, fixture(kRollout), titles, utc(2026, 5, 11, 12, 0, 0));
  // The list is still set but holds nothing, and remaining is unset along with it; code that uses
  // the account has to allow for both.
  EXPECT_TRUE(later->account->quotaPeriods->empty());
  EXPECT_FALSE(later->account->remaining);
}

// The payload is spliced in as raw JSON. The fixed time 08:00:00 puts the header before the
// events, which start at second 1 by default.
std::string meta(const std::string& payload) {
  return R"({"timestamp":"2026-05-11T08:00:00Z","type":"session_meta","payload":)" + payload + "}";
}
// Seconds below ten get a leading zero, so 5 gives 08:00:05Z; the value must stay within 0 to 59
// to form a valid time.
std::string event(const std::string& payload, int second = 1) {
  return R"({"timestamp":"2026-05-11T08:00:)" + std::string(second < 10 ? "0" : "") + std::to_string(second) +
         R"(Z","type":"event_msg","payload":)" + payload + "}";
}
// A negative totalIn leaves the running totals out, giving a reading with last-turn figures alone;
// a total of 0 would still be written.
std::string tokenCount(int totalIn, int totalOut, int lastIn, int lastOut, int second) {
  std::string info = R"({"last_token_usage":{"input_tokens":)" + std::to_string(lastIn) + R"(,"output_tokens":)" +
                     std::to_string(lastOut) + "}";
  if (totalIn >= 0) {
    info += R"(,"total_token_usage":{"input_tokens":)" + std::to_string(totalIn) + R"(,"output_tokens":)" +
            std::to_string(totalOut) + "}";
  }
  // The text in info is still open at this point: the first closing brace ends info, the second
  // ends the event payload.
  return event(R"({"type":"token_count","info":)" + info + "}}", second);
}

// The session id comes from the file name when that has the full rollout form, in lower case (X_2
// gives x_2, over the header's x); otherwise the header's id or session_id is used as written. An
// account needs both the openai provider and a creator_account_id that is not empty.
TEST(CodexLog, IdentityClientAndAccount) {
  struct Case {
    std::string fallback;
    std::string payload;
    std::string rawID;
    HarnessKind harness;
    bool account;
  } cases[] = {
      {"rollout-2026-05-11T11-26-55-X_2", R"({"id":"x","model_provider":"openai","creator_account_id":"u"})", "x_2",
       HarnessKind::codexCLI, true},
      {"copy-X_2", R"({"id":"X"})", "X", HarnessKind::codexCLI, false},
      {"rollout-1", R"({"session_id":"Y","source":"desktop","creator_account_id":"u"})", "Y", HarnessKind::codexDesktop,
       false},
      {"rollout-1", R"({"id":"Z","originator":"Codex Desktop","model_provider":"azure","creator_account_id":"u"})", "Z",
       HarnessKind::codexDesktop, false},
      {"rollout-1", R"({"id":"W","model_provider":"openai","creator_account_id":""})", "W", HarnessKind::codexCLI,
       false},
  };
  for (const auto& c : cases) {
    // The parser starts as codexCLI in all cases, so a codexDesktop result can only come from the
    // header's source or originator.
    auto p = parserFor(HarnessKind::codexCLI, c.fallback, {meta(c.payload)});
    auto parsed = p.finalize({}, {});
    ASSERT_TRUE(parsed) << c.payload;
    EXPECT_EQ(p.rawID(), c.rawID) << c.payload;
    EXPECT_EQ(parsed->session.harness, c.harness) << c.payload;
    EXPECT_EQ(parsed->session.id, "DEV:codex:" + c.rawID);
    EXPECT_EQ(parsed->session.accountID.has_value(), c.account) << c.payload;
  }
  // A prompt without a session_meta line makes no session at all.
  EXPECT_FALSE(
      parserFor(HarnessKind::codexCLI, "r", {event(R"({"type":"user_message","message":"hi"})")}).finalize({}, {}));
}

// A sub-agent's rollout names its parent thread; every other source shape leaves the session alone.
TEST(CodexLog, SubAgentNamesItsParentOnlyThroughThreadSpawn) {
  struct Case {
    std::string payload;
    // Holds the full session id, with device and harness in front, so it can be compared directly
    // with the id of the parent's own session.
    std::optional<std::string> parent;
  } cases[] = {
      {R"({"id":"k","source":{"subagent":{"thread_spawn":{"parent_thread_id":"P","depth":1,"agent_nickname":"n"}}}})",
       "DEV:codex:P"},
      {R"({"id":"k","source":"cli"})", std::nullopt},
      {R"({"id":"k","source":"desktop"})", std::nullopt},
      {R"({"id":"k"})", std::nullopt},
      {R"({"id":"k","source":{"exec":{}}})", std::nullopt},
      {R"({"id":"k","source":{"subagent":"review"}})", std::nullopt},
      {R"({"id":"k","source":{"subagent":{"thread_spawn":{"depth":1}}}})", std::nullopt},
      {R"({"id":"k","source":{"subagent":{"thread_spawn":{"parent_thread_id":""}}}})", std::nullopt},
      {R"({"id":"k","source":{"subagent":{"thread_spawn":{"parent_thread_id":7}}}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parserFor(HarnessKind::codexCLI, "rollout-1", {meta(c.payload)}).finalize({}, {});
    ASSERT_TRUE(parsed) << c.payload;
    // The child keeps its own id k whatever its source says; the parent is only a link beside it.
    EXPECT_EQ(parsed->session.id, "DEV:codex:k") << c.payload;
    EXPECT_EQ(parsed->parentID, c.parent) << c.payload;
  }
}

// Traced in input tokens: the first total, 1000, counts whole because its last-turn figures are
// zero; 1500 adds 500; 200 is under half of 1500, so the counter began anew and the last-turn 120
// counts; 260 less 200 adds 60. Adding the raw totals would count the same tokens several times.
TEST(CodexLog, CounterHighWaterAndRestart) {
  auto p =
      parserFor(HarnessKind::codexCLI, "r",
                {meta(R"({"id":"c"})"), tokenCount(-1, 0, 300, 30, 1), tokenCount(1000, 100, 0, 0, 2),
                 tokenCount(1500, 150, 500, 50, 3), tokenCount(200, 20, 120, 12, 4), tokenCount(260, 30, 60, 10, 5)});
  auto usage = p.finalize({}, {})->usage;
  std::vector<std::pair<std::int64_t, std::int64_t>> figures;
  for (const auto& u : usage) figures.emplace_back(u.tokensIn, u.tokensOut);
  // The lastOnly sample of line 2 is dropped once totals exist; a drop below half restarts with
  // the last-turn figures; the mark then continues from 200/20.
  EXPECT_EQ(figures, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1000, 100}, {500, 50}, {120, 12}, {60, 10}}));
}

TEST(CodexLog, LastTurnFiguresStandInUntilCountersAppear) {
  auto p = parserFor(HarnessKind::codexCLI, "r", {meta(R"({"id":"c"})"), tokenCount(-1, 0, 300, 30, 1)});
  auto usage = p.finalize({}, {})->usage;
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].id, "DEV:codex:c:last:2");
}

// Two records for resp1 become one sample that takes the larger figure of each kind and the
// earlier time. Counting both, or counting the counter beside them, would bill the same tokens
// twice.
TEST(CodexLog, PerResponseRecordsReplaceCountersAfterTheirStart) {
  // Put extra usage fields in extra with a leading comma, since they land right after
  // output_tokens. The time has a fixed zero in front, so second must be a single digit.
  auto record = [](const std::string& id, int in, int out, int second, const std::string& extra = "") {
    return R"({"timestamp":"2026-05-11T08:00:0)" + std::to_string(second) +
           R"(Z","type":"token_usage_record","payload":{"response_id":")" + id + R"(","usage":{"input_tokens":)" +
           std::to_string(in) + R"(,"output_tokens":)" + std::to_string(out) + extra + "}}}";
  };
  auto p = parserFor(
      HarnessKind::codexCLI, "r",
      {meta(R"({"id":"c"})"), tokenCount(1000, 100, 0, 0, 1), record("resp1", 40, 4, 3, R"(,"cached_input_tokens":90)"),
       record("resp1", 30, 9, 2), tokenCount(1500, 150, 0, 0, 5)});
  auto usage = p.finalize({}, {})->usage;
  ASSERT_EQ(usage.size(), 2u);  // the counter sample at :05 is later than the first response: dropped
  // The counter reading at :01 is older than the first response at :02 and so survives; no record
  // covers what it counted.
  EXPECT_EQ(usage[0].id, "DEV:codex:c:counter:2");
  EXPECT_EQ(usage[1].id, "DEV:codex:c:response:resp1");
  // The second record in the log has the earlier time, so line order does not decide the
  // timestamp.
  EXPECT_EQ(usage[1].timestamp, utc(2026, 5, 11, 8, 0, 2));
  EXPECT_EQ(usage[1].tokensIn, 40);
  EXPECT_EQ(usage[1].tokensOut, 9);
  EXPECT_EQ(usage[1].cacheRead, 40);  // kept from the first record, capped at its input
}

TEST(CodexLog, RateLimitWindows) {
  // The id argument carries its own trailing comma, so passing an empty string leaves the field
  // out and the JSON still parses.
  auto limits = [](const std::string& primary, const std::string& id = R"("limit_id":"codex",)") {
    return event(R"({"type":"token_count","rate_limits":{)" + id + R"("primary":)" + primary + "}}");
  };
  // Remaining is one minus used_percent over 100, so 25 gives 0.75; 0 and 100 are both accepted as
  // ends of the range. The usual resets_at is 11:46:40 UTC on the day of the log, after both the
  // line and the reading time. A missing window_minutes does not discard the reading.
  struct Case {
    std::string line;
    std::optional<double> remaining;
  } cases[] = {
      {limits(R"({"used_percent":25,"window_minutes":300,"resets_at":1778500000})"), 0.75},
      {limits(R"({"used_percent":0,"resets_at":1778500000})"), 1.0},
      {limits(R"({"used_percent":100,"resets_at":1778500000})"), 0.0},
      {limits(R"({"used_percent":120,"resets_at":1778500000})"), std::nullopt},
      {limits(R"({"used_percent":-1,"resets_at":1778500000})"), std::nullopt},
      {limits(R"({"used_percent":true,"resets_at":1778500000})"), std::nullopt},
      {limits(R"({"used_percent":25,"resets_at":1700000000})"), std::nullopt},      // before the line
      {limits(R"({"used_percent":25,"resets_at":1e300})"), std::nullopt},           // beyond year 4000
      {limits(R"({"used_percent":25,"resets_at":1778500000})", ""), std::nullopt},  // no limit_id
      {limits(R"({"used_percent":25,"resets_at":1778500000})", R"("limit_id":"other",)"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = parserFor(HarnessKind::codexCLI, "r",
                       {meta(R"({"id":"c","model_provider":"openai","creator_account_id":"u"})"), c.line});
    auto account = p.finalize(utc(2026, 5, 11, 8, 0, 0), {})->account;
    // The header alone is enough for an account; a rejected reading empties its list but does not
    // remove it.
    ASSERT_TRUE(account);
    if (c.remaining) {
      ASSERT_EQ(account->quotaPeriods->size(), 1u) << c.line;
      EXPECT_DOUBLE_EQ(account->quotaPeriods->at(0).remaining, *c.remaining) << c.line;
      // The fallback name, as these lines give no plan.
      EXPECT_EQ(account->plan, "OpenAI");
    } else {
      EXPECT_TRUE(account->quotaPeriods->empty()) << c.line;
    }
  }
}

TEST(CodexLog, PromptsRepliesAndContext) {
  // The text argument is a complete JSON string with its quotes, which lets the cases below pass
  // escaped content.
  auto user = [](const std::string& text, int second) {
    return event(R"({"type":"user_message","message":)" + text + "}", second);
  };
  auto agent = [](const std::string& text, int second) {
    return event(R"({"type":"agent_message","message":)" + text + "}", second);
  };
  // The tag wraps a JSON list that is itself escaped inside a JSON string. The second answer is
  // blank, so its question is left out of the timeline too.
  std::string reply =
      R"("<send_user_message_question_reply>[{\"question\":\"Which DB?\",\"answer\":\"SQLite\"},{\"question\":\"Why?\",\"answer\":\"  \"}]</send_user_message_question_reply>")";
  auto p = parserFor(HarnessKind::codexCLI, "r",
                     {meta(R"({"id":"c"})"), user(R"("<environment_context>cwd</environment_context>")", 1),
                      user(R"("<user_action>x</user_action>")", 1), user(reply, 2), agent(R"("Same")", 3),
                      agent(R"("Same")", 4), user(R"("<send_user_message_question_reply>broken")", 5)});
  auto parsed = p.finalize({}, {});
  // Of the seven lines after the header's place, the two context messages and the unclosed reply
  // give nothing: one answered question and two agent messages remain.
  ASSERT_EQ(parsed->timeline.size(), 3u);
  EXPECT_EQ(parsed->timeline[0].body, "Which DB?\nSQLite");
  EXPECT_EQ(parsed->timeline[1].body, "Same");
  EXPECT_EQ(parsed->timeline[2].body, "Same");        // twice through the same family: twice
  EXPECT_EQ(parsed->session.title, "Agent session");  // context and question replies never title
}

TEST(CodexLog, TurnEventsAndErrors) {
  auto p = parserFor(HarnessKind::codexCLI, "r",
                     {meta(R"({"id":"c"})"), event(R"({"type":"turn_started"})", 1),
                      event(R"({"type":"error","message":"stream disconnected"})", 2)});
  auto parsed = p.finalize({}, {});
  EXPECT_EQ(parsed->session.status, SessionStatus::failed);
  EXPECT_EQ(parsed->session.errorCount, 1);
  EXPECT_EQ(parsed->timeline.back().kind, TimelineEventKind::error);
  // Finalizing does not close the parser: more lines can follow, and the next finalize takes them
  // in. The later abort replaces the failed status and sets the end time.
  p.handleLine(event(R"({"type":"turn_aborted"})", 3));
  EXPECT_EQ(p.finalize({}, {})->session.status, SessionStatus::cancelled);
  EXPECT_EQ(p.finalize({}, {})->session.endedAt, utc(2026, 5, 11, 8, 0, 3));
}

// Both long lines are the same header with different key order. The 1400 filler characters push
// the type past the searched part in the second one, so it is skipped before being parsed and the
// parser never gets its header.
TEST(CodexLog, LongLinePrefilterSearchesOnlyTheFirstKilobyte) {
  std::string early = R"({"timestamp":"2026-05-11T08:00:00Z","type":"session_meta","payload":{"id":"c","pad":")" +
                      std::string(1400, 'x') + R"("}})";
  std::string late = R"({"timestamp":"2026-05-11T08:00:00Z","payload":{"id":"c","pad":")" + std::string(1400, 'x') +
                     R"("},"type":"session_meta"})";
  EXPECT_TRUE(parserFor(HarnessKind::codexCLI, "r", {early}).valid());
  EXPECT_FALSE(parserFor(HarnessKind::codexCLI, "r", {late}).valid());
  // The type comes last here as well, but a short line is not subject to the limit.
  std::string shortLate = R"({"timestamp":"2026-05-11T08:00:00Z","payload":{"id":"c"},"type":"session_meta"})";
  EXPECT_TRUE(parserFor(HarnessKind::codexCLI, "r", {shortLate}).valid());
}

TEST(CodexIndex, LaterLinesWinAndEmptyNamesAreSkipped) {
  CodexTitles titles = parseCodexIndex(testing::readFile(fixture("codex/session_index.jsonl")));
  // The whole map is compared, so a title kept from an empty name or an extra id would fail here.
  EXPECT_EQ(titles, (CodexTitles{{kID, "Show the tools"}}));
  EXPECT_TRUE(parseCodexIndex("").empty());
}

}  // namespace
}  // namespace ravelind
