#include "json/key_order.h"

#include <gtest/gtest.h>

namespace ravelind {
namespace {

struct Ordered {
  const char* lower;
  const char* higher;
};

TEST(JsonKeyOrder, SortsCaseInsensitivelyWithNumericRuns) {
  const Ordered cases[] = {
      {"deviceID", "deviceIDs"},
      {"cacheWrite", "cacheWriteHour"},
      {"tokensIn", "tokensOut"},
      {"dev:claude:9", "dev:claude:10"},  // digits by value, not bytewise
      {"dev:codex:2x", "dev:codex:10"},
      {"apple", "Banana"},  // case folded before comparing
      {"Apple", "apple"},   // equal when folded: byte order decides
      {"a01", "a1"},        // equal value: byte order decides
      {"a", "a0"},
      {"isRead", "kind"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(jsonKeyLess(c.lower, c.higher)) << c.lower << " < " << c.higher;
    EXPECT_FALSE(jsonKeyLess(c.higher, c.lower)) << c.higher << " !< " << c.lower;
  }
  EXPECT_FALSE(jsonKeyLess("same", "same"));
}

TEST(JsonKeyOrder, OrdersAMapOfSessionIds) {
  JsonMap<int> map{{"d:claude:10", 1}, {"d:claude:9", 2}, {"d:Claude:9", 3}};
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"d:Claude:9", "d:claude:9", "d:claude:10"}));
}

}  // namespace
}  // namespace ravelind
