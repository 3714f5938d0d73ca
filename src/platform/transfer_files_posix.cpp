// POSIX implementations of the no-replace file operations.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "platform/error.h"
#include "platform/file_descriptor.h"
#include "platform/folder_sync.h"
#include "platform/transfer_files.h"

namespace ravelind {
namespace {

// Keeps the permission, set-id and sticky bits and drops anything else a perms value may carry,
// such as perms::unknown.
mode_t modeBits(std::filesystem::perms mode) { return static_cast<mode_t>(mode) & 07777; }

// Moves `from` to `to` (names relative to the folders `fromAt` and `toAt`) in one step that fails
// with EEXIST instead of replacing `to`. Returns 0 or an errno.
int renameWithoutReplacing(int fromAt, const char* from, int toAt, const char* to) {
  if (::renameat2(fromAt, from, toAt, to, RENAME_NOREPLACE) == 0) return 0;
  int error = errno;
  // Some file systems (older network and FUSE ones) do not know RENAME_NOREPLACE; link() never
  // replaces either, and works for the files this is used for.
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
  // For a moment the file has both names; link fails with EEXIST by itself when `to` is taken.
  if (::linkat(fromAt, from, toAt, to, 0) != 0) return errno;
  if (::unlinkat(fromAt, from, 0) != 0) {
    // Saved first, because the clean-up call below may overwrite errno. Removing the new name
    // leaves the file under its old one, as if no move had been tried.
    error = errno;
    ::unlinkat(toAt, to, 0);  // the new name is ours: it was created just now
    return error;
  }
  return 0;
}

}  // namespace

bool isDirectory(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw systemError(errno, "examine " + path.string());
  return S_ISDIR(info.st_mode);
}

bool entryExists(const std::filesystem::path& path) {
  struct stat info {};
  // lstat looks at the link itself, so a dangling link counts as existing where stat would report
  // ENOENT.
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  throw systemError(errno, "examine " + path.string());
}

void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int error = renameWithoutReplacing(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str())) {
    throw systemError(error, "move to " + to.string());
  }
  // Comes after the move, for the folder that received the new name.
  syncFolder(to.parent_path());
}

void copyToNewFile(const std::filesystem::path& source, const std::filesystem::path& target,
                   std::filesystem::perms mode) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file check in
  // the other overload then rejects it. O_NOFOLLOW is what gives ELOOP for a link.
  FileDescriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!input) throw systemError(errno, "open " + source.string());
  copyToNewFile(input, source, target, mode);
}

void copyToNewFile(const FileDescriptor& source, const std::filesystem::path& sourcePath,
                   const std::filesystem::path& target, std::filesystem::perms mode) {
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) throw systemError(errno, "read " + sourcePath.string());
  if (!S_ISREG(info.st_mode)) throw systemError(EINVAL, "copy " + sourcePath.string() + " (not a regular file)");
  mode_t bits = modeBits(mode);
  // O_EXCL guarantees that the target was created by this call. Only after that may `fail` unlink
  // it; a failure here throws directly and leaves an existing file alone.
  FileDescriptor output(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, bits));
  if (!output) throw systemError(errno, "create " + target.string());
  auto fail = [&](int error, const std::string& context) {
    output.close();
    ::unlink(target.c_str());
    throw systemError(error, context);
  };
  // open applied the umask to the mode: 0666 under umask 022 becomes 0644, and fchmod sets the
  // full 0666 again.
  if (::fchmod(output.get(), bits) != 0) fail(errno, "set permissions of " + target.string());
  std::array<char, 65536> buffer;
  for (off_t offset = 0;;) {
    // pread takes its own offset, so the caller's descriptor position is neither used nor moved. A
    // file of 100000 bytes is read as 65536, then 34464, then 0, which ends the loop.
    ssize_t count = ::pread(source.get(), buffer.data(), buffer.size(), offset);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail(errno, "read " + sourcePath.string());
    if (count == 0) break;
    if (int error = writeAll(output.get(), std::string_view(buffer.data(), static_cast<std::size_t>(count)))) {
      fail(error, "write " + target.string());
    }
    offset += count;
  }
  if (::fsync(output.get()) != 0) fail(errno, "flush " + target.string());
  // A write error may surface only at close, so its result counts as part of the copy; errno is
  // saved before unlink can change it.
  if (output.close() != 0) {
    int error = errno;
    ::unlink(target.c_str());
    throw systemError(error, "close " + target.string());
  }
}

