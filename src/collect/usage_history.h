// The usage history: every token-usage sample seen in the last 366 days, kept in one JSON file
// and merged with each collection's samples.
//
// The file is a compact JSON array of `UsageSample` records sorted by id, one sample per id. Each
// `merge` reads the whole file, combines, and rewrites it only when its bytes change; nothing is
// kept in memory between calls. One collection at a time; there is no lock, but a reader never
// sees a half-written file because the file is replaced atomically.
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

  // Merges the collection's samples into the file and returns what the file now holds, sorted by
  // id. Every stored sample of a session that appears in `samples` is replaced by that session's
  // new samples; samples sharing an id are collapsed by `dedupeUsageSamples`; only samples dated
  // from `now` - kRetention to `now` (both included) are kept.
  //
  // A missing, unreadable or corrupt file counts as an empty history and is replaced. Throws an
  // encoding Error (the file untouched) when a sample cannot be encoded (a non-finite
  // `reportedUSD`), and the file system's Error when the folder or file cannot be written.
  [[nodiscard]] std::vector<UsageSample> merge(std::vector<UsageSample> samples, Date now) const;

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
  // is read as one run.
  [[nodiscard]] std::optional<Stored> readExact(std::span<Replacements* const> parts) const;

 private:
  std::filesystem::path file_;
  std::size_t parseBatchBytes_;
};

}  // namespace ravelind
