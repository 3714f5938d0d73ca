// What the harness parsers report: one summary per session, its timeline and the token usage it
// caused. All plain values; equality goes over every field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/codec.h"
#include "model/account.h"
#include "model/harness_kind.h"

namespace ravelind {

// An action the agent wants to run and that waits for the user's approval.
struct BlockedAction {
  std::string command;
  std::string tty;
  Date since;
  std::string prompt;
  std::optional<std::int64_t> diffAdditions;
  std::optional<std::int64_t> diffDeletions;
  bool operator==(const BlockedAction&) const = default;
};

struct AgentSession {
  std::string id;
  std::string title;
  std::string summary;
  HarnessKind harness = HarnessKind::claudeCode;
  std::string harnessVersion;
  std::string deviceID;
  std::string model;
  std::optional<std::string> accountID;
  SessionStatus status = SessionStatus::idle;
  Date startedAt;
  std::optional<Date> endedAt;
  Date lastActivityAt;
  std::int64_t tokensIn = 0;
  std::int64_t tokensOut = 0;
  std::int64_t contextWindow = 0;  // 0 when unknown
  std::int64_t contextTokens = 0;  // 0 when unknown
  std::string project;
  std::optional<std::string> branch;
  std::optional<BlockedAction> blocked;
  std::optional<std::string> outcome;
  std::int64_t errorCount = 0;
  std::optional<double> tokensPerSecond;
  bool operator==(const AgentSession&) const = default;
};

struct TimelineEvent {
  std::string id;
  TimelineEventKind kind = TimelineEventKind::modelResponse;
  std::optional<std::string> statusText;
  StatusTone statusTone = StatusTone::neutral;
  Date timestamp;
  std::optional<double> duration;
  std::optional<std::string> body;
  std::optional<std::string> path;
  std::optional<std::string> command;
  std::vector<std::string> outputLines;  // always written, may be empty
  std::optional<std::int64_t> additions;
  std::optional<std::int64_t> deletions;
  std::string caption;  // always written, may be empty
  std::optional<std::int64_t> tokens;
  TokenFlow tokenFlow = TokenFlow::hold;
  std::optional<std::string> trailing;
  bool operator==(const TimelineEvent&) const = default;
};

// One token-usage event; samples with the same id describe the same event. A collection holds
// hundreds of thousands, so the small fields sit together at the end, where they share one word.
struct UsageSample {
  std::string id;
  std::string sessionID;
  Date timestamp;
  std::int64_t tokensIn = 0;
  std::int64_t tokensOut = 0;
  std::optional<std::string> model;
  std::optional<std::int64_t> cacheRead;
  std::optional<std::int64_t> cacheWrite;
  std::optional<std::int64_t> cacheWriteHour;  // the part of cacheWrite in the one-hour tier
  std::optional<double> reportedUSD;
  std::optional<std::string> deviceID;
  std::optional<bool> fast;
  std::optional<HarnessKind> harness;
  std::optional<Provider> provider;
  bool operator==(const UsageSample&) const = default;
};

// What a parser returns for one session. In memory only.
struct ParsedHarnessSession {
  AgentSession session;
  std::vector<TimelineEvent> timeline;
  std::vector<UsageSample> usage;
  std::optional<ProviderAccount> account;
  std::optional<std::string> parentID;  // the session this one was spawned from
  bool operator==(const ParsedHarnessSession&) const = default;
};

// Token counts come from files, and a usage history may hold any 64-bit value: totals are formed
// with these, which stay at the 64-bit limits instead of overflowing.
[[nodiscard]] std::int64_t addTokens(std::int64_t a, std::int64_t b);
// tokensIn + tokensOut of the sample, the same way.
[[nodiscard]] std::int64_t sampleTokens(const UsageSample& sample);

// Collapses samples sharing an id into one: the larger token sum wins; at equal sums a sample with
// a cacheRead value beats one without, otherwise the later timestamp wins; full ties keep the
// earlier sample. The result's order is not defined.
[[nodiscard]] std::vector<UsageSample> dedupeUsageSamples(std::vector<UsageSample> samples);
// The rule it applies: whether `candidate` takes the place of `best`, the sample kept so far for
// the same id (met before it).
[[nodiscard]] bool replacesInDedupe(const UsageSample& candidate, const UsageSample& best);

// The same collapse on places instead of samples: of the `count` samples that `at(i)` gives
// (references that stay valid throughout), the places of those kept, in dedupeUsageSamples's order.
template <class At>
[[nodiscard]] std::vector<std::size_t> dedupedPlaces(std::size_t count, const At& at) {
  std::vector<std::size_t> winners;
  std::unordered_map<std::string_view, std::size_t> slotOfID;
  slotOfID.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const UsageSample& sample = at(i);
    auto [slot, inserted] = slotOfID.try_emplace(sample.id, winners.size());
    if (inserted) {
      winners.push_back(i);
    } else if (replacesInDedupe(sample, at(winners[slot->second]))) {
      winners[slot->second] = i;
    }
  }
  return winners;
}

template <>
struct JsonCodec<BlockedAction> {
  static void encode(JsonWriter& w, const BlockedAction& v);
  static BlockedAction decode(JsonElement e);
};
template <>
struct JsonCodec<AgentSession> {
  static void encode(JsonWriter& w, const AgentSession& v);
  static AgentSession decode(JsonElement e);
};
template <>
struct JsonCodec<TimelineEvent> {
  static void encode(JsonWriter& w, const TimelineEvent& v);
  static TimelineEvent decode(JsonElement e);
};
template <>
struct JsonCodec<UsageSample> {
  static void encode(JsonWriter& w, const UsageSample& v);
  static UsageSample decode(JsonElement e);
};

}  // namespace ravelind
