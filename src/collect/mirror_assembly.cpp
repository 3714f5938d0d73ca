/*
 * Builds the device mirror from one collection's sessions, usage history and read failures.
 * assembleMirror first settles the provider accounts, then totals today's tokens by harness, and
 * from both builds one instance for each harness kind that has a session or a read-failure entry.
 * Usage samples carry only a session ID, so both token totals go through a map from session to
 * account or harness. Timelines reach assembleMirror ready-made in its input; selectTimelines is
 * the separate step that cuts them to a budget.
 */
#include "collect/mirror_assembly.h"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace ravelind {
namespace {

// Harness kinds ordered by their raw names as text.
bool kindLess(HarnessKind a, HarnessKind b) { return rawValue(a) < rawValue(b); }

}  // namespace

// Gives one account per account ID, though many sessions may carry their own copy of it. The copy
// with the latest lastUpdatedAt wins, and on a tie the one met first stays. Mappings are gathered
// from all copies, so a newer copy that lacks one does not lose it.
std::vector<ProviderAccount> consolidateAccounts(const AssemblyInput& input) {
  std::vector<ProviderAccount> accounts;
  std::unordered_map<std::string, std::size_t> slot;
  std::unordered_map<std::string, std::vector<HarnessMapping>> mappings;
  for (const auto& [id, parsed] : input.sessionsByID) {
    if (!parsed.account) continue;
    const ProviderAccount& account = *parsed.account;
    auto& allMappings = mappings[account.id];
    for (const HarnessMapping& mapping : account.mappings) {
      if (std::find(allMappings.begin(), allMappings.end(), mapping) == allMappings.end())
        allMappings.push_back(mapping);
    }
    auto [it, inserted] = slot.try_emplace(account.id, accounts.size());
    if (inserted) {
      accounts.push_back(account);
    } else if (account.lastUpdatedAt > accounts[it->second].lastUpdatedAt) {
      accounts[it->second] = account;
    }
  }
  if (accounts.empty()) return accounts;

  // Tokens of the last hour per account, through the sessions that name it.
  std::unordered_map<std::string_view, const std::string*> accountOfSession;
  // The map holds views and pointers into input.sessions, so that vector must stay unchanged until
  // the samples are counted.
  for (const AgentSession& session : input.sessions) {
    if (session.accountID) accountOfSession[session.id] = &*session.accountID;
  }
  std::unordered_map<std::string, std::int64_t> lastHour;
  Date hourAgo = input.now - std::chrono::seconds(3600);
  input.usage.forEachSince(hourAgo, [&](const UsageSample& sample) {
    auto found = accountOfSession.find(sample.sessionID);
    // Samples of sessions that are not listed or name no account count towards no account.
    if (found == accountOfSession.end()) return;
    std::int64_t& total = lastHour[*found->second];
    total = addTokens(total, sampleTokens(sample));
  });
  for (ProviderAccount& account : accounts) {
    account.mappings = mappings[account.id];
    // The window is exactly one hour, so its token sum already is the hourly rate; an account
    // without samples gets 0.
    account.burnRatePerHour = lastHour[account.id];
  }
  return accounts;
}

std::map<HarnessKind, std::int64_t> tokensTodayByHarness(const AssemblyInput& input) {
  // One pass over the history for all harnesses: it is long, and only today's samples count.
  std::unordered_map<std::string_view, HarnessKind> kindOfSession;
  for (const AgentSession& session : input.sessions) kindOfSession.emplace(session.id, session.harness);
  std::map<HarnessKind, std::int64_t> tokens;
  input.usage.forEachSince(input.startOfToday, [&](const UsageSample& sample) {
    auto found = kindOfSession.find(sample.sessionID);
    if (found == kindOfSession.end()) return;
    std::int64_t& total = tokens[found->second];
    total = addTokens(total, sampleTokens(sample));
  });
  return tokens;
}

