// POSIX implementations of the file stamp and the read-only file.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/file_stamp.h"
#include "platform/read_only_file.h"

namespace ravelind {

std::optional<SessionFileStamp> fileStamp(const std::filesystem::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  SessionFileStamp stamp;
  stamp.size = static_cast<std::int64_t>(info.st_size);
  stamp.modified = std::chrono::sys_time<std::chrono::microseconds>(
      std::chrono::microseconds(static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000 + info.st_mtim.tv_nsec / 1000));
  stamp.inode = std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
                std::to_string(static_cast<unsigned long long>(info.st_ino));
  return stamp;
}

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path) : path_(path) {
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw systemError(errno, "Opening " + path.string());
}

ReadOnlyFile::~ReadOnlyFile() { ::close(fd_); }

std::uint64_t ReadOnlyFile::size() const {
  struct stat info;
  if (::fstat(fd_, &info) != 0) throw systemError(errno, "Reading the size of " + path_.string());
  return static_cast<std::uint64_t>(info.st_size);
}

std::size_t ReadOnlyFile::readAt(std::uint64_t offset, char* buffer, std::size_t length) const {
  for (;;) {
    ssize_t n = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw systemError(errno, "Reading " + path_.string());
  }
}

}  // namespace ravelind
