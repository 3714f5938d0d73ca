#include "platform/heap.h"

#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>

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

namespace {

constexpr const char* kSettingsVariable = "GLIBC_TUNABLES";
// Huge pages for the heap, and a heap that grows 64 MiB at a time: with smaller steps most of it
// was still faulted in small pages (at 32 MiB half the faults remained, at 2 MiB nearly all).
constexpr std::string_view kHugePages = "glibc.malloc.hugetlb=1";
constexpr std::string_view kGrowthStep = "glibc.malloc.top_pad=67108864";

}  // namespace

std::optional<std::string> hugePageSettings(std::optional<std::string_view> current) {
  std::string settings(current.value_or(""));
  if (settings.find("glibc.malloc.hugetlb") != std::string::npos) return std::nullopt;
  if (!settings.empty()) settings += ':';
  settings += kHugePages;
  if (settings.find("glibc.malloc.top_pad") == std::string::npos) {
    settings += ':';
    settings += kGrowthStep;
  }
  return settings;
}

void restartWithHugePages(char** argv) {
#if defined(__GLIBC__)
  const char* current = std::getenv(kSettingsVariable);
  std::optional<std::string> settings =
      hugePageSettings(current ? std::optional<std::string_view>(current) : std::nullopt);
  if (!settings || argv == nullptr || argv[0] == nullptr) return;
  // A set-user-id start ignores or erases the settings, and would restart again and again.
  if (::getauxval(AT_SECURE) != 0) return;
  std::optional<std::string> before = current ? std::optional<std::string>(current) : std::nullopt;
  if (::setenv(kSettingsVariable, settings->c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not restarted: go on as started, with the environment as it was.
  if (before) {
    ::setenv(kSettingsVariable, before->c_str(), 1);
  } else {
    ::unsetenv(kSettingsVariable);
  }
#else
  (void)argv;
#endif
}

void releaseFreePages() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace ravelind::heap
