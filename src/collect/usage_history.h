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
#include <filesystem>
#include <optional>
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
  struct Stored {
    std::vector<UsageSample> samples;
    std::vector<std::uint32_t> recordLengths;
  };
  [[nodiscard]] std::optional<Stored> readExact() const;

 private:
  std::filesystem::path file_;
  std::size_t parseBatchBytes_;
};

}  // namespace ravelind