HarnessInstance buildHarnessInstance(HarnessKind kind, const AssemblyInput& input,
                                     const std::vector<ProviderAccount>& accounts, std::int64_t tokensToday) {
  std::vector<const AgentSession*> sessions;
  for (const AgentSession& session : input.sessions) {
    if (session.harness == kind) sessions.push_back(&session);
  }
  std::int64_t failures = 0;
  if (auto found = input.readFailures.find(kind); found != input.readFailures.end()) failures = found->second;

  HarnessInstance h;
  h.id = input.device.id + ":" + std::string(rawValue(kind));
  h.kind = kind;
  h.deviceID = input.device.id;
  std::int64_t running = 0;
  std::set<std::string> accountIDs;
  for (const AgentSession* session : sessions) {
    if (session->status == SessionStatus::running) ++running;
    if (session->accountID) accountIDs.insert(*session->accountID);
  }
  // Read failures outrank running sessions: one failure and two running sessions still give
  // degraded.
  h.state = failures >= 1 ? HarnessState::degraded : (running > 0 ? HarnessState::active : HarnessState::idle);
  if (!sessions.empty()) {
    // The session list comes latest first, so the front session gives the newest version and
    // activity time.
    h.version = sessions.front()->harnessVersion;
    h.lastEventAt = sessions.front()->lastActivityAt;
  }
  h.source = sourceDescription(kind);
  // The quota counts as live only when an account with a remaining value is named by a session of
  // this harness; another harness's account does not count.
  bool quotaLive = std::any_of(accounts.begin(), accounts.end(), [&](const ProviderAccount& account) {
    return account.remaining.has_value() && accountIDs.contains(account.id);
  });
  h.capabilities = {quotaLive ? CapabilityLevel::live : CapabilityLevel::unsupported, CapabilityLevel::live,
                    CapabilityLevel::live, CapabilityLevel::live};
  h.tokensToday = tokensToday;
  h.runningSessions = running;
  h.waitingSessions = 0;
  // With two or more accounts no single one would be right, so the field stays unset.
  if (accountIDs.size() == 1) h.accountID = *accountIDs.begin();
  h.quotaSummary = quotaLive ? "Usage limits available" : "No current quota snapshot";
  h.eventsEnabled = true;
  if (failures >= 1) h.lastError = std::to_string(failures) + " log files could not be read.";
  return h;
}

JsonMap<SharedList<TimelineEvent>> selectTimelines(const std::vector<AgentSession>& sessions,
                                                   const SessionsByID& sessionsByID) {
  JsonMap<SharedList<TimelineEvent>> timelines;
  std::int64_t remainingEvents = kTimelineEventBudget;
  std::int64_t remainingBytes = kTimelineByteBudget;
  // Sessions are served in list order from shared budgets, so earlier ones may leave nothing for
  // later ones.
  for (const AgentSession& session : sessions) {
    if (remainingEvents <= 0 || remainingBytes <= 0) break;
    auto found = sessionsByID.find(session.id);
    if (found == sessionsByID.end()) continue;
    const std::vector<TimelineEvent>& timeline = found->second.timeline;
    std::int64_t sessionBudget = std::min(remainingBytes, kSessionTimelineByteBudget);
    std::size_t first = timeline.size();
    // Walks back from the last event and stops at the first that does not fit, so what is kept is
    // an unbroken tail. With 100 bytes for the session and bodies of 40, 70 and 30, the 30 and 70
    // are kept and first ends at 1. An event without a body costs no bytes but still uses up one
    // event.
    while (first > 0) {
      const TimelineEvent& event = timeline[first - 1];
      auto size = static_cast<std::int64_t>(event.body ? event.body->size() : 0);
      if (size > sessionBudget || remainingEvents <= 0) break;
      sessionBudget -= size;
      remainingBytes -= size;
      --remainingEvents;
      --first;
    }
    if (first < timeline.size())
      timelines.emplace(session.id, std::vector<TimelineEvent>(timeline.begin() + static_cast<std::ptrdiff_t>(first),
                                                               timeline.end()));
  }
  return timelines;
}

DeviceMirror assembleMirror(AssemblyInput input) {
  std::vector<HarnessKind> kinds;
  for (const AgentSession& session : input.sessions) kinds.push_back(session.harness);
  // A harness whose files all failed has no session, yet must still appear as degraded.
  for (const auto& [kind, count] : input.readFailures) kinds.push_back(kind);
  std::sort(kinds.begin(), kinds.end(), kindLess);
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());

  DeviceMirror mirror;
  mirror.accounts = consolidateAccounts(input);
  std::map<HarnessKind, std::int64_t> today = tokensTodayByHarness(input);
  for (HarnessKind kind : kinds)
    mirror.harnesses.push_back(buildHarnessInstance(kind, input, mirror.accounts, today[kind]));
  // The moves come last because the steps above still read the device ID, sessions and usage from
  // the input.
  mirror.timelines = std::move(input.timelines);
  mirror.schemaVersion = DeviceMirror::kSchemaVersion;
  mirror.generatedAt = input.now;
  mirror.device = std::move(input.device);
  mirror.sessions = std::move(input.sessions);
  mirror.usage = std::move(input.usage);
  return mirror;
}

}  // namespace ravelind
