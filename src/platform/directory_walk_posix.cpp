#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/directory_walk.h"

namespace ravelind {
namespace {

struct Child {
  std::string name;
  unsigned char type;
};

// The visible entries of an open folder, in name order.
std::vector<Child> listFolder(DIR* dir) {
  std::vector<Child> children;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;  // hidden, and "." / ".."
    children.push_back({entry->d_name, entry->d_type});
  }
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return children;
}

// Whether the permission bits let this process open the file for reading. Only a yes is trusted
// by callers: a no (or a group the process may be a member of) means "try it".
bool mayOpen(const struct stat& info) {
  static const uid_t user = ::geteuid();
  static const gid_t group = ::getegid();
  if (user == 0) return true;
  if (info.st_uid == user) return (info.st_mode & S_IRUSR) != 0;
  if (info.st_gid == group) return (info.st_mode & S_IRGRP) != 0;
  return (info.st_mode & S_IROTH) != 0 && (info.st_mode & S_IRGRP) != 0;
}

void collectFolder(int fd, const std::string& folder, std::string_view extension, std::vector<WalkEntry>& out, int depth);

// One entry of a listed folder: a matching file is added to `out`, a sub-folder walked into it.
// A matching file costs one fstatat; a sub-folder, known as one from the listing, is opened
// directly (O_NOFOLLOW, so a link is never followed): on a busy computer the system calls are most
// of a walk's time.
void visitChild(int dirFd, const std::string& folder, const Child& child, std::string_view extension,
                std::vector<WalkEntry>& out, int depth) {
  bool wanted = std::string_view(child.name).ends_with(extension) && child.name.size() > extension.size();
  bool folderForSure = child.type == DT_DIR;
  if (!folderForSure && child.type != DT_UNKNOWN && !wanted) return;
  struct stat info;
  if (!folderForSure && ::fstatat(dirFd, child.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (folderForSure || S_ISDIR(info.st_mode)) {
    // Deep trees are not harness layouts; the bound keeps a pathological tree from exhausting fds.
    if (depth >= 64) return;
    int childFd = ::openat(dirFd, child.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (childFd >= 0) collectFolder(childFd, folder + "/" + child.name, extension, out, depth + 1);
    return;
  }
  if (!wanted) return;
  WalkEntry& entry = out.emplace_back();
  entry.path = folder + "/" + child.name;
  entry.size = static_cast<std::int64_t>(info.st_size);
  entry.modified = std::chrono::sys_time<std::chrono::microseconds>(
      std::chrono::microseconds(static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000 + info.st_mtim.tv_nsec / 1000));
  entry.regularFile = S_ISREG(info.st_mode);
  entry.symbolicLink = S_ISLNK(info.st_mode);
  entry.mayOpen = entry.regularFile && mayOpen(info);
  entry.identity = std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
                   std::to_string(static_cast<unsigned long long>(info.st_ino));
}

// The matching files under one open folder (takes ownership of fd), in walk order.
void collectFolder(int fd, const std::string& folder, std::string_view extension, std::vector<WalkEntry>& out, int depth) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  for (const Child& child : listFolder(dir)) visitChild(::dirfd(dir), folder, child, extension, out, depth);
  ::closedir(dir);
}

}  // namespace

bool walkFiles(const std::filesystem::path& root, std::string_view extension,
               const std::function<void(const WalkEntry&)>& visit, unsigned threads) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string rootText = root.native();
  while (rootText.size() > 1 && rootText.back() == '/') rootText.pop_back();
  if (threads <= 1) {
    std::vector<WalkEntry> entries;
    collectFolder(fd, rootText, extension, entries, 0);
    for (const WalkEntry& entry : entries) visit(entry);
    return true;
  }
  // The folders right under the root are walked on several threads, each into its own list; the
  // lists are visited in name order afterwards, which is the order of a walk on one thread.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return true;
  }
  int rootFd = ::dirfd(dir);
  std::vector<Child> children = listFolder(dir);
  std::vector<std::vector<WalkEntry>> found(children.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < children.size(); i = next++) visitChild(rootFd, rootText, children[i], extension, found[i], 0);
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads && t < children.size(); ++t) helpers.emplace_back(work);
    work();
  }
  ::closedir(dir);
  for (const auto& list : found) {
    for (const WalkEntry& entry : list) visit(entry);
  }
  return true;
}

}  // namespace ravelind
