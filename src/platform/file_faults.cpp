/*
 * Keeps one pending fault per file operation behind a mutex, with an atomic flag that spares
 * callers the lock while nothing is armed. Firing empties the slot but leaves the flag set until
 * clearFileFaults runs.
 */
#include "platform/file_faults.h"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

namespace ravelind {
namespace {

struct Faults {
  std::mutex mutex;
  std::array<std::optional<FileFault>, 5> armed;
};

std::atomic<bool> anyArmed{false};

Faults& faults() {
  static Faults instance;
  return instance;
}

}  // namespace

void injectFileFault(FileFault fault) {
  Faults& all = faults();
  std::lock_guard lock(all.mutex);
  all.armed[static_cast<std::size_t>(fault.operation)] = fault;
  anyArmed.store(true, std::memory_order_relaxed);
}

void clearFileFaults() {
  Faults& all = faults();
  std::lock_guard lock(all.mutex);
  all.armed.fill(std::nullopt);
  anyArmed.store(false, std::memory_order_relaxed);
}

int takeFileFault(FileOperation operation) {
  if (!anyArmed.load(std::memory_order_relaxed)) return 0;
  Faults& all = faults();
  std::lock_guard lock(all.mutex);
  std::optional<FileFault>& fault = all.armed[static_cast<std::size_t>(operation)];
  if (!fault) return 0;
  // With after = 2, two calls return 0 and count down to 0; the third returns the error and
  // disarms the slot.
  if (fault->after > 0) {
    --fault->after;
    return 0;
  }
  int error = fault->error;
  fault.reset();
  return error;
}

}  // namespace ravelind
