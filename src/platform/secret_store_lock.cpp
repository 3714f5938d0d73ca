#include "platform/secret_store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/atomic_file.h"
#include "platform/error.h"

namespace ravelind {

SecretStoreLock::SecretStoreLock(const std::filesystem::path& folder) {
  createDirectories(folder);
  std::filesystem::path file = folder / ".lock";
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw systemError(errno, "lock secret store " + file.string());
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int error = errno;
    ::close(fd_);
    throw systemError(error, "lock secret store " + file.string());
  }
}

SecretStoreLock::~SecretStoreLock() { ::close(fd_); }

}  // namespace ravelind
