// The reply-key set must answer "seen before" exactly, across growth and for the key whose value
// doubles as the empty slot.
#include <gtest/gtest.h>

#include "ingest/response_key_set.h"

namespace ravelind {
namespace {

TEST(ResponseKeySet, RemembersEveryKeyAcrossGrowth) {
  ResponseKeySet set;
  // Keys that collide in the low bits the table indexes with, and the all-zero key.
  std::vector<ResponseKey> keys{{0, 0}};
  for (std::uint64_t i = 1; i < 5000; ++i) keys.push_back({i << 32, i % 3});
  for (const ResponseKey& key : keys) EXPECT_TRUE(set.insert(key));
  for (const ResponseKey& key : keys) EXPECT_FALSE(set.insert(key));
  EXPECT_TRUE(set.insert({1, 1}));
}

}  // namespace
}  // namespace ravelind
