// POSIX implementations of the file stamp and the read-only file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include "platform/error.h"
#include "platform/file_faults.h"
#include "platform/file_stamp.h"
#include "platform/read_only_file.h"
#include "platform/stat_stamp_posix.h"

namespace ravelind {

// Shared by fileStamp and ReadOnlyFile::stamp, so a stamp taken by path equals one taken from the
// open descriptor while the file is unchanged.
SessionFileStamp stampOf(const struct stat& info) {
  SessionFileStamp stamp;
  stamp.size = static_cast<std::int64_t>(info.st_size);
  // Nanoseconds are cut to whole microseconds: 5 s and 1999 ns give 5000001.
  stamp.modified = std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000 + info.st_mtim.tv_nsec / 1000));
  // The device is included because inode numbers are unique only within one file system.
  stamp.inode = std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
                std::to_string(static_cast<unsigned long long>(info.st_ino));
  return stamp;
}

std::optional<SessionFileStamp> fileStamp(const std::filesystem::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return stampOf(info);
}

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path, Links links) : path_(path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, forever. It has no
  // effect on regular files, the only kind kept.
  if (int injected = takeFileFault(FileOperation::create)) throw systemError(injected, "Opening " + path.string());
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw systemError(errno, "Opening " + path.string());
  fd_ = FileDescriptor(fd);
  struct stat info;
  // The type is checked on the open descriptor, not the path, so a rename in between cannot swap
  // the file that was checked. EINVAL marks a file that is not regular and selects the longer
  // message below.
  int error = ::fstat(fd_.get(), &info) != 0 ? errno : (S_ISREG(info.st_mode) ? 0 : EINVAL);
  if (error != 0) {
    throw systemError(
        error, error == EINVAL ? "Opening " + path.string() + " (not a regular file)" : "Opening " + path.string());
  }
}

std::uint64_t ReadOnlyFile::size() const {
  struct stat info;
  if (::fstat(fd_.get(), &info) != 0) throw systemError(errno, "Reading the size of " + path_.string());
  return static_cast<std::uint64_t>(info.st_size);
}

SessionFileStamp ReadOnlyFile::stamp() const {
  struct stat info;
  if (::fstat(fd_.get(), &info) != 0) throw systemError(errno, "Examining " + path_.string());
  return stampOf(info);
}

// One pread, repeated only after a signal. It may return fewer bytes than asked; 0 for a nonzero
// length means the end of the file. The offset is passed in, so no file position is shared between
// calls.
std::size_t ReadOnlyFile::readAt(std::uint64_t offset, char* buffer, std::size_t length) const {
  if (int injected = takeFileFault(FileOperation::read)) throw systemError(injected, "Reading " + path_.string());
  for (;;) {
    ssize_t n = ::pread(fd_.get(), buffer, length, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw systemError(errno, "Reading " + path_.string());
  }
}

// Repeats readAt until the buffer is full or the end is reached, so a result below length means
// the file ended there.
std::size_t ReadOnlyFile::readFully(std::uint64_t offset, char* buffer, std::size_t length) const {
  std::size_t filled = 0;
  while (filled < length) {
    std::size_t count = readAt(offset + filled, buffer + filled, length - filled);
    if (count == 0) break;
    filled += count;
  }
  return filled;
}

std::optional<ReadOnlyFile> openIfPresent(const std::filesystem::path& path, ReadOnlyFile::Links links) {
  try {
    return std::optional<ReadOnlyFile>(std::in_place, path, links);
  } catch (const Error& failure) {
    // Only a missing file becomes an empty result; other failures, such as a denied permission,
    // still reach the caller.
    if (failure.code() == ENOENT) return std::nullopt;
    throw;
  }
}

std::optional<std::string> readSideFile(const std::filesystem::path& path, std::size_t limit,
                                        ReadOnlyFile::Links links) {
  std::optional<ReadOnlyFile> file = openIfPresent(path, links);
  if (!file) return std::nullopt;
  // Read up to one byte past the limit, whatever the size said: the file may grow meanwhile, and a
  // size can lie (/proc files say 0).
  std::string bytes;
  // With limit 100, a 40-byte file gets a 41-byte buffer, whose spare byte stays unfilled and so
  // shows that the end was reached. A 500-byte file gets 101 bytes, enough to tell that it is too
  // large.
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), limit) + 1));
  std::size_t filled = 0;
  for (;;) {
    filled += file->readFully(filled, bytes.data() + filled, bytes.size() - filled);
    // A full buffer within the limit may mean more data follows, so it doubles up to limit + 1: a
    // file that claims size 0 starts with 1 byte, then gets 2, 4, 8.
    if (filled < bytes.size() || bytes.size() > limit) break;
    bytes.resize(std::min(bytes.size() * 2, limit + 1));
  }
  if (filled > limit) throw systemError(EFBIG, "Reading " + path.string());
  bytes.resize(filled);
  return bytes;
}

}  // namespace ravelind
