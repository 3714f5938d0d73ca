// LocalHarnessCollector: gathers this computer's agent activity into one device mirror.
//
// Each `collect` samples the device, finds every harness's logs and databases under the home,
// reads only what changed since the previous call (per-file cursors and per-database caches kept
// here), merges and folds the sessions, records usage in the usage history and assembles the
// mirror. One collector serves one task at a time; the sync loop keeps one for all its cycles,
// which is what makes reading incremental.
//
// `collect` fails only when the device sample or the usage history fails; unreadable harness files
// are counted per harness and shown on the mirror's harness instances.
//
// What makes a collection cheap (its result is always exactly that of reading every file in order
// and merging as described): log files are read on several threads and merged in enumeration
// order; each cursor's session is finalised again only when its parser, its title or the
// time-dependent part of the finalisation (a running session turning idle, a quota window
// expiring) changed; sub-agent folds and the Claude quota attachment are redone only for changed
// sessions; the usage history is merged from memory while its file is as the previous collection
// left it; timelines are expanded only for the events the mirror ships; the log folders are listed
// again only where the kernel reported a change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "collect/device_sampler.h"
#include "collect/mirror_assembly.h"
#include "collect/usage_history_cache.h"
#include "ingest/deepseek_harness_reader.h"
#include "ingest/harness_log_cursor.h"
#include "platform/file_stamp.h"
#include "platform/heap.h"
#include "platform/watched_listing.h"

namespace ravelind {

// Where the latest collection spent its time, in seconds, step by step (for the benchmark).
// history: the merge, and choosing the shipped timelines, which runs beside it; the file is
// written during the assembly, and historyWrite is what the collection still waited for it
// afterwards.
struct CollectionTimings {
  double device = 0, logs = 0, databases = 0, deepSeek = 0, fold = 0, sessions = 0, history = 0, assembly = 0,
         historyWrite = 0;
};

// How far one collection has got, for a progress display.
struct CollectionProgress {
  std::uint64_t files = 0;      // log files looked at
  std::uint64_t bytesRead = 0;  // log bytes read from disk
};

class LocalHarnessCollector {
 public:
  static constexpr const char* kLogExtension = ".jsonl";  // the session logs of both log harnesses

  // `identity` gives the device id (the installation identifier); `home` is taken once here.
  explicit LocalHarnessCollector(InstallationIdentitySource identity, std::filesystem::path home);

  // now: the collection time; historyDays and usageDays: how far back logs are read (the larger,
  // clamped to 1…366 days).
  [[nodiscard]] DeviceMirror collect(Date now, std::int64_t historyDays, std::int64_t usageDays);

  // Called on the collecting thread after log files it read; may be empty.
  void setProgressHandler(std::function<void(const CollectionProgress&)> handler) { progress_ = std::move(handler); }

  // Called on the collecting thread with one line for the user when a collection did something
  // the user must know of although it succeeded (a damaged usage history was saved aside); may be
  // empty. Never called when nothing went wrong.
  void setNoticeHandler(std::function<void(const std::string&)> handler) { notice_ = std::move(handler); }

  // Threads that read log files in one collection, the collecting thread included (at least 1).
  // Defaults to the processor count, at most 4. The result never depends on it.
  void setReadThreads(unsigned threads) {
    readThreads_ = threads < 1 ? 1 : threads;
    history_.setThreads(readThreads_);
  }

  // For a collector that collects once: the log folders are walked without setting up the watches,
  // and freed memory is not handed back to the system, both of which only make later collections
  // cheaper. The result never depends on it.
  void setCollectsOnce(bool once) { collectsOnce_ = once; }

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
  using SessionPtr = std::shared_ptr<const ParsedHarnessSession>;
  // A cursor's latest finalisation (without its timeline), with what it was made from.
  struct Finalized {
    std::uint64_t revision = 0;
    std::optional<std::string> title;
    std::uint64_t referenceKey = 0;
    SessionPtr session;  // null: the parser had no session yet
    // The session is kept without its usage samples, which a folded parent holds (see
    // foldSubAgents); finalising the cursor again gives them back.
    bool usageReleased = false;
    std::optional<std::string> loginAccount;  // the Codex login's account it was finalised with
  };
  struct CursorEntry {
    std::string identifier;
    HarnessLogCursor cursor;
    std::optional<Finalized> finalized;
    std::uint64_t seenIn = 0;  // the collection that last listed the file
  };
  struct DatabaseEntry {
    std::optional<SessionFileStamp> stamp;
    std::optional<SessionFileStamp> walStamp;
    Date cutoff;
    std::vector<SessionPtr> sessions;
  };
  // A sub-agent fold: the parent and the children folded into it, and the folded parent.
  struct Fold {
    SessionPtr parent;
    std::vector<SessionPtr> children;
    SessionPtr folded;
  };
  struct QuotaAttachment {
    SessionPtr session;
    ProviderAccount account;
    SessionPtr attached;
  };
  // What a session's entry of assembly_ (if any) and its shipped timeline were built from.
  struct Shipped {
    SessionPtr parsed;
    std::size_t events = 0;
    std::uint64_t lineage = 0;  // of the cursor its timeline came from (0: none)
  };
  struct Source;
  struct Collection;
  struct LogTask;

  void readLogs(Collection& c, Date now, Date cutoff);
  void readLogTask(LogTask& task, const Collection& c, Date now) const;
  void readDatabases(Collection& c, Date dbCutoff);
  void readDeepSeek(Collection& c, Date dbCutoff);
  void foldSubAgents(Collection& c, Date now);
  SessionPtr foldFamily(const Source& parent, const std::vector<Source>& children, const Collection& c, Date now) const;
  static bool usageReleased(const Source& source);
  SessionPtr withUsage(const Source& source, const Collection& c, Date now) const;
  // The account takes its handle from `device`, the collection's device sample.
  void attachClaudeQuota(Collection& c, const Device& device, Date now);
  void assemblySessions(const Collection& c, const std::vector<AgentSession>& list);
  // The steps after the session list: usage history, day totals, the mirror.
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
  WatchedListing listing_{kLogExtension};                   // the log folders, kept between collections
  std::unordered_map<std::string, CursorEntry> cursors_;  // by file path
  std::uint64_t collections_ = 0;
  std::optional<CPUTicks> lastCPUTicks_;
  std::map<std::filesystem::path, DatabaseEntry> databases_;
  std::unique_ptr<DeepSeekHarnessReader> deepSeek_;
  std::map<std::string, SessionPtr> deepSeekSessions_;  // as the latest collection handed them on
  std::map<std::string, Fold> folds_;  // by parent id
  std::optional<QuotaAttachment> quota_;
  UsageHistoryCache history_;
  SessionsByID assembly_;  // the accounts of the sessions that have one, as the mirror assembly reads them
  JsonMap<SharedList<TimelineEvent>> timelines_;  // what the mirror ships of each timeline
  std::map<std::string, Shipped> shipped_;
  std::vector<SessionPtr> listed_;       // the sessions sessionList_ was made from, in id order
  SharedList<AgentSession> sessionList_;  // their summaries, latest activity first
  unsigned readThreads_;
  bool collectsOnce_ = false;
  bool shipsTimelines_ = true;
  std::function<void(const CollectionProgress&)> progress_;
  std::function<void(const std::string&)> notice_;
  CollectionProgress lastProgress_;
  CollectionTimings lastTimings_;
};

}  // namespace ravelind
