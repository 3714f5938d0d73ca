/*
 * Works out which quota readings still hold at a given time, and turns accounts, quota periods,
 * harness mappings and Claude usage into JSON and back. An account carries its quota as a list of
 * periods or only as the pair `remaining` and `resetsAt`. activeQuotaPeriods reads either form,
 * and dropExpiredQuota uses it to prune the list before refreshing the pair from what is left. The
 * encoders write keys in the order of jsonKeyLess, while the decoders look them up by name.
 */
#include "model/account.h"

namespace ravelind {

std::vector<QuotaPeriod> ProviderAccount::activeQuotaPeriods(Date now) const {
  std::vector<QuotaPeriod> active;
  if (quotaPeriods) {
    for (const QuotaPeriod& period : *quotaPeriods) {
      if (period.resetsAt > now) active.push_back(period);
    }
    // Returns even when nothing is left: a list that is present decides alone, and the single pair
    // is not used in its place.
    return active;
  }
  // Without a list both halves of the pair are needed, since a reading with no reset time cannot
  // be shown to be still running.
  if (!remaining || !resetsAt || *resetsAt <= now) return active;
  // The pair does not record how long its window is, so `minutes` stays empty.
  active.push_back(QuotaPeriod{std::nullopt, *remaining, *resetsAt});
  return active;
}

void ProviderAccount::dropExpiredQuota(Date now) {
  if (quotaPeriods) {
    // The list stays present when all its periods have ended; it becomes empty, not absent, so
    // later calls still take this branch.
    quotaPeriods = activeQuotaPeriods(now);
    if (quotaPeriods->empty()) {
      remaining.reset();
      resetsAt.reset();
    } else {
      // Keeps the pair a mirror of the first entry. With periods resetting at 10:00 and 15:00, a
      // call at 12:00 drops the first, and the pair takes its values from the second.
      remaining = quotaPeriods->front().remaining;
      resetsAt = quotaPeriods->front().resetsAt;
    }
  } else if (resetsAt && *resetsAt <= now) {
    // Only a known reset time that has been reached clears the pair. A `remaining` without
    // `resetsAt` stays, although activeQuotaPeriods reports nothing for it.
    remaining.reset();
    resetsAt.reset();
  }
}

void JsonCodec<QuotaPeriod>::encode(JsonWriter& w, const QuotaPeriod& v) {
  w.beginObject();
  w.field("minutes", v.minutes);
  w.field("remaining", v.remaining);
  w.field("resetsAt", v.resetsAt);
  w.endObject();
}

QuotaPeriod JsonCodec<QuotaPeriod>::decode(JsonElement e) {
  ObjectReader r(e);
  QuotaPeriod v;
  v.minutes = r.optional<std::int64_t>("minutes");
  v.remaining = r.required<double>("remaining");
  v.resetsAt = r.required<Date>("resetsAt");
  return v;
}

void JsonCodec<HarnessMapping>::encode(JsonWriter& w, const HarnessMapping& v) {
  w.beginObject();
  w.field("deviceID", v.deviceID);
  w.field("harness", v.harness);
  w.field("isSecondary", v.isSecondary);
  w.endObject();
}

HarnessMapping JsonCodec<HarnessMapping>::decode(JsonElement e) {
  ObjectReader r(e);
  HarnessMapping v;
  v.harness = r.required<HarnessKind>("harness");
  v.deviceID = r.required<std::string>("deviceID");
  v.isSecondary = r.required<bool>("isSecondary");
  return v;
}

void JsonCodec<ProviderAccount>::encode(JsonWriter& w, const ProviderAccount& v) {
  w.beginObject();
  w.field("autoPauseNote", v.autoPauseNote);
  w.field("burnRatePerHour", v.burnRatePerHour);
  w.field("handle", v.handle);
  w.field("id", v.id);
  w.field("isFavorite", v.isFavorite);
  w.field("lastUpdatedAt", v.lastUpdatedAt);
  w.field("mappings", v.mappings);
  w.field("plan", v.plan);
  w.field("provider", v.provider);
  w.field("quotaPeriods", v.quotaPeriods);
  w.field("remaining", v.remaining);
  w.field("resetsAt", v.resetsAt);
  w.field("shortPlan", v.shortPlan);
  w.field("window", v.window);
  w.endObject();
}

ProviderAccount JsonCodec<ProviderAccount>::decode(JsonElement e) {
  ObjectReader r(e);
  ProviderAccount v;
  v.id = r.required<std::string>("id");
  v.provider = r.required<Provider>("provider");
  v.plan = r.required<std::string>("plan");
  v.shortPlan = r.required<std::string>("shortPlan");
  v.handle = r.required<std::string>("handle");
  v.remaining = r.optional<double>("remaining");
  v.resetsAt = r.optional<Date>("resetsAt");
  v.window = r.required<QuotaWindow>("window");
  v.burnRatePerHour = r.required<std::int64_t>("burnRatePerHour");
  v.isFavorite = r.required<bool>("isFavorite");
  v.autoPauseNote = r.optional<std::string>("autoPauseNote");
  v.mappings = r.required<std::vector<HarnessMapping>>("mappings");
  v.lastUpdatedAt = r.required<Date>("lastUpdatedAt");
  // Taken as stored: `remaining` and `resetsAt` above are not recomputed from the first entry, so
  // they mirror the list just as far as they did in the JSON.
  v.quotaPeriods = r.optional<std::vector<QuotaPeriod>>("quotaPeriods");
  return v;
}

void JsonCodec<ClaudeUsage>::encode(JsonWriter& w, const ClaudeUsage& v) {
  w.beginObject();
  w.field("observedAt", v.observedAt);
  w.field("periods", v.periods);
  w.field("sessionID", v.sessionID);
  w.endObject();
}

ClaudeUsage JsonCodec<ClaudeUsage>::decode(JsonElement e) {
  ObjectReader r(e);
  ClaudeUsage v;
  v.sessionID = r.required<std::string>("sessionID");
  v.observedAt = r.required<Date>("observedAt");
  v.periods = r.required<std::vector<QuotaPeriod>>("periods");
  return v;
}

}  // namespace ravelind
