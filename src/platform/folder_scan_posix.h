// The steps of a folder listing shared by `walkFiles` and `WatchedListing`, so that both report
// exactly the same entries: which names of a folder are seen, which of them are files to report or
// folders to enter, and how a reported file is described. Internal to src/platform.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/directory_walk.h"

namespace ravelind::folder_scan {

// Folders deeper than this below the root are not entered. Deep trees are not harness layouts;
// the bound keeps a pathological tree from exhausting file descriptors.
inline constexpr int kMaxDepth = 64;

struct Child {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN on file systems that do not fill it
};

// The visible entries of an open folder (hidden names and "." / ".." left out), in name order.
std::vector<Child> listFolder(DIR* dir);

// Whether a file of this name is reported: it ends in the extension and is more than it.
bool matchesExtension(std::string_view name, std::string_view extension);

enum class ChildKind { skip, file, folder };

// What one child of the open folder `dirFd` (itself `depth` levels below the root) is to a
// listing. A matching file costs one fstatat and `info` describes it; a child the listing names
// as a folder costs nothing (it is opened directly, with O_NOFOLLOW, so a link is never
// followed) and `statted` is false; a child of unknown type is stat'ed to decide. Entries that
// cannot be queried are skipped.
ChildKind classify(int dirFd, const Child& child, std::string_view extension, int depth, struct stat& info,
                   bool& statted);

// The reported description of a file at `path` from its lstat.
WalkEntry makeEntry(std::string path, const struct stat& info);

}  // namespace ravelind::folder_scan