FileDescriptor openFolder(const std::filesystem::path& path) {
  // A path-only descriptor needs no read permission on the folder and still serves as the base for
  // the *at calls. O_DIRECTORY turns anything but a folder into ENOTDIR.
  FileDescriptor folder(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw systemError(errno, "open folder " + path.string());
  return folder;
}

std::optional<FileDescriptor> openSubfolder(const FileDescriptor& folder, const std::filesystem::path& folderPath,
                                            std::string_view name, std::filesystem::perms mode) {
  std::string entry(name);
  std::filesystem::path shown = folderPath / entry;
  // Creating first and accepting EEXIST leaves no gap between a check and the creation. `created`
  // also decides below how the folder is opened and whether its mode is set.
  bool created = ::mkdirat(folder.get(), entry.c_str(), modeBits(mode)) == 0;
  if (!created && errno != EEXIST) throw systemError(errno, "create folder " + shown.string());
  // A new folder is opened for reading so that its mode can be set through the descriptor
  // (mkdir applied the umask); an existing one needs no more than a path-only descriptor.
  int flags = (created ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  FileDescriptor opened(::openat(folder.get(), entry.c_str(), flags));
  if (!opened) {
    int error = errno;
    struct stat info {};
    // The errno of the open does not reliably tell a link from a plain file, since O_DIRECTORY can
    // report ENOTDIR for both, so the entry itself is examined. The original error was saved for
    // the other cases.
    if (::fstatat(folder.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      return std::nullopt;
    }
    throw systemError(error, "open folder " + shown.string());
  }
  // A folder that was already there keeps the mode it has.
  if (created && ::fchmod(opened.get(), modeBits(mode)) != 0)
    throw systemError(errno, "set permissions of " + shown.string());
  return opened;
}

void writeNewFile(const FileDescriptor& folder, const std::filesystem::path& folderPath, std::string_view temporaryName,
                  std::string_view name, std::string_view bytes, std::filesystem::perms mode) {
  std::string temporary(temporaryName);
  std::string target(name);
  std::filesystem::path shownTemporary = folderPath / temporary;
  mode_t bits = modeBits(mode);
  // A leftover file of the temporary name makes this fail with EEXIST, and it is not removed,
  // because `fail` is used only once the file is ours.
  FileDescriptor output(
      ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits));
  if (!output) throw systemError(errno, "create " + shownTemporary.string());
  auto fail = [&](int error, const std::string& context) {
    output.close();
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    throw systemError(error, context);
  };
  if (::fchmod(output.get(), bits) != 0) fail(errno, "set permissions of " + shownTemporary.string());
  if (int error = writeAll(output.get(), bytes)) fail(error, "write " + shownTemporary.string());
  if (::fsync(output.get()) != 0) fail(errno, "flush " + shownTemporary.string());
  if (output.close() != 0) fail(errno, "close " + shownTemporary.string());
  // Data is flushed and the file closed before it gets its final name, so `name` does not appear
  // with partial content. If `name` is taken, EEXIST comes back and `fail` removes the temporary
  // file.
  if (int error = renameWithoutReplacing(folder.get(), temporary.c_str(), folder.get(), target.c_str())) {
    fail(error, "move to " + (folderPath / target).string());
  }
  // The file's own fsync does not cover its directory entry, so the folder is synced once the
  // final name is in place.
  syncFolder(folder);
}

// unlink removes a symbolic link itself, not its target, and does not remove folders.
void removeFileQuietly(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

}  // namespace ravelind
