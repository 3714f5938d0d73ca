// POSIX implementations of the no-replace file operations.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "platform/error.h"
#include "platform/transfer_files.h"

namespace ravelind {
namespace {

// Makes the new folder entry durable; a folder that cannot be flushed does not undo the move.
void syncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

bool isDirectory(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw systemError(errno, "examine " + path.string());
  return S_ISDIR(info.st_mode);
}

bool entryExists(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  throw systemError(errno, "examine " + path.string());
}

void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    syncFolder(to.parent_path());
    return;
  }
  int error = errno;
  // Some file systems (older network and FUSE ones) do not know RENAME_NOREPLACE; link() never
  // replaces either, and works for the files this is used for.
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) throw systemError(error, "move to " + to.string());
  if (::link(from.c_str(), to.c_str()) != 0) throw systemError(errno, "move to " + to.string());
  if (::unlink(from.c_str()) != 0) {
    error = errno;
    ::unlink(to.c_str());  // the new name is ours: it was created just now
    throw systemError(error, "move " + from.string());
  }
  syncFolder(to.parent_path());
}

void copyToNewFile(const std::filesystem::path& source, const std::filesystem::path& target, std::filesystem::perms mode) {
  int input = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (input < 0) throw systemError(errno, "open " + source.string());
  struct stat info {};
  if (::fstat(input, &info) != 0) {
    int error = errno;
    closeQuietly(input);
    throw systemError(error, "read " + source.string());
  }
  if (!S_ISREG(info.st_mode)) {
    closeQuietly(input);
    throw systemError(EINVAL, "copy " + source.string() + " (not a regular file)");
  }
  mode_t bits = static_cast<mode_t>(mode) & 07777;
  int output = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, bits);
  if (output < 0) {
    int error = errno;
    closeQuietly(input);
    throw systemError(error, "create " + target.string());
  }
  auto fail = [&](int error, const std::string& context) {
    closeQuietly(input);
    closeQuietly(output);
    ::unlink(target.c_str());
    throw systemError(error, context);
  };
  if (::fchmod(output, bits) != 0) fail(errno, "set permissions of " + target.string());
  std::array<char, 65536> buffer;
  for (;;) {
    ssize_t count = ::read(input, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail(errno, "read " + source.string());
    if (count == 0) break;
    for (ssize_t done = 0; done < count;) {
      ssize_t written = ::write(output, buffer.data() + done, static_cast<std::size_t>(count - done));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) fail(errno, "write " + target.string());
      done += written;
    }
  }
  if (::fsync(output) != 0) fail(errno, "flush " + target.string());
  closeQuietly(input);
  if (::close(output) != 0) {
    int error = errno;
    ::unlink(target.c_str());
    throw systemError(error, "close " + target.string());
  }
}

void removeFileQuietly(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

}  // namespace ravelind
