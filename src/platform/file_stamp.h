// Size, modification time and identity of a file, to tell whether it changed or was replaced.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ravelind {

struct SessionFileStamp {
  std::int64_t size = 0;
  std::chrono::sys_time<std::chrono::microseconds> modified;
  // "<device>:<inode>": names the file on its volume, so a replaced file has a new one.
  std::optional<std::string> inode;
  bool operator==(const SessionFileStamp&) const = default;
};

// The stamp of a regular file. Absent when the path does not exist, cannot be queried, is a
// symbolic link (the link itself is looked at, never followed) or is not a regular file.
[[nodiscard]] std::optional<SessionFileStamp> fileStamp(const std::filesystem::path& path);

}  // namespace ravelind
