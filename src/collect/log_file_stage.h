// LogFileStage: the sessions of the harnesses that write JSONL logs (Claude Code's projects, Codex's
// sessions and archived sessions), read incrementally.
//
// It owns the log folders' listing (kept between collections, listed again only where the kernel
// reported a change) and one cursor per log file, by path. Each `read` lists the files modified
// since the cutoff, reads only what each file gained, on several threads, and adds the sessions to
// the collection in enumeration order. A cursor's session is finalised again only when its parser,
// its title or the time-dependent part of the finalisation changed; otherwise the previous
// collection's session object is handed on. A cursor whose file was not listed is dropped.
//
// Failures: a file that cannot be read is counted in the collection's read failures, and its stored
// cursor is left as it was, so the next collection retries it. Anything else (memory running out)
// is thrown, on the collecting thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>

#include "collect/collection_sources.h"
#include "platform/watched_listing.h"

namespace ravelind {

class LogFileStage {
 public:
  static constexpr const char* kLogExtension = ".jsonl";  // the session logs of both log harnesses

  explicit LogFileStage(std::filesystem::path home);

  // The Codex titles (index and thread database) and the Codex login's account, which the
  // finalisation of Codex sessions uses. Missing or unreadable sources give none: titles and the
  // login are niceties that never fail a collection.
  void readCodexContext(Collection& c) const;

  // Reads the logs modified since `cutoff` into `c`. `progress` (may be empty) is called on the
  // collecting thread after files it read.
  void read(Collection& c, Date now, Date cutoff, const std::function<void(const CollectionProgress&)>& progress);

  // Threads that read log files (at least 1), the collecting thread included.
  void setReadThreads(unsigned threads) { readThreads_ = threads; }
  // Walk the folders without setting up the watches (for a collector that collects once).
  void setCollectsOnce(bool once) { collectsOnce_ = once; }

 private:
  struct Task;
  void readTask(Task& task, const Collection& c, Date now) const;

  std::filesystem::path home_;
  WatchedListing listing_{kLogExtension};
  std::unordered_map<std::string, LogCursorEntry> cursors_;  // by file path
  std::uint64_t collections_ = 0;
  unsigned readThreads_ = 1;
  bool collectsOnce_ = false;
};

}  // namespace ravelind
