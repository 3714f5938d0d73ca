// The freedesktop.org Trash, written directly: GIO's trash call takes a path, and a path is
// resolved again by name when it acts, which is what the callers must avoid.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/file_descriptor.h"
#include "platform/paths.h"
#include "platform/percent_encoding.h"
#include "platform/trash.h"

namespace ravelind {
namespace {

// Far more same-named items than any Trash holds; only a bound for the search of a free name.
constexpr int kMostNames = 100'000;

struct TrashFolders {
  FileDescriptor files;
  FileDescriptor info;
  std::filesystem::path shown;  // the trash folder, for errors
  // Where the recorded path starts: empty for an absolute path (the home Trash), otherwise the
  // folder where the file system is mounted, so the record stays right wherever it is mounted.
  std::filesystem::path relativeTo;
};

// A folder inside `at` that only this user controls: created with exactly 0700 when missing,
// never a link, owned by the user.
FileDescriptor ownFolder(int at, const std::string& name, const std::filesystem::path& shown) {
  bool created = ::mkdirat(at, name.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) throw systemError(errno, "create folder " + shown.string());
  int flags = (created ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  FileDescriptor folder(::openat(at, name.c_str(), flags));
  if (!folder) throw systemError(errno, "open folder " + shown.string());
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) throw systemError(errno, "examine " + shown.string());
  if (info.st_uid != ::getuid()) throw systemError(EPERM, "use " + shown.string() + " (it belongs to another user)");
  if (created && ::fchmod(folder.get(), 0700) != 0) throw systemError(errno, "set permissions of " + shown.string());
  return folder;
}

std::filesystem::path homeTrashPath() { return paths::dataDirectory().parent_path() / "Trash"; }

// The device the home Trash is on, or would be once created: that of the nearest folder of its
// path that exists.
std::optional<dev_t> homeTrashDevice(const std::filesystem::path& trash) {
  for (std::filesystem::path folder = trash;; folder = folder.parent_path()) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) return info.st_dev;
    if (errno != ENOENT || folder == folder.parent_path()) return std::nullopt;
  }
}

