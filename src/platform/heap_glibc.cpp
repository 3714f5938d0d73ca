#include "platform/heap.h"

#include <malloc.h>

namespace ravelind::heap {

// Below the history's sample list (about 32 MiB at a year of heavy use) and far above what parsing
// allocates again and again, which the heap keeps serving without system calls.
constexpr int kLargeBlockBytes = 16 * 1024 * 1024;

void mapLargeBlocksApart() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
#endif
}

void releaseFreePages() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace ravelind::heap
