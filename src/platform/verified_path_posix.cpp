/*
 * Walks an absolute path down from "/", opening each component relative to the descriptor of the
 * folder before it, and hands back the last folder and the item as descriptors. The later checks
 * and the open for reading start from such descriptors instead of resolving the full path again. A
 * name inside the folder can still change hands, so the read step compares identities with the
 * item held since the walk.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/verified_path.h"

namespace ravelind {
namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Inode numbers are unique only within one file system, so the device must match too.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::optional<VerifiedItem> openWithoutLinks(const std::filesystem::path& path, ItemKind kind) {
  if (!path.is_absolute()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    std::string name = part.string();
    // A trailing slash yields an empty last part, so "/a/b/" is refused as well.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.push_back(std::move(name));
  }
  if (names.empty()) return std::nullopt;

  FileDescriptor folder(::open("/", kFolderFlags));
  if (!folder) return std::nullopt;
  // For "/a/b/c" this enters a and b and leaves c for the open below; for "/a" the parent stays
  // "/".
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    // O_NOFOLLOW with O_DIRECTORY refuses a link (ENOTDIR), so only real folders are entered.
    FileDescriptor next(::openat(folder.get(), names[i].c_str(), kFolderFlags));
    if (!next) return std::nullopt;
    folder = std::move(next);
  }

  // A path-only open with O_NOFOLLOW gives the link itself when the end is one; fstat tells.
  int flags = kind == ItemKind::folder ? kFolderFlags : O_PATH | O_NOFOLLOW | O_CLOEXEC;
  FileDescriptor item(::openat(folder.get(), names.back().c_str(), flags));
  if (!item) return std::nullopt;
  struct stat info {};
  if (::fstat(item.get(), &info) != 0) return std::nullopt;
  bool fits = kind == ItemKind::folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  if (!fits) return std::nullopt;
  return VerifiedItem{std::move(folder), names.back(), std::move(item), kind, path};
}

bool holdsRegularFile(const FileDescriptor& folder, std::string_view name) {
  struct stat info {};
  // A string_view need not end in a null character, which fstatat requires.
  std::string entry(name);
  return ::fstatat(folder.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

std::optional<FileDescriptor> openForReading(const VerifiedItem& file) {
  struct stat verified {};
  if (::fstat(file.item.get(), &verified) != 0) throw systemError(errno, "read " + file.path.string());
  FileDescriptor input(::openat(file.parent.get(), file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!input) {
    if (errno == ELOOP) return std::nullopt;  // a link took the file's place
    throw systemError(errno, "open " + file.path.string());
  }
  struct stat opened {};
  if (::fstat(input.get(), &opened) != 0) throw systemError(errno, "read " + file.path.string());
  // The descriptor held in `file.item` keeps the verified inode from being reused, so a match
  // cannot be a newer file.
  if (!sameFile(opened, verified)) return std::nullopt;
  return input;
}

}  // namespace ravelind
