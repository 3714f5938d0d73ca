/*
 * Checks three sets of rules on plain values, without files: which of several usage samples with
 * one id is kept, when quota periods expire and what that does to the account's own figures, and
 * which preference keys a document must have. Times are given as offsets from one fixed base, so
 * no result depends on the clock.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "model/account.h"
#include "model/agent_session.h"
#include "model/preferences.h"
#include "platform/error.h"

namespace ravelind {
namespace {

Date t(int seconds) { return Date(std::chrono::seconds(1740821405 + seconds)); }

// Builds a sample with the fields the choice between duplicates depends on. The session is the
// same throughout.
UsageSample sample(std::string id, std::int64_t in, std::int64_t out, Date when, std::optional<std::int64_t> cacheRead,
                   std::string tag) {
  UsageSample s;
  s.id = std::move(id);
  s.sessionID = "s";
  s.tokensIn = in;
  s.tokensOut = out;
  s.timestamp = when;
  s.cacheRead = cacheRead;
  s.model = std::move(tag);  // marks which sample won
  return s;
}

// The larger tokensIn + tokensOut wins. On equal sums, a sample with cacheRead beats one without;
// if that is equal too, the later timestamp wins, and after a full tie the first stays. In most
// cases the sums are 100 + 20 and 90 + 30, both 120, so that the later rules decide. In the last,
// INT64_MAX + 1 must beat INT64_MAX + 0 although the other sample is newer; a sum wrapped to 64
// bits would turn negative and lose.
TEST(DedupeUsageSamples, TieRules) {
  struct Case {
    const char* name;
    std::vector<UsageSample> samples;
    const char* winner;
  } cases[] = {
      {"equal sums: cacheRead wins",
       {sample("x", 100, 20, t(0), std::nullopt, "a"), sample("x", 90, 30, t(-5), 5, "b")},
       "b"},
      {"equal sums, no cacheRead: later wins",
       {sample("x", 100, 20, t(0), std::nullopt, "a"), sample("x", 90, 30, t(5), std::nullopt, "b")},
       "b"},
      {"equal sums, both cacheRead: later wins",
       {sample("x", 100, 20, t(0), 1, "a"), sample("x", 90, 30, t(5), 2, "b")},
       "b"},
      {"full tie keeps the first",
       {sample("x", 100, 20, t(0), std::nullopt, "a"), sample("x", 90, 30, t(0), std::nullopt, "b")},
       "a"},
      {"no cacheRead never replaces one with it",
       {sample("x", 100, 20, t(0), 1, "a"), sample("x", 90, 30, t(9), std::nullopt, "b")},
       "a"},
      {"larger sum wins even older and without cache",
       {sample("x", 100, 20, t(0), 1, "a"), sample("x", 100, 21, t(-99), std::nullopt, "b")},
       "b"},
      {"best so far carries through",
       {sample("x", 1, 1, t(0), std::nullopt, "a"), sample("x", 50, 0, t(0), std::nullopt, "b"),
        sample("x", 10, 0, t(9), 3, "c")},
       "b"},
      {"sums exact beyond 64 bits",
       {sample("x", INT64_MAX, 1, t(0), std::nullopt, "a"), sample("x", INT64_MAX, 0, t(9), std::nullopt, "b")},
       "a"},
  };
  for (auto& c : cases) {
    auto result = dedupeUsageSamples(c.samples);
    // Stops before result[0] is read, which would be out of bounds for an empty result.
    ASSERT_EQ(result.size(), 1u) << c.name;
    EXPECT_EQ(result[0].model, c.winner) << c.name;
  }
  EXPECT_TRUE(dedupeUsageSamples({}).empty());
}

TEST(DedupeUsageSamples, KeepsOnePerId) {
  auto result =
      dedupeUsageSamples({sample("a", 1, 0, t(0), std::nullopt, "1"), sample("b", 1, 0, t(0), std::nullopt, "2"),
                          sample("a", 2, 0, t(0), std::nullopt, "3")});
  // Sorted by id first, so the test doesn't depend on the order in which samples are returned.
  std::sort(result.begin(), result.end(), [](auto& x, auto& y) { return x.id < y.id; });
  ASSERT_EQ(result.size(), 2u);
  // For "a" the sums are 1 and 2, so the sample tagged 3 replaces the one tagged 1, even with "b"
  // between them.
  EXPECT_EQ(result[0].model, "3");
  EXPECT_EQ(result[1].model, "2");
}

TEST(QuotaPeriods, ActiveAndExpired) {
  // Without a period list, remaining and resetsAt together act as a single period of unknown
  // length.
  ProviderAccount legacy;
  legacy.remaining = 0.4;
  legacy.resetsAt = t(3600);
  auto active = legacy.activeQuotaPeriods(t(0));
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0], (QuotaPeriod{std::nullopt, 0.4, t(3600)}));
  EXPECT_TRUE(legacy.activeQuotaPeriods(t(3600)).empty());  // resetting exactly now has expired
  legacy.dropExpiredQuota(t(3600));
  EXPECT_FALSE(legacy.remaining);
  EXPECT_FALSE(legacy.resetsAt);

  // A list that is present but empty counts as the full answer: there is no active period, and
  // remaining and resetsAt are cleared although the reset is still an hour away. The list stays
  // present and empty, so the account doesn't fall back to the single-period form.
  ProviderAccount emptyList;
  emptyList.remaining = 0.4;
  emptyList.resetsAt = t(3600);
  emptyList.quotaPeriods.emplace();
  EXPECT_TRUE(emptyList.activeQuotaPeriods(t(0)).empty());
  emptyList.dropExpiredQuota(t(0));
  EXPECT_FALSE(emptyList.remaining);
  EXPECT_FALSE(emptyList.resetsAt);
  EXPECT_TRUE(emptyList.quotaPeriods && emptyList.quotaPeriods->empty());

  // At t(0) the first period has expired and the second has 60 seconds left. The account's own
  // figures pointed at the expired one, so they move to the survivor: 0.1 becomes 0.7 and t(0)
  // becomes t(60).
  ProviderAccount periods;
  periods.quotaPeriods = std::vector<QuotaPeriod>{{300, 0.1, t(0)}, {10080, 0.7, t(60)}};
  periods.remaining = 0.1;
  periods.resetsAt = t(0);
  periods.dropExpiredQuota(t(0));
  ASSERT_EQ(periods.quotaPeriods->size(), 1u);
  EXPECT_EQ(periods.remaining, 0.7);
  EXPECT_EQ(periods.resetsAt, t(60));

  // With no reset time there is nothing to expire, so remaining is kept.
  ProviderAccount untouched;
  untouched.remaining = 0.5;
  untouched.dropExpiredQuota(t(0));
  EXPECT_EQ(untouched.remaining, 0.5);
}

TEST(FleetPreferencesTest, DefaultsAndStrictKeys) {
  FleetPreferences fresh;
  EXPECT_FALSE(fresh.notifications.connectorErrors);
  EXPECT_TRUE(fresh.notifications.deviceOffline && fresh.notifications.approvalWaiting &&
              fresh.notifications.taskFinished && fresh.notifications.quotaLow && fresh.notifications.watchHaptics &&
              fresh.notifications.criticalAlerts && fresh.notifications.quietHoursEnabled &&
              fresh.notifications.quietHoursAllowApprovals);
  EXPECT_EQ(fresh.notifications.quietStart, 1320);
  EXPECT_EQ(fresh.privacy.historyRetentionDays, 30);
  EXPECT_TRUE(fresh.privacy.redactPrompts);
  EXPECT_FALSE(fresh.privacy.usageRetentionDays);

  // Gives both optional settings a value so that their keys are in the text; without() below
  // records a failure for a key it can't find.
  fresh.revokedBefore = JsonMap<Date>{{"dev-1", t(0)}};
  fresh.privacy.usageRetentionDays = 90;
  fresh.connectorEvents["dev-1:codexCLI"] = false;
  std::string json = encodeJson(fresh);
  FleetPreferences back = decodeJson<FleetPreferences>(json);
  EXPECT_EQ(back.revokedBefore, fresh.revokedBefore);
  EXPECT_EQ(back.connectorEvents, fresh.connectorEvents);
  EXPECT_EQ(back.notifications, fresh.notifications);

  // Swaps the first two letters for zz, so "favorites" becomes "zzvorites" and the length stays
  // the same. Keys need at least two characters, and at + 1 steps over the opening quote.
  auto without = [&](const std::string& key) {
    std::string text = json;
    auto at = text.find("\"" + key + "\":");
    EXPECT_NE(at, std::string::npos) << key;
    // Rename the key so the document lacks it but stays valid.
    text.replace(at + 1, key.size(), "zz" + key.substr(2));
    return text;
  };
  // The two optional settings may be missing. The keys in the loop may not: decoding throws
  // instead of filling in the defaults, even for a setting that has one.
  EXPECT_NO_THROW((void)decodeJson<FleetPreferences>(without("revokedBefore")));
  EXPECT_NO_THROW((void)decodeJson<FleetPreferences>(without("usageRetentionDays")));
  for (const char* key :
       {"favorites", "names", "removedDeviceIDs", "quietEnd", "redactPrompts", "requireFaceID", "connectorEvents"}) {
    EXPECT_THROW((void)decodeJson<FleetPreferences>(without(key)), Error) << key;
  }
}

}  // namespace
}  // namespace ravelind
