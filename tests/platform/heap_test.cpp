// The allocator settings a one-command process restarts with, whatever the environment held.
#include "platform/heap.h"

#include <gtest/gtest.h>

namespace ravelind {
namespace {

TEST(Heap, HugePageSettingsKeepWhatTheEnvironmentSays) {
  const std::string ours = "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=67108864";
  EXPECT_EQ(heap::hugePageSettings(std::nullopt), ours);
  EXPECT_EQ(heap::hugePageSettings(""), ours);
  EXPECT_EQ(heap::hugePageSettings("glibc.malloc.check=3"), "glibc.malloc.check=3:" + ours);
  EXPECT_EQ(heap::hugePageSettings("glibc.malloc.top_pad=4096"), "glibc.malloc.top_pad=4096:glibc.malloc.hugetlb=1");
  // Already there (which is also how the restarted process knows not to restart again), or refused.
  EXPECT_EQ(heap::hugePageSettings(ours), std::nullopt);
  EXPECT_EQ(heap::hugePageSettings("glibc.malloc.hugetlb=0"), std::nullopt);
}

}  // namespace
}  // namespace ravelind
