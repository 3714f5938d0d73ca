// Recursive listing of the files under a folder, for finding harness logs.
//
// Hidden entries (names beginning with ".") are skipped, symbolic links are reported but never
// followed, entries of each folder come in name order, and an entry that cannot be queried is
// skipped. Only files whose name ends in the given extension are queried and reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace ravelind {

struct WalkEntry {
  std::filesystem::path path;
  std::int64_t size = 0;
  std::chrono::sys_time<std::chrono::microseconds> modified;
  bool regularFile = false;
  bool symbolicLink = false;
  std::string identity;  // "<device>:<inode>"
};

// Calls `visit` for every matching entry. Returns false when the root itself cannot be listed
// (missing, not a folder, no permission); failures below the root are skipped.
bool walkFiles(const std::filesystem::path& root, std::string_view extension,
               const std::function<void(const WalkEntry&)>& visit);

}  // namespace ravelind
