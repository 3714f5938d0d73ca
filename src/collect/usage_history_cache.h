// UsageHistoryCache: the collector's usage history merge, remembered between collections; the
// fast paths of the design in usage_history.h.
//
// `merge` gives exactly what UsageHistory::merge gives for the same file, batch and time, and
// leaves the file as that would. It keeps the merged list of its previous call: while the file
// still has the stamp this cache left it with, the list is the file's content (dates in whole
// seconds), so it is not read again; when, besides, no session's samples changed and no sample
// moved into or out of the retention window, the previous list is the answer and nothing is
// encoded. Any other file is read again: exactly (UsageHistory::readExact) when it is laid out as
// this program writes it, otherwise through the plain merge.
//
// The batch is given as the collection's sessions, whose samples, labelled with the session's
// device, harness and account provider (labelUsage), are the samples the collector hands to the
// history. Sessions are compared by identity first, then by value, so a collector that hands on
// the same session objects pays nothing for them. The merged list refers to the sessions' samples
// and keeps the sessions alive while any copy of it lives: a year of history is then a few bytes a
// sample instead of a second copy of every sample.
//
// `startMerge` returns the list while the file may still be being written on a thread of its own
// (a tenth of a second or more for a year of history, which a collection spends assembling);
// `finishWrite` waits for it. Each merge that may write holds the history's lock from its reading
// to the end of its write and reads through the one descriptor it measured.
//
// One per collector; not thread-safe. Failures are UsageHistory::merge's; the cache then forgets
// what it knew and the next call reads the file. They come from `merge`, or from `finishWrite`
// after `startMerge`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "collect/usage_history.h"
#include "model/agent_session.h"
#include "model/usage_list.h"
#include "platform/file_stamp.h"

namespace ravelind {

class UsageHistoryCache {
 public:
  using SessionPtr = std::shared_ptr<const ParsedHarnessSession>;

  // parseBatchBytes: how the history file is read (UsageHistory's); tests make it small.
  explicit UsageHistoryCache(std::size_t parseBatchBytes = UsageHistory::kParseBatchBytes)
      : parseBatchBytes_(parseBatchBytes) {}

  // sessions: in session-id order, as the collector's map holds them.
  // The result is shared with the cache: an unchanged merge hands out the previous list again.
  [[nodiscard]] UsageList merge(const std::filesystem::path& file, std::vector<SessionPtr> sessions, Date now);

  // `merge`, except that the file may still be being written when it returns. The list stays valid
  // whatever becomes of the file. Call `finishWrite` before anything else of this cache; a new
  // `startMerge` and the destructor wait for an unfinished write and ignore its failure.
  [[nodiscard]] UsageList startMerge(const std::filesystem::path& file, std::vector<SessionPtr> sessions, Date now);
  // Waits for the file of the latest `startMerge` and throws its failure; nothing when it was not
  // written or is finished.
  void finishWrite();

  // How many threads reading and writing the history file may use (default 1).
  void setThreads(unsigned threads) { threads_ = threads < 1 ? 1 : threads; }

  // How the latest merge was done, for tests and the benchmark.
  enum class Path { fromFile, inMemory, unchanged };
  Path lastPath() const { return lastPath_; }
  // Set when the latest merge found the file damaged: what it kept and where the old bytes went.
  const std::optional<UsageHistory::Recovery>& lastRecovery() const { return recovery_; }

 private:
  // Which samples the retention filter at `now` would take from the combined list: the filter
  // keeps the same samples at any time with the same answers to these comparisons.
  struct Window {
    std::optional<Date> oldestKept, newestKept, newestTooOld, oldestTooNew;
    bool sameAt(Date now) const;
  };

  // A sample of the merged list: the sample of a session of the batch, labelled (session index,
  // sample index), or one of stored_ (session kStored). Most of a history is the batch's own
  // samples, so the list costs a few bytes a sample instead of a second copy of them. A record of
  // a file just read that the batch replaces is not held at all (session kReplaced): only its
  // place in the file is.
  static constexpr std::uint32_t kStored = UINT32_MAX;
  static constexpr std::uint32_t kReplaced = UINT32_MAX - 1;
  struct Kept {
    std::uint32_t session, sample;
  };
  const UsageSample& unlabelled(const Kept& kept) const;
  UsageSample materialize(const Kept& kept) const;
  bool equalsKept(const UsageSample& sample, const Kept& kept, bool inFile) const;

  // The batch's samples in id order, and the sessions they name (defined in the .cpp).
  struct BatchOrder;
  class FileReplacements;
  // For a batch group (its first index in the order) whose id has a replaced record of the file
  // with the same bytes as the group's winner: that record's index in the file. In group order.
  struct EqualRecord {
    std::size_t group;
    std::uint32_t record;
  };

  bool sameBatch(const std::vector<SessionPtr>& sessions) const;
  static UsageList listOf(const std::vector<SessionPtr>& sessions, const std::vector<Kept>& kept,
                          const std::shared_ptr<const std::vector<UsageSample>>& stored);
  // write: write the file even when the content equals merged_ (there are no old bytes). Leaves
  // the file to write, when it changed, in toWrite_.
  UsageList mergeInMemory(const BatchOrder& batch, Date now, bool write, const std::vector<EqualRecord>& equalRecords);
  void keepFromFileMerge(const std::vector<SessionPtr>& sessions, const std::vector<UsageSample>& merged);

  std::filesystem::path file_;
  std::optional<SessionFileStamp> stamp_;  // the file as the latest merge left it
  bool known_ = false;                     // merged_, sessions_ and window_ describe the file
  bool settled_ = false;                   // merging the same batch again at a time inside window_ gives merged_
  std::vector<SessionPtr> sessions_;
  std::vector<Kept> merged_;  // the latest merged list, in id order
  // merged_'s samples that are no batch session's (whole-second dates); shared with the lists handed out
  std::shared_ptr<const std::vector<UsageSample>> stored_ = std::make_shared<const std::vector<UsageSample>>();
  UsageList result_;                          // merged_ as the latest merge returned it
  std::vector<std::uint32_t> recordLengths_;  // of merged_'s records in the file; empty: not known
  Window window_;
  Path lastPath_ = Path::fromFile;
  std::size_t parseBatchBytes_;
  unsigned threads_ = 1;
  // Per record of the list to write: its equal record in the file, or -1.
  std::optional<std::vector<std::int64_t>> toWrite_;
  // The new file's record lengths and stamp. Made by std::async, so its destructor waits for the
  // write.
  struct Written {
    std::vector<std::uint32_t> recordLengths;
    SessionFileStamp stamp;  // of the written file itself
  };
  std::future<Written> writing_;
  std::optional<UsageHistory::Recovery> recovery_;
};

// A session's usage samples as the collector hands them to the history: each with the session's
// device id and harness, and the provider of its account (absent without one).
void appendLabelledUsage(std::vector<UsageSample>& out, const ParsedHarnessSession& parsed);
// Gives the session's own samples those labels. The history's list refers to a sample that carries
// them where it is; it holds a labelled copy of any other.
void labelUsage(ParsedHarnessSession& parsed);

}  // namespace ravelind
