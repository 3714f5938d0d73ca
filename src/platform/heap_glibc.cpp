#include "platform/heap.h"

#include <malloc.h>

namespace ravelind::heap {

// Below the history's sample list (about 32 MiB at a year of heavy use) and far above what parsing
// allocates again and again, which the heap keeps serving without system calls.
constexpr int kLargeBlockBytes = 16 * 1024 * 1024;

void mapLargeBlocksApart() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
  // A fixed threshold also stops the allocator from raising the trim threshold: left at its
  // default, the heap's top would shrink and regrow, faulting its pages in again, every cycle.
  // Free pages go back through releaseFreePages instead.
  mallopt(M_TRIM_THRESHOLD, 2 * kLargeBlockBytes);
#endif
}

void releaseFreePages() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace ravelind::heap
