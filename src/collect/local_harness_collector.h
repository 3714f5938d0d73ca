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
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "collect/device_sampler.h"
#include "collect/mirror_assembly.h"
#include "ingest/deepseek_harness_reader.h"
#include "ingest/harness_log_cursor.h"
#include "platform/file_stamp.h"

namespace ravelind {

// How far one collection has got, for a progress display.
struct CollectionProgress {
  std::uint64_t files = 0;      // log files looked at
  std::uint64_t bytesRead = 0;  // log bytes read from disk
};

class LocalHarnessCollector {
 public:
  // `identity` gives the device id (the installation identifier); `home` is taken once here.
  explicit LocalHarnessCollector(InstallationIdentitySource identity, std::filesystem::path home);

  // now: the collection time; historyDays and usageDays: how far back logs are read (the larger,
  // clamped to 1…366 days).
  [[nodiscard]] DeviceMirror collect(Date now, std::int64_t historyDays, std::int64_t usageDays);

  // Called on the collecting thread after each log file; may be empty.
  void setProgressHandler(std::function<void(const CollectionProgress&)> handler) { progress_ = std::move(handler); }

  const std::filesystem::path& home() const { return home_; }
  // Bytes of log files read by the latest collection.
  std::uint64_t lastBytesRead() const { return lastProgress_.bytesRead; }

 private:
  struct CursorEntry {
    std::string identifier;
    HarnessLogCursor cursor;
  };
  struct DatabaseEntry {
    std::optional<SessionFileStamp> stamp;
    std::optional<SessionFileStamp> walStamp;
    Date cutoff;
    std::vector<ParsedHarnessSession> sessions;
  };
  struct Collection;

  void readLogs(Collection& c, Date now, Date cutoff);
  void readDatabases(Collection& c, Date dbCutoff);
  void readDeepSeek(Collection& c, Date dbCutoff);
  static void foldSubAgents(SessionsByID& sessions);
  void attachClaudeQuota(Collection& c, Date now);

  InstallationIdentitySource identity_;
  std::filesystem::path home_;
  std::map<std::filesystem::path, CursorEntry> cursors_;
  std::optional<CPUTicks> lastCPUTicks_;
  std::map<std::filesystem::path, DatabaseEntry> databases_;
  std::unique_ptr<DeepSeekHarnessReader> deepSeek_;
  std::function<void(const CollectionProgress&)> progress_;
  CollectionProgress lastProgress_;
};

}  // namespace ravelind
