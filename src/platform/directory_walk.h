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
  std::string path;  // the root's path, "/", and the names below it
  std::int64_t size = 0;
  std::chrono::sys_time<std::chrono::microseconds> modified;
  bool regularFile = false;
  bool symbolicLink = false;
  // The permission bits let this process open it for reading (a regular file). A yes is a good
  // guess, not a promise (access lists, security modules); a no means the bits cannot tell.
  bool mayOpen = false;
  std::string identity;  // "<device>:<inode>"
};

// Calls `visit` for every matching entry, on the calling thread. Returns false when the root
// itself cannot be listed (missing, not a folder, no permission); failures below the root are
// skipped. With threads > 1 the folders right under the root are listed on that many threads;
// the entries are still visited in the same order.
bool walkFiles(const std::filesystem::path& root, std::string_view extension,
               const std::function<void(const WalkEntry&)>& visit, unsigned threads = 1);

}  // namespace ravelind
