// LocalHarnessCollector: gathers this computer's agent activity into one device mirror.
//
// Each `collect` samples the device and runs the stages in order, each of which keeps what it
// read between collections and reads only what changed since:
//   1. LogFileStage (log_file_stage.h): Claude Code and Codex JSONL logs, one cursor per file;
//   2. SessionDatabaseStage (session_database_stage.h): the OpenCode and ZCode databases;
//   3. DeepSeekStage (deepseek_stage.h): DeepSeek Harness;
//   4. SubAgentFolding (sub_agent_folding.h), then ClaudeQuotaAttachment
//      (claude_quota_attachment.h): sub-agents into their parents, the Claude quota onto its session;
//   5. SessionList (session_list.h): the summaries, latest first;
//   6. UsageHistoryCache (usage_history_cache.h) beside ShippedTimelines (shipped_timelines.h): the
//      usage history merged and written, and the timeline events the mirror ships;
//   7. the mirror assembly (mirror_assembly.h).
// The collector only orders the stages; each stage's header says what it caches. One collector
// serves one task at a time; the sync loop keeps one for all its cycles, which is what makes
// reading incremental. The result is always exactly that of reading every file in order and
// merging as described.
//
// `collect` fails only when the device sample or the usage history fails; unreadable harness files
// are counted per harness and shown on the mirror's harness instances.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collect/claude_quota_attachment.h"
#include "collect/collection_sources.h"
#include "collect/deepseek_stage.h"
#include "collect/device_sampler.h"
#include "collect/diagnostics.h"
#include "collect/log_file_stage.h"
#include "collect/session_database_stage.h"
#include "collect/session_list.h"
#include "collect/shipped_timelines.h"
#include "collect/sub_agent_folding.h"
#include "collect/usage_history_cache.h"
#include "platform/heap.h"

namespace ravelind {

// Where the latest collection spent its time, in seconds, step by step (for the benchmark).
// history: the merge, and choosing the shipped timelines, which runs beside it; the file is
// written during the assembly, and historyWrite is what the collection still waited for it
// afterwards.
struct CollectionTimings {
  double device = 0, logs = 0, databases = 0, deepSeek = 0, fold = 0, sessions = 0, history = 0, assembly = 0,
         historyWrite = 0;
};

class LocalHarnessCollector {
 public:
  static constexpr const char* kLogExtension = LogFileStage::kLogExtension;

  // `identity` gives the device id (the installation identifier); `home` is taken once here.
  explicit LocalHarnessCollector(InstallationIdentitySource identity, std::filesystem::path home);

  // now: the collection time; historyDays and usageDays: how far back logs are read (the larger,
  // clamped to 1…366 days).
  [[nodiscard]] DeviceMirror collect(Date now, std::int64_t historyDays, std::int64_t usageDays);

  // Called on the collecting thread after log files it read; may be empty.
  void setProgressHandler(std::function<void(const CollectionProgress&)> handler) { progress_ = std::move(handler); }

  // Called on the collecting thread, at most once per cause and collection, with a line for the
  // user about each failure a collection recovered from (diagnostics.h): a file it could not read,
  // a damaged usage history saved aside. May be empty. Never called when nothing went wrong; also
  // called for what a collection met before it failed.
  void setDiagnostics(DiagnosticSink sink) { diagnostics_ = std::move(sink); }

  // Threads that read log files in one collection, the collecting thread included (at least 1).
  // Defaults to the processor count, at most 4. The result never depends on it.
  void setReadThreads(unsigned threads) {
    readThreads_ = threads < 1 ? 1 : threads;
    logs_.setReadThreads(readThreads_);
    history_.setThreads(readThreads_);
  }

  // For a collector that collects once: the log folders are walked without setting up the watches,
  // and freed memory is not handed back to the system, both of which only make later collections
  // cheaper. The result never depends on it.
  void setCollectsOnce(bool once) {
    collectsOnce_ = once;
    logs_.setCollectsOnce(once);
  }

  // For a caller that shows what the mirror counts and never its timelines (the summary): the
  // mirror comes without timelines, so no event body is read for them. All else is unchanged.
  void setShipsTimelines(bool ships) { shipsTimelines_ = ships; }

  const CollectionTimings& lastTimings() const { return lastTimings_; }

  // How the latest collection merged the usage history.
  UsageHistoryCache::Path lastHistoryPath() const { return history_.lastPath(); }

  const std::filesystem::path& home() const { return home_; }
  // Bytes of log files read by the latest collection.
  std::uint64_t lastBytesRead() const { return lastProgress_.bytesRead; }

 private:
  // The steps after the session list: usage history, day totals, the mirror.
  DeviceMirror collectStages(Collection& c, Date now, std::int64_t historyDays, std::int64_t usageDays);
  DeviceMirror historyAndAssembly(Collection& c, std::vector<SessionPtr> batch, bool sameSessions, Device device,
                                  Date now, CollectionTimings& timings);

  // First, so it goes last: what a collector held goes back to the system with it. Left in the
  // allocator's per-thread pools, it would not all be found again by the next collector's threads,
  // which may be handed other pools, and that collector's memory would come on top of it.
  struct FreedPagesReleased {
    ~FreedPagesReleased() { heap::releaseFreePages(); }
  } freedPagesReleased_;
  InstallationIdentitySource identity_;
  std::filesystem::path home_;
  std::optional<CPUTicks> lastCPUTicks_;
  LogFileStage logs_;
  SessionDatabaseStage databases_;
  DeepSeekStage deepSeek_;
  SubAgentFolding folding_;
  ClaudeQuotaAttachment quota_;
  SessionList sessionList_;
  UsageHistoryCache history_;
  ShippedTimelines timelines_;
  unsigned readThreads_;
  bool collectsOnce_ = false;
  bool shipsTimelines_ = true;
  std::function<void(const CollectionProgress&)> progress_;
  DiagnosticSink diagnostics_;
  CollectionProgress lastProgress_;
  CollectionTimings lastTimings_;
};

}  // namespace ravelind
