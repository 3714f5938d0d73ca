/*
 * Checks that a usage list behaves the same whether it holds its own samples or points to samples
 * in a vector it shares ownership of. Comparing, encoding, filtering and visiting by date are
 * covered, and a filtered list must outlive the owner it came from.
 */
#include "model/usage_list.h"

#include <gtest/gtest.h>

#include "json/json_writer.h"

namespace ravelind {
namespace {

UsageSample sample(const std::string& id, std::int64_t tokens) {
  UsageSample s;
  s.id = id;
  s.sessionID = "D:codex:s";
  s.tokensIn = tokens;
  s.deviceID = "D";
  return s;
}

std::string encoded(const auto& list) {
  std::string out;
  JsonWriter(out).value(list);
  return out;
}

// A list that refers to samples another owns reads, compares and encodes like one that holds
// copies of them, and keeps them alive on its own.
TEST(UsageList, RefersToSamplesItsKeeperOwns) {
  auto owner = std::make_shared<std::vector<UsageSample>>(std::vector{sample("a", 1), sample("b", 2), sample("c", 3)});
  // Picks the elements at 2 and 0, so the list's order is c, a, independent of the order in the
  // vector.
  UsageList referring({&(*owner)[2], &(*owner)[0]}, owner);
  UsageList holding{sample("c", 3), sample("a", 1)};
  EXPECT_EQ(referring, holding);
  EXPECT_FALSE(referring.sharesWith(holding));
  EXPECT_EQ(encoded(referring), encoded(holding.items()));
  EXPECT_NE(referring, UsageList{sample("c", 3)});

  UsageList fewer = referring.without([](const UsageSample& s) { return s.id == "c"; });
  // Drops the other two holders of the vector, so what follows reads valid memory only if the
  // filtered list took a share of the ownership.
  owner.reset();
  referring = {};
  ASSERT_EQ(fewer.size(), 1u);
  EXPECT_EQ(fewer.front(), sample("a", 1));
  EXPECT_EQ(std::vector<UsageSample>(fewer.begin(), fewer.end()), std::vector{sample("a", 1)});
}

TEST(UsageList, VisitsTheSamplesSinceADateInOrder) {
  Date now = Date(std::chrono::seconds(1'740'821'405));
  std::vector<UsageSample> samples{sample("a", 1), sample("b", 2), sample("c", 3), sample("d", 4)};
  for (int k : {0, 1, 2, 3})
    samples[static_cast<std::size_t>(k)].timestamp = now - std::chrono::seconds(k % 2 == 0 ? 60 : 1);
  // The times are now a at -60 s, b at -1 s, c at 0 and d at -1 s, deliberately out of date order.
  samples[2].timestamp = now;
  UsageList list(samples);
  std::string seen;
  // The limit is inclusive, so b and d at exactly -1 s are visited. The order is that of the list,
  // not of the dates.
  list.forEachSince(now - std::chrono::seconds(1), [&](const UsageSample& s) { seen += s.id; });
  EXPECT_EQ(seen, "bcd");
  seen.clear();
  // With c gone, the newest sample is one second old, so nothing reaches the limit.
  list.without([](const UsageSample& s) { return s.id == "c"; }).forEachSince(now, [&](const UsageSample& s) {
    seen += s.id;
  });
  EXPECT_EQ(seen, "");
}

}  // namespace
}  // namespace ravelind
