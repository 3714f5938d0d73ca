#include "collect/local_harness_collector.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "collect/usage_history.h"
#include "platform/heap.h"
#include "platform/local_calendar.h"
#include "platform/paths.h"

namespace ravelind {
namespace {

constexpr std::int64_t kDay = 86'400;

unsigned defaultReadThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

}  // namespace

LocalHarnessCollector::LocalHarnessCollector(InstallationIdentitySource identity, std::filesystem::path home)
    : identity_(std::move(identity)),
      home_(std::move(home)),
      logs_(home_),
      databases_(home_),
      deepSeek_(home_),
      quota_(home_),
      readThreads_(defaultReadThreads()) {
  logs_.setReadThreads(readThreads_);
  history_.setThreads(readThreads_);
}

namespace {

// Each call stores the seconds since the previous call (or since it was made) into its argument.
auto stepClock() {
  return [lap = std::chrono::steady_clock::now()](double& into) mutable {
    auto at = std::chrono::steady_clock::now();
    into = std::chrono::duration<double>(at - lap).count();
    lap = at;
  };
}

}  // namespace

DeviceMirror LocalHarnessCollector::collect(Date now, std::int64_t historyDays, std::int64_t usageDays) {
  Collection c;
  auto report = [&] {
    if (!diagnostics_) return;
    for (const auto& [cause, line] : c.diagnostics) diagnostics_(cause, line);
  };
  try {
    DeviceMirror mirror = collectStages(c, now, historyDays, usageDays);
    report();
    return mirror;
  } catch (...) {
    report();
    throw;
  }
}

DeviceMirror LocalHarnessCollector::collectStages(Collection& c, Date now, std::int64_t historyDays,
                                                  std::int64_t usageDays) {
  CollectionTimings timings;
  auto clock = stepClock();
  Device device = sampleDevice(lastCPUTicks_, identity_);
  c.deviceID = device.id;
  logs_.readCodexContext(c);
  clock(timings.device);

  std::int64_t days = std::clamp<std::int64_t>(std::max(historyDays, usageDays), 1, 366);
  Date cutoff = now - std::chrono::seconds(days * kDay);
  logs_.read(c, now, cutoff, progress_);
  clock(timings.logs);
  Date dbCutoff = startOfLocalDay(cutoff);
  databases_.read(c, dbCutoff);
  clock(timings.databases);
  deepSeek_.read(c, dbCutoff);
  clock(timings.deepSeek);
  folding_.fold(c, now, readThreads_);
  quota_.attach(c, device, now);
  clock(timings.fold);

  std::vector<SessionPtr> batch;
  batch.reserve(c.sessionsByID.size());
  for (const auto& [id, source] : c.sessionsByID) batch.push_back(source.parsed);
  // The same session objects as at the previous collection make the same list and the same
  // shipped timelines.
  bool sameSessions = !sessionList_.update(batch);
  clock(timings.sessions);

  try {
    return historyAndAssembly(c, std::move(batch), sameSessions, std::move(device), now, timings);
  } catch (...) {
    sessionList_.forget();  // the assembly may not have seen this list: the next collection builds it again
    throw;
  }
}

DeviceMirror LocalHarnessCollector::historyAndAssembly(Collection& c, std::vector<SessionPtr> batch, bool sameSessions,
                                                       Device device, Date now, CollectionTimings& timings) {
  auto clock = stepClock();
  std::filesystem::path historyFile = UsageHistory::inDataDirectory(paths::dataDirectory()).file();
  // The shipped timelines depend on the sessions alone, so they are chosen (and their bodies read)
  // on a thread of their own while the history merges; the history file is written on another
  // while the mirror is assembled from the merged list. Each touches only its own members.
  std::future<void> timelines;
  if (!sameSessions) {
    timelines =
        std::async(std::launch::async, [&] { timelines_.update(c, sessionList_.list().items(), shipsTimelines_); });
  }
  UsageList merged = history_.startMerge(historyFile, std::move(batch), now);
  if (const auto& recovery = history_.lastRecovery()) {
    c.report(kDiagnosticUsageHistory, "The usage history was damaged: kept " + std::to_string(recovery->recordsKept) +
                                          " of its " + std::to_string(recovery->recordsKept + recovery->recordsLost) +
                                          " records; the damaged file was saved as " + recovery->savedAs.string() +
                                          ".");
  }
  if (timelines.valid()) timelines.get();
  clock(timings.history);

  Date startOfToday = startOfLocalDay(now);
  Date startOfYesterday = startOfPreviousLocalDay(now);
  device.tokensToday = 0;
  device.tokensYesterday = 0;
  merged.forEachSince(startOfYesterday, [&](const UsageSample& sample) {
    std::int64_t& total = sample.timestamp >= startOfToday ? device.tokensToday : device.tokensYesterday;
    total = addTokens(total, sampleTokens(sample));
  });
  lastProgress_ = c.progress;
  DeviceMirror mirror =
      assembleMirror(AssemblyInput{now, startOfToday, std::move(device), sessionList_.list(), timelines_.accounts(),
                                   c.readFailures, std::move(merged), timelines_.timelines()});
  clock(timings.assembly);
  history_.finishWrite();
  clock(timings.historyWrite);
  lastTimings_ = timings;
  // A collection that changed anything dropped lists and sessions the next one will not fill
  // exactly; their pages go back instead of adding to the next collection's peak. A collector that
  // collects once has no next collection to make room for.
  if (!collectsOnce_ && (!sameSessions || history_.lastPath() != UsageHistoryCache::Path::unchanged)) {
    heap::releaseFreePages();
  }
  return mirror;
}

}  // namespace ravelind
