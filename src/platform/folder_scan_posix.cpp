/*
 * Decides what a folder listing reports. listFolder reads and sorts the names, classify tells
 * files and folders from what is skipped, and makeEntry describes a file. The stat buffer that
 * classify fills feeds makeEntry, and holds a result only where statted is true.
 */
#include "platform/folder_scan_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace ravelind::folder_scan {
namespace {

// Whether the permission bits let this process open the file for reading. Only a yes is trusted
// by callers: a no (or a group the process may be a member of) means "try it".
bool mayOpen(const struct stat& info) {
  // Asked once and kept, so a later change of user or group goes unnoticed. walkFiles may get here
  // on several threads, which the initialisation of local statics allows.
  static const uid_t user = ::geteuid();
  static const gid_t group = ::getegid();
  if (user == 0) return true;
  if (info.st_uid == user) return (info.st_mode & S_IRUSR) != 0;
  if (info.st_gid == group) return (info.st_mode & S_IRGRP) != 0;
  // The process may belong to the file's group through a supplementary group, and then the group
  // bits decide; so a yes needs both sets of bits.
  return (info.st_mode & S_IROTH) != 0 && (info.st_mode & S_IRGRP) != 0;
}

}  // namespace

std::vector<Child> listFolder(DIR* dir) {
  std::vector<Child> children;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;  // hidden, and "." / ".."
    children.push_back({entry->d_name, entry->d_type});
  }
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return children;
}

bool matchesExtension(std::string_view name, std::string_view extension) {
  return name.ends_with(extension) && name.size() > extension.size();
}

ChildKind classify(int dirFd, const Child& child, std::string_view extension, int depth, struct stat& info,
                   bool& statted) {
  statted = false;
  bool wanted = matchesExtension(child.name, extension);
  bool folderForSure = child.type == DT_DIR;
  // A link or other known type without the extension is dropped here, before any system call.
  // DT_UNKNOWN goes on, since it may turn out to be a folder.
  if (!folderForSure && child.type != DT_UNKNOWN && !wanted) return ChildKind::skip;
  if (!folderForSure) {
    if (::fstatat(dirFd, child.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return ChildKind::skip;
    statted = true;
  }
  // folderForSure is tested first because info is unfilled in that case. A folder found at depth
  // 63 is still entered, one found at 64 is not.
  if (folderForSure || S_ISDIR(info.st_mode)) return depth >= kMaxDepth ? ChildKind::skip : ChildKind::folder;
  return wanted ? ChildKind::file : ChildKind::skip;
}

WalkEntry makeEntry(std::string path, const struct stat& info) {
  WalkEntry entry;
  entry.path = std::move(path);
  entry.size = static_cast<std::int64_t>(info.st_size);
  entry.modified = std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000 + info.st_mtim.tv_nsec / 1000));
  entry.regularFile = S_ISREG(info.st_mode);
  entry.symbolicLink = S_ISLNK(info.st_mode);
  entry.mayOpen = entry.regularFile && mayOpen(info);
  entry.identity = std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
                   std::to_string(static_cast<unsigned long long>(info.st_ino));
  return entry;
}

}  // namespace ravelind::folder_scan
