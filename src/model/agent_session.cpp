/*
 * Adds token counts without overflow, collapses usage samples that share an id, and turns
 * sessions, blocked actions, timeline events and usage samples into JSON and back. Sums are formed
 * in 128 bits: comparisons use the exact value, while the totals handed out are clamped to 64
 * bits. dedupeUsageSamples leaves the choice to dedupedPlaces, which asks replacesInDedupe about
 * each repeated id, and only then moves the chosen samples out. The encoders write keys in sorted
 * order, and the decoders fetch them by name.
 */
#include "model/agent_session.h"

#include <limits>

namespace ravelind {
namespace {

// Exact even where the sum of two 64-bit counts would overflow.
__extension__ using WideCount = __int128;
// The cast applies to the first operand, so the addition itself runs in 128 bits; casting the
// finished sum would come after a 64-bit overflow. The cache counts take no part in the sum.
WideCount tokenSum(const UsageSample& s) { return static_cast<WideCount>(s.tokensIn) + s.tokensOut; }

// Clamps before narrowing, so a sum one above the 64-bit maximum comes back as that maximum
// instead of wrapping to a negative number.
std::int64_t saturated(WideCount sum) {
  constexpr WideCount kLow = std::numeric_limits<std::int64_t>::min();
  constexpr WideCount kHigh = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(sum < kLow ? kLow : (sum > kHigh ? kHigh : sum));
}

}  // namespace

// Each call clamps anew, so at the limits the order of additions can matter: maximum + 1 - 1 ends
// one below the maximum, while maximum - 1 + 1 ends at it.
std::int64_t addTokens(std::int64_t a, std::int64_t b) { return saturated(static_cast<WideCount>(a) + b); }

std::int64_t sampleTokens(const UsageSample& sample) { return saturated(tokenSum(sample)); }

// Decides by three tests in turn, each reached only when the one before it ties. A candidate with
// 100 in and 50 out ties with one of 120 and 30, as both sum to 150, so the cache test and then
// the timestamp settle it.
bool replacesInDedupe(const UsageSample& candidate, const UsageSample& best) {
  // Compares the exact sums, not sampleTokens: two different sums above the 64-bit maximum would
  // both clamp to it and look like a tie.
  WideCount a = tokenSum(candidate), b = tokenSum(best);
  if (a != b) return a > b;
  // Presence counts, not the amount: a cacheRead of 0 beats an absent one, even when its sample is
  // older.
  bool candidateCache = candidate.cacheRead.has_value(), bestCache = best.cacheRead.has_value();
  if (candidateCache != bestCache) return candidateCache;
  // The comparison is strict, so equal timestamps give false and the sample met first stays.
  return candidate.timestamp > best.timestamp;
}

// Takes the vector by value because the winners' strings are moved out of it; a caller done with
// its samples can move them in and avoid the copy.
std::vector<UsageSample> dedupeUsageSamples(std::vector<UsageSample> samples) {
  // First pick the winner of each id by index (the ids are viewed in place), then move winners out.
  std::vector<std::size_t> winners =
      dedupedPlaces(samples.size(), [&](std::size_t i) -> const UsageSample& { return samples[i]; });
  std::vector<UsageSample> result;
  result.reserve(winners.size());
  // Moving must wait until dedupedPlaces has returned, since its map views the id strings inside
  // `samples`. Each id has one slot, so no sample is moved twice. A later winner takes over the
  // slot of its id: for ids a, b, a with the third sample winning, the places are 2, 1.
  for (std::size_t index : winners) result.push_back(std::move(samples[index]));
  return result;
}

// Keys follow the order of jsonKeyLess, here and in the encoders below, so a new field belongs at
// its sorted place and not at the end.
void JsonCodec<BlockedAction>::encode(JsonWriter& w, const BlockedAction& v) {
  w.beginObject();
  w.field("command", v.command);
  w.field("diffAdditions", v.diffAdditions);
  w.field("diffDeletions", v.diffDeletions);
  w.field("prompt", v.prompt);
  w.field("since", v.since);
  w.field("tty", v.tty);
  w.endObject();
}

BlockedAction JsonCodec<BlockedAction>::decode(JsonElement e) {
  ObjectReader r(e);
  BlockedAction v;
  v.command = r.required<std::string>("command");
  v.tty = r.required<std::string>("tty");
  v.since = r.required<Date>("since");
  v.prompt = r.required<std::string>("prompt");
  v.diffAdditions = r.optional<std::int64_t>("diffAdditions");
  v.diffDeletions = r.optional<std::int64_t>("diffDeletions");
  return v;
}

void JsonCodec<AgentSession>::encode(JsonWriter& w, const AgentSession& v) {
  w.beginObject();
  w.field("accountID", v.accountID);
  w.field("blocked", v.blocked);
  w.field("branch", v.branch);
  w.field("contextTokens", v.contextTokens);
  w.field("contextWindow", v.contextWindow);
  w.field("deviceID", v.deviceID);
  w.field("endedAt", v.endedAt);
  w.field("errorCount", v.errorCount);
  w.field("harness", v.harness);
  w.field("harnessVersion", v.harnessVersion);
  w.field("id", v.id);
  w.field("lastActivityAt", v.lastActivityAt);
  w.field("model", v.model);
  w.field("outcome", v.outcome);
  w.field("project", v.project);
  w.field("startedAt", v.startedAt);
  w.field("status", v.status);
  w.field("summary", v.summary);
  w.field("title", v.title);
  w.field("tokensIn", v.tokensIn);
  w.field("tokensOut", v.tokensOut);
  w.field("tokensPerSecond", v.tokensPerSecond);
  w.endObject();
}

AgentSession JsonCodec<AgentSession>::decode(JsonElement e) {
  ObjectReader r(e);
  AgentSession v;
  v.id = r.required<std::string>("id");
  v.title = r.required<std::string>("title");
  v.summary = r.required<std::string>("summary");
  v.harness = r.required<HarnessKind>("harness");
  v.harnessVersion = r.required<std::string>("harnessVersion");
  v.deviceID = r.required<std::string>("deviceID");
  v.model = r.required<std::string>("model");
  v.accountID = r.optional<std::string>("accountID");
  v.status = r.required<SessionStatus>("status");
  v.startedAt = r.required<Date>("startedAt");
  v.endedAt = r.optional<Date>("endedAt");
  v.lastActivityAt = r.required<Date>("lastActivityAt");
  v.tokensIn = r.required<std::int64_t>("tokensIn");
  v.tokensOut = r.required<std::int64_t>("tokensOut");
  // An unknown context size is stored as 0, not left out, which is why this field and
  // contextTokens can be required.
  v.contextWindow = r.required<std::int64_t>("contextWindow");
  v.contextTokens = r.required<std::int64_t>("contextTokens");
  v.project = r.required<std::string>("project");
  v.branch = r.optional<std::string>("branch");
  v.blocked = r.optional<BlockedAction>("blocked");
  v.outcome = r.optional<std::string>("outcome");
  v.errorCount = r.required<std::int64_t>("errorCount");
  v.tokensPerSecond = r.optional<double>("tokensPerSecond");
  return v;
}

void JsonCodec<TimelineEvent>::encode(JsonWriter& w, const TimelineEvent& v) {
  w.beginObject();
  w.field("additions", v.additions);
  w.field("body", v.body);
  w.field("caption", v.caption);
  w.field("command", v.command);
  w.field("deletions", v.deletions);
  w.field("duration", v.duration);
  w.field("id", v.id);
  w.field("kind", v.kind);
  w.field("outputLines", v.outputLines);
  w.field("path", v.path);
  w.field("statusText", v.statusText);
  w.field("statusTone", v.statusTone);
  w.field("timestamp", v.timestamp);
  w.field("tokenFlow", v.tokenFlow);
  w.field("tokens", v.tokens);
  w.field("trailing", v.trailing);
  w.endObject();
}

TimelineEvent JsonCodec<TimelineEvent>::decode(JsonElement e) {
  ObjectReader r(e);
  TimelineEvent v;
  v.id = r.required<std::string>("id");
  v.kind = r.required<TimelineEventKind>("kind");
  v.statusText = r.optional<std::string>("statusText");
  v.statusTone = r.required<StatusTone>("statusTone");
  v.timestamp = r.required<Date>("timestamp");
  v.duration = r.optional<double>("duration");
  v.body = r.optional<std::string>("body");
  v.path = r.optional<std::string>("path");
  v.command = r.optional<std::string>("command");
  // Required even for an event without output: it needs an empty list here, and likewise an empty
  // caption rather than none.
  v.outputLines = r.required<std::vector<std::string>>("outputLines");
  v.additions = r.optional<std::int64_t>("additions");
  v.deletions = r.optional<std::int64_t>("deletions");
  v.caption = r.required<std::string>("caption");
  v.tokens = r.optional<std::int64_t>("tokens");
  v.tokenFlow = r.required<TokenFlow>("tokenFlow");
  v.trailing = r.optional<std::string>("trailing");
  return v;
}

void JsonCodec<UsageSample>::encode(JsonWriter& w, const UsageSample& v) {
  w.beginObject();
  w.field("cacheRead", v.cacheRead);
  // A key that is the beginning of another sorts first, so cacheWrite stands before
  // cacheWriteHour.
  w.field("cacheWrite", v.cacheWrite);
  w.field("cacheWriteHour", v.cacheWriteHour);
  w.field("deviceID", v.deviceID);
  w.field("fast", v.fast);
  w.field("harness", v.harness);
  w.field("id", v.id);
  w.field("model", v.model);
  w.field("provider", v.provider);
  w.field("reportedUSD", v.reportedUSD);
  w.field("sessionID", v.sessionID);
  w.field("timestamp", v.timestamp);
  w.field("tokensIn", v.tokensIn);
  w.field("tokensOut", v.tokensOut);
  w.endObject();
}

// Decodes one sample on its own. Repeated ids are not noticed here; collapsing them is left to
// dedupeUsageSamples.
UsageSample JsonCodec<UsageSample>::decode(JsonElement e) {
  ObjectReader r(e);
  UsageSample v;
  v.id = r.required<std::string>("id");
  v.sessionID = r.required<std::string>("sessionID");
  v.timestamp = r.required<Date>("timestamp");
  v.tokensIn = r.required<std::int64_t>("tokensIn");
  v.tokensOut = r.required<std::int64_t>("tokensOut");
  v.model = r.optional<std::string>("model");
  // Absent and 0 must stay distinct, because replacesInDedupe prefers a sample that has this value
  // when token sums tie.
  v.cacheRead = r.optional<std::int64_t>("cacheRead");
  v.cacheWrite = r.optional<std::int64_t>("cacheWrite");
  // A part of cacheWrite, not an addition to it, so adding the two would count these tokens twice.
  v.cacheWriteHour = r.optional<std::int64_t>("cacheWriteHour");
  v.fast = r.optional<bool>("fast");
  v.reportedUSD = r.optional<double>("reportedUSD");
  v.deviceID = r.optional<std::string>("deviceID");
  v.harness = r.optional<HarnessKind>("harness");
  v.provider = r.optional<Provider>("provider");
  return v;
}

}  // namespace ravelind
