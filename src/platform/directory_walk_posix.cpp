#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/directory_walk.h"

namespace ravelind {
namespace {

struct Child {
  std::string name;
  unsigned char type;
};

// Lists one open folder (takes ownership of fd) and recurses into its sub-folders.
void walkFolder(int fd, const std::filesystem::path& folder, std::string_view extension,
                const std::function<void(const WalkEntry&)>& visit, int depth) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<Child> children;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;  // hidden, and "." / ".."
    children.push_back({entry->d_name, entry->d_type});
  }
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  int dirFd = ::dirfd(dir);
  for (const Child& child : children) {
    bool maybeFolder = child.type == DT_DIR || child.type == DT_UNKNOWN;
    bool wanted = std::string_view(child.name).ends_with(extension) && child.name.size() > extension.size();
    if (!maybeFolder && !wanted) continue;
    struct stat info;
    if (::fstatat(dirFd, child.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      // Deep trees are not harness layouts; the bound keeps a pathological tree from exhausting fds.
      if (depth >= 64) continue;
      int childFd = ::openat(dirFd, child.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (childFd >= 0) walkFolder(childFd, folder / child.name, extension, visit, depth + 1);
      continue;
    }
    if (!wanted) continue;
    WalkEntry entry;
    entry.path = folder / child.name;
    entry.size = static_cast<std::int64_t>(info.st_size);
    entry.modified = std::chrono::sys_time<std::chrono::microseconds>(
        std::chrono::microseconds(static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000 + info.st_mtim.tv_nsec / 1000));
    entry.regularFile = S_ISREG(info.st_mode);
    entry.symbolicLink = S_ISLNK(info.st_mode);
    entry.identity = std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
                     std::to_string(static_cast<unsigned long long>(info.st_ino));
    visit(entry);
  }
  ::closedir(dir);
}

}  // namespace

bool walkFiles(const std::filesystem::path& root, std::string_view extension,
               const std::function<void(const WalkEntry&)>& visit) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  walkFolder(fd, root, extension, visit, 0);
  return true;
}

}  // namespace ravelind
