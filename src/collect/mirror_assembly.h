// Turns the results of one collection into the device mirror: consolidated accounts, one harness
// instance per harness seen, and the newest part of each session's timeline within the budgets
// (20,000 events and 10,000,000 body bytes in all, 384,000 body bytes per session). Pure; never
// fails.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/device_mirror.h"

namespace ravelind {

// Sessions of one collection by session id.
using SessionsByID = std::map<std::string, ParsedHarnessSession>;
// Unreadable files or databases per harness.
using ReadFailures = std::map<HarnessKind, std::int64_t>;

inline constexpr std::int64_t kTimelineEventBudget = 20'000;
inline constexpr std::int64_t kTimelineByteBudget = 10'000'000;
inline constexpr std::int64_t kSessionTimelineByteBudget = 384'000;

struct AssemblyInput {
  Date now;
  Date startOfToday;
  Device device;
  SharedList<AgentSession> sessions;  // latest activity first
  const SessionsByID& sessionsByID;   // only their accounts are read; timelines come chosen (below)
  const ReadFailures& readFailures;
  UsageList usage;                               // the merged usage history
  JsonMap<SharedList<TimelineEvent>> timelines;  // as selectTimelines chooses them
};

[[nodiscard]] DeviceMirror assembleMirror(AssemblyInput input);

[[nodiscard]] std::vector<ProviderAccount> consolidateAccounts(const AssemblyInput& input);

// Today's tokens of each harness's sessions.
[[nodiscard]] std::map<HarnessKind, std::int64_t> tokensTodayByHarness(const AssemblyInput& input);

[[nodiscard]] HarnessInstance buildHarnessInstance(HarnessKind kind, const AssemblyInput& input,
                                                   const std::vector<ProviderAccount>& accounts,
                                                   std::int64_t tokensToday);

[[nodiscard]] JsonMap<SharedList<TimelineEvent>> selectTimelines(const std::vector<AgentSession>& sessions,
                                                                 const SessionsByID& sessionsByID);

}  // namespace ravelind
