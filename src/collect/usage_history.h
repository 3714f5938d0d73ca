// The usage history: every token-usage sample seen in the last 366 days, kept in one JSON file
// and merged with each collection's samples. This header is the design of both of its files; the
// other, usage_history_cache.h, holds the fast paths.
//
// What the file holds: a compact JSON array of `UsageSample` records sorted by id, one per id,
// nothing else (no header, no version but the file name's "v1").
//
// The rule (`UsageHistory::merge`, the plain path): read the whole file, drop the stored samples of
// every session the batch brings, add the batch, collapse by id, keep 366 days, rewrite the file
// atomically when its bytes change. Writers hold the history's lock (a lock file beside it) for
// the whole read-merge-write, so two processes collecting at once merge into what the other wrote.
// Nothing stored is given up silently: a file that exists but cannot be read fails the merge and
// stays; a damaged one keeps every record that still decodes, and its bytes are saved beside it
// ("usage-history-v1.json.damaged-<UTC date>") before it is replaced.
//
// The fast paths, each giving exactly the rule's answer and file:
//   - exact reading (`readExact`, here): a file laid out exactly as this program writes it is
//     read in runs side by side, and records the batch replaces are only counted, never decoded
//     (a new process's first collection would otherwise decode a year of records to drop most);
//   - the merge from memory (UsageHistoryCache): while the file has the stamp the previous merge
//     left, its content is that merge's list, so it is not read at all (every 15 s cycle);
//   - the unchanged merge (UsageHistoryCache): no session's samples changed and no sample crossed
//     the retention edge, so the previous list is the answer and nothing is written (most cycles);
//   - record copying and the background write (UsageHistoryCache): records equal to the file's are
//     copied as bytes instead of encoded, and the file is written while the mirror is assembled.
// The guard: tests/collect/usage_history_cache_test.cpp and collector_reuse_test.cpp compare every
// path with the plain rule, step by step, as files and the clock change.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/agent_session.h"
#include "platform/file_lock.h"
#include "platform/read_only_file.h"

namespace ravelind {

class UsageHistory {
 public:
  static constexpr std::string_view kFileName = "usage-history-v1.json";
  // 366 days of 86,400 seconds, measured back from the collection instant.
  static constexpr std::chrono::seconds kRetention{31'622'400};

  // How much of the file is parsed at a time (see usage_history.cpp); tests make it small.
  static constexpr std::size_t kParseBatchBytes = 1 << 20;

  explicit UsageHistory(std::filesystem::path file, std::size_t parseBatchBytes = kParseBatchBytes)
      : file_(std::move(file)), parseBatchBytes_(parseBatchBytes) {}
  // The history kept in the program's data folder.
  [[nodiscard]] static UsageHistory inDataDirectory(const std::filesystem::path& dataDirectory) {
    return UsageHistory(dataDirectory / std::string(kFileName));
  }

  const std::filesystem::path& file() const { return file_; }

  // What a merge did with a damaged file: where its bytes were saved, how many records were lost
  // from the history (they stay in the saved copy) and how many were kept.
  struct Recovery {
    std::filesystem::path savedAs;
    std::size_t recordsLost = 0;
    std::size_t recordsKept = 0;
  };

  // Merges the collection's samples into the file and returns what the file now holds, sorted by
  // id. Every stored sample of a session that appears in `samples` is replaced by that session's
  // new samples; samples sharing an id are collapsed by `dedupeUsageSamples`; only samples dated
  // from `now` - kRetention to `now` (both included) are kept. Takes the history's lock for the
  // whole call; temporary files of writers killed earlier are removed.
  //
  // A missing file counts as an empty history. A damaged one counts as the records that still
  // decode; it is saved first and `recovery` (when given) says so. Throws the file system's Error,
  // the file untouched, when the file exists but cannot be read (no access, a read error, a link
  // or anything but a regular file in its place), when the damaged copy cannot be saved, or when
  // the folder or file cannot be written; an encoding Error (the file untouched) when a sample
  // cannot be encoded (a non-finite `reportedUSD`).
  [[nodiscard]] std::vector<UsageSample> merge(std::vector<UsageSample> samples, Date now,
                                               std::optional<Recovery>* recovery = nullptr) const;
  // `merge` for a caller that holds `lock()` already (a process locking twice waits for itself).
  [[nodiscard]] std::vector<UsageSample> mergeWhileLocked(std::vector<UsageSample> samples, Date now,
                                                          std::optional<Recovery>* recovery = nullptr) const;

  // The lock every writer of the history holds while it reads, merges and writes; creates the
  // history's folder (0700) when missing. Waits while another process holds it.
  [[nodiscard]] FileLock lock() const;
  std::filesystem::path lockFile() const;

  // What the file holds when it is exactly as `merge` writes it (compact records sorted by id, one
  // per id, each encoded as `merge` encodes it), with the byte length of each record; nothing when
  // it is missing, unreadable, corrupt or laid out any other way. For merging from memory, which
  // then gives what `merge` would.
  //
  // A caller about to merge a batch need not hold the records that batch replaces (those of its
  // sessions): `Replacements` says which they are. Every record is still checked, so the answer is
  // the same; a replaced record is only counted, and one whose bytes are exactly those of the
  // sample that takes its place is not even decoded.
  class Replacements {
   public:
    virtual ~Replacements() = default;
    // Called once for every record not taken with `takeNext`, in file order, with its id: the
    // bytes, as `merge` writes them, of the batch's sample that will stand for this id (empty:
    // none). Valid until the next call.
    virtual std::string_view replacement(std::string_view id) = 0;
    // Whether a record is one of the batch's sessions (asked of records not matched by bytes).
    virtual bool replaces(const UsageSample& record) = 0;
    // The bytes, as `merge` writes them, of the batch's sample that follows, in id order, the one
    // for the record asked about last, and its id in `id`; empty when there is none or nothing was
    // asked yet. Valid until the next call. A record that is exactly these bytes has that id and is
    // replaced by its equal; reading takes it with `takeNext` instead of `replacement`, unparsed.
    virtual std::string_view nextReplacement(std::string_view& id) {
      (void)id;
      return {};
    }
    virtual void takeNext() {}
  };
  enum class Fate : std::uint8_t { kept, replaced, replacedByItsEqual };
  struct Stored {
    std::vector<UsageSample> samples;          // the records kept, in file order
    std::vector<std::uint32_t> recordLengths;  // of every record
    std::vector<Fate> fates;                   // of every record; empty without `replacements`
    // The index of the first record each Replacements of `parts` was asked about (the record
    // count for one asked about none).
    std::vector<std::size_t> partStarts;
  };
  [[nodiscard]] std::optional<Stored> readExact(Replacements* replacements = nullptr) const;
  // The same answer, with the file cut into up to `parts.size()` runs of whole records that are
  // read side by side, each on a thread of its own; parts[k] is told about the records of run k,
  // in file order (a null part: no replacements). A file of less than four parse batches a run
  // is read as one run. `file` is the history file opened already: what is read is what was
  // measured, whatever the name points at meanwhile.
  [[nodiscard]] std::optional<Stored> readExact(const ReadOnlyFile& file, std::span<Replacements* const> parts) const;
  [[nodiscard]] std::optional<Stored> readExact(std::span<Replacements* const> parts) const;

 private:
  std::filesystem::path saveDamaged(std::string_view bytes, Date now) const;

  std::filesystem::path file_;
  std::size_t parseBatchBytes_;
};

}  // namespace ravelind