TrashFolders homeTrash() {
  std::filesystem::path trash = homeTrashPath();
  createDirectories(trash, std::filesystem::perms::owner_all);
  // The Trash's own path may go through links the user made (a data folder kept elsewhere).
  FileDescriptor top(::open(trash.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) throw systemError(errno, "open folder " + trash.string());
  return TrashFolders{
      ownFolder(top.get(), "files", trash / "files"), ownFolder(top.get(), "info", trash / "info"), trash, {}};
}

// The folder where the file system holding `folder` is mounted, reached by climbing ".." while
// the device stays the same; `levels` counts the steps.
FileDescriptor mountTop(const FileDescriptor& folder, int& levels) {
  FileDescriptor current(::openat(folder.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat here {};
  if (!current || ::fstat(current.get(), &here) != 0) throw systemError(errno, "find the file system's top folder");
  levels = 0;
  for (;;) {
    FileDescriptor up(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!up || ::fstat(up.get(), &above) != 0) throw systemError(errno, "find the file system's top folder");
    // The root's ".." is the root itself.
    if (above.st_dev != here.st_dev || above.st_ino == here.st_ino) return current;
    current = std::move(up);
    here = above;
    ++levels;
  }
}

TrashFolders topTrash(const FileDescriptor& parent, const std::filesystem::path& originalPath) {
  int levels = 0;
  FileDescriptor top = mountTop(parent, levels);
  std::filesystem::path topPath = originalPath.parent_path();
  for (int i = 0; i < levels; ++i) topPath = topPath.parent_path();
  std::string uid = std::to_string(::getuid());

  FileDescriptor user;
  std::filesystem::path shown = topPath / ".Trash" / uid;
  FileDescriptor shared(::openat(top.get(), ".Trash", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (shared && ::fstat(shared.get(), &info) == 0 && (info.st_mode & S_ISVTX) != 0) {
    try {
      user = ownFolder(shared.get(), uid, shown);
    } catch (const Error&) {
      // Unusable for this user: the per-user trash below is the fallback.
    }
  }
  if (!user) {
    shown = topPath / (".Trash-" + uid);
    user = ownFolder(top.get(), ".Trash-" + uid, shown);
  }
  return TrashFolders{ownFolder(user.get(), "files", shown / "files"), ownFolder(user.get(), "info", shown / "info"),
                      shown, topPath};
}

// Now in local time, as the trash info's DeletionDate wants: YYYY-MM-DDThh:mm:ss.
std::string localDeletionDate() {
  std::time_t now = std::time(nullptr);
  struct tm local {};
  char text[32];
  if (::localtime_r(&now, &local) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0) {
    throw systemError(EOVERFLOW, "read the local time");
  }
  return text;
}

// Moves `name` of `from` to `to` in `into` without replacing anything; returns 0 or an errno.
int moveIn(int from, const std::string& name, int into, const std::string& to) {
  if (::renameat2(from, name.c_str(), into, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // A file system without RENAME_NOREPLACE: the name is reserved by our trash info, so only a
  // leftover without one can be in the way; a plain rename after looking is as good as it gets.
  struct stat info {};
  if (::fstatat(into, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(from, name.c_str(), into, to.c_str()) == 0) return 0;
  return errno;
}

// Records the item in info/ under the first free name and moves it into files/ under the same
// name. Returns false, with nothing left behind, when the move would cross file systems.
bool trashInto(const TrashFolders& trash, const FileDescriptor& parent, const std::string& name,
               const std::filesystem::path& originalPath) {
  std::string recorded =
      trash.relativeTo.empty() ? originalPath.string() : originalPath.lexically_relative(trash.relativeTo).string();
  std::string contents =
      "[Trash Info]\nPath=" + percentEncodedPath(recorded) + "\nDeletionDate=" + localDeletionDate() + "\n";
  for (int number = 1; number <= kMostNames; ++number) {
    std::string candidate = number == 1 ? name : name + "." + std::to_string(number);
    std::string infoName = candidate + ".trashinfo";
    std::filesystem::path shownInfo = trash.shown / "info" / infoName;
    // The info file comes first and is created exclusively: it reserves the name in the Trash.
    FileDescriptor info(
        ::openat(trash.info.get(), infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!info) {
      if (errno == EEXIST) continue;
      throw systemError(errno, "create " + shownInfo.string());
    }
    int error = writeAll(info.get(), contents);
    if (error == 0 && ::fsync(info.get()) != 0) error = errno;
    if (info.close() != 0 && error == 0) error = errno;
    if (error != 0) {
      ::unlinkat(trash.info.get(), infoName.c_str(), 0);
      throw systemError(error, "write " + shownInfo.string());
    }
    int moved = moveIn(parent.get(), name, trash.files.get(), candidate);
    if (moved == 0) return true;
    ::unlinkat(trash.info.get(), infoName.c_str(), 0);
    if (moved == EEXIST || moved == ENOTEMPTY) continue;  // a leftover in files/ without its info
    if (moved == EXDEV) return false;
    throw systemError(moved, "move " + originalPath.string() + " to the Trash");
  }
  throw systemError(EEXIST,
                    "move " + originalPath.string() + " to the Trash (no free name in " + trash.shown.string() + ")");
}

}  // namespace

void moveToTrash(const FileDescriptor& parent, std::string_view name, const std::filesystem::path& originalPath) {
  std::string entry(name);
  std::string context = "move " + originalPath.string() + " to the Trash";
  struct stat item {};
  if (::fstatat(parent.get(), entry.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) throw systemError(errno, context);
  std::optional<dev_t> homeDevice = homeTrashDevice(homeTrashPath());
  if (homeDevice && *homeDevice == item.st_dev && trashInto(homeTrash(), parent, entry, originalPath)) return;
  // Another file system (or one the home Trash cannot be reached from by a rename).
  if (!trashInto(topTrash(parent, originalPath), parent, entry, originalPath)) throw systemError(EXDEV, context);
}

}  // namespace ravelind
