/*
 * Builds device mirrors from hand-made sessions and checks three results: the list of harnesses,
 * the merged accounts and the cut timelines. Each test fills a Fixture through add, failures and
 * samples, and input() turns that state into the AssemblyInput that the assembly calls take. Times
 * are offsets in seconds from one fixed instant, which input() also passes in as t(0), so no
 * expectation depends on the clock.
 */
#include "collect/mirror_assembly.h"

#include <gtest/gtest.h>

namespace ravelind {
namespace {

Date t(int seconds) { return Date(std::chrono::seconds(1'770'000'000 + seconds)); }

AgentSession session(const std::string& id, HarnessKind kind, SessionStatus status, int lastActivity,
                     std::optional<std::string> account = std::nullopt) {
  AgentSession s;
  s.id = id;
  s.harness = kind;
  s.status = status;
  s.lastActivityAt = t(lastActivity);
  // The version carries the session's id, so a test can tell which session a harness took its
  // version from.
  s.harnessVersion = "v-" + id;
  s.accountID = std::move(account);
  return s;
}

TimelineEvent event(const std::string& id, std::size_t bodyBytes) {
  TimelineEvent e;
  e.id = id;
  e.timestamp = t(0);
  // Zero leaves the body unset, which is not the same as an empty string.
  if (bodyBytes > 0) e.body = std::string(bodyBytes, 'b');
  return e;
}

UsageSample usage(const std::string& session, int at, std::int64_t tokens) {
  UsageSample u;
  u.id = session + ":" + std::to_string(at);
  u.sessionID = session;
  u.timestamp = t(at);
  u.tokensIn = tokens;
  return u;
}

// Holds parsed sessions by id plus the read failures and usage samples a test sets directly. Call
// input() after filling them, since it works from their state at that moment.
struct Fixture {
  SessionsByID byID;
  ReadFailures failures;
  AssemblyInput input() {
    Device device;
    device.id = "D";
    std::vector<AgentSession> list;
    for (const auto& [id, parsed] : byID) list.push_back(parsed.session);
    // Newest session first. The order matters because the timeline budget is spent in list order,
    // so a later session gets only what the earlier ones left. Equal times keep the map's order.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.lastActivityAt > b.lastActivityAt; });
    JsonMap<SharedList<TimelineEvent>> timelines = selectTimelines(list, byID);
    return AssemblyInput{t(0), t(-3600 * 5), device, list, byID, failures, samples, std::move(timelines)};
  }
  void add(AgentSession s, std::vector<TimelineEvent> timeline = {}, std::optional<ProviderAccount> account = {}) {
    ParsedHarnessSession parsed;
    parsed.session = s;
    parsed.timeline = std::move(timeline);
    parsed.account = std::move(account);
    // Adding a second session with the same id replaces the first.
    byID[s.id] = std::move(parsed);
  }
  std::vector<UsageSample> samples;
};

ProviderAccount account(const std::string& id, int updated, std::optional<double> remaining, HarnessKind kind) {
  ProviderAccount a;
  a.id = id;
  a.lastUpdatedAt = t(updated);
  a.remaining = remaining;
  a.mappings = {HarnessMapping{kind, "D", false}};
  return a;
}

TEST(MirrorAssembly, HarnessInstancesInKindOrderWithStateAndErrors) {
  Fixture f;
  f.add(session("D:claude:a", HarnessKind::claudeCode, SessionStatus::idle, -10));
  f.add(session("D:claude:b", HarnessKind::claudeCode, SessionStatus::running, -5));
  f.add(session("D:codex:c", HarnessKind::codexCLI, SessionStatus::completed, -1, "openai:1"), {},
        account("openai:1", -100, 0.5, HarnessKind::codexCLI));
  f.add(session("D:codex:d", HarnessKind::codexCLI, SessionStatus::idle, -2, "openai:2"), {},
        account("openai:2", -100, std::nullopt, HarnessKind::codexCLI));
  // This kind has failures but no session, and still gets an instance, in the degraded state. The
  // zero count below must not produce an error for a kind that does have sessions.
  f.failures[HarnessKind::zcode] = 3;
  f.failures[HarnessKind::codexCLI] = 0;
  // The day starts at t(-3600 * 5) in input(), so the sample six hours back is outside it and
  // claude's tokensToday is 100, not 107. That sample still ships in the mirror's usage, which
  // keeps all three.
  f.samples = {usage("D:claude:b", -60, 100), usage("D:claude:b", -3600 * 6, 7), usage("D:codex:c", -10, 5)};
  DeviceMirror m = assembleMirror(f.input());

  std::vector<HarnessKind> kinds;
  for (const auto& h : m.harnesses) kinds.push_back(h.kind);
  EXPECT_EQ(kinds, (std::vector<HarnessKind>{HarnessKind::claudeCode, HarnessKind::codexCLI, HarnessKind::zcode}));
  const HarnessInstance& claude = m.harnesses[0];
  EXPECT_EQ(claude.id, "D:claudeCode");
  // One running session is enough to make the harness active, although the other is idle.
  EXPECT_EQ(claude.state, HarnessState::active);
  EXPECT_EQ(claude.runningSessions, 1);
  EXPECT_EQ(claude.version, "v-D:claude:b");  // the most recently active session
  EXPECT_EQ(claude.tokensToday, 100);
  EXPECT_EQ(claude.capabilities.quota, CapabilityLevel::unsupported);
  EXPECT_EQ(claude.quotaSummary, "No current quota snapshot");
  EXPECT_FALSE(claude.accountID);
  const HarnessInstance& codex = m.harnesses[1];
  EXPECT_EQ(codex.state, HarnessState::idle);
  // One of the two accounts has a remaining value and the other has none; a single reading is
  // enough for a live quota.
  EXPECT_EQ(codex.capabilities.quota, CapabilityLevel::live);
  EXPECT_EQ(codex.quotaSummary, "Usage limits available");
  EXPECT_FALSE(codex.accountID) << "two accounts: none named";
  EXPECT_FALSE(codex.lastError);
  const HarnessInstance& zcode = m.harnesses[2];
  EXPECT_EQ(zcode.state, HarnessState::degraded);
  EXPECT_EQ(zcode.lastError, "3 log files could not be read.");
  // Version and last event come from sessions, and this kind has none.
  EXPECT_FALSE(zcode.version);
  EXPECT_FALSE(zcode.lastEventAt);
  EXPECT_EQ(zcode.source, "Local SQLite session data");

  EXPECT_TRUE(m.alerts.empty());
  ASSERT_TRUE(m.usage);
  EXPECT_EQ(m.usage->size(), 3u);
}

TEST(MirrorAssembly, AccountsTakeTheNewestReadingAllMappingsAndTheLastHour) {
  Fixture f;
  f.add(session("D:codex:a", HarnessKind::codexCLI, SessionStatus::idle, -1, "openai:1"), {},
        account("openai:1", -50, 0.2, HarnessKind::codexCLI));
  f.add(session("D:codex:b", HarnessKind::codexDesktop, SessionStatus::idle, -2, "openai:1"), {},
        account("openai:1", -10, 0.4, HarnessKind::codexDesktop));
  // Both sessions use the same account, so their tokens add up. The sample exactly 3600 seconds
  // old still counts and the one at 3601 does not: 10 + 20 = 30.
  f.samples = {usage("D:codex:a", -3600, 10), usage("D:codex:b", -100, 20), usage("D:codex:a", -3601, 1000)};
  auto accounts = consolidateAccounts(f.input());
  ASSERT_EQ(accounts.size(), 1u);
  // The reading from t(-10) beats the one from t(-50), but the mappings of both sessions are kept.
  EXPECT_EQ(accounts[0].remaining, 0.4);
  EXPECT_EQ(accounts[0].mappings.size(), 2u);
  EXPECT_EQ(accounts[0].burnRatePerHour, 30);
}

TEST(MirrorAssembly, TimelineBudgets) {
  Fixture f;
  // Events are taken from the end of the list backwards. The last one alone is over the budget, so
  // the walk stops there and the small event before it is not shipped either.
  f.add(session("D:claude:newest", HarnessKind::claudeCode, SessionStatus::idle, -1),
        {event("small", 10), event("huge-last", 400'000)});
  // The last three events hold 1,000 body bytes. Adding the oldest would make 384,001, which is
  // over the session budget, so it is left out.
  f.add(session("D:claude:mid", HarnessKind::claudeCode, SessionStatus::idle, -2),
        {event("old", 383'001), event("e1", 500), event("e2", 0), event("e3", 500)});
  auto timelines = selectTimelines(f.input().sessions.items(), f.byID);
  EXPECT_FALSE(timelines.contains("D:claude:newest")) << "a newest body over the session budget ships nothing";
  ASSERT_TRUE(timelines.contains("D:claude:mid"));
  std::vector<std::string> ids;
  for (const auto& e : timelines["D:claude:mid"]) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2", "e3"}));  // newest part, no gaps

  Fixture many;
  // Tiny bodies keep the byte budget out of play, so the number of events decides. The newest
  // session takes 15,000, the second gets the remaining 5,000 of 20,000, and the third has no
  // entry at all.
  std::vector<TimelineEvent> events(15'000, event("x", 1));
  many.add(session("D:claude:1", HarnessKind::claudeCode, SessionStatus::idle, -1), events);
  many.add(session("D:claude:2", HarnessKind::claudeCode, SessionStatus::idle, -2), events);
  many.add(session("D:claude:3", HarnessKind::claudeCode, SessionStatus::idle, -3), events);
  auto selected = selectTimelines(many.input().sessions.items(), many.byID);
  EXPECT_EQ(selected["D:claude:1"].size(), 15'000u);
  EXPECT_EQ(selected["D:claude:2"].size(), 5'000u);
  EXPECT_FALSE(selected.contains("D:claude:3"));
}

}  // namespace
}  // namespace ravelind
