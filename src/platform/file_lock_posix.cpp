/*
 * Opens or creates the lock file, then blocks in flock, retrying both when a signal interrupts.
 */
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/file_lock.h"

namespace ravelind {

FileLock::FileLock(const std::filesystem::path& lockFile) {
  int fd;
  do {
    fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw systemError(errno, "Opening the lock " + lockFile.string());
  // Owned before flock runs, so a throw below still closes the descriptor.
  fd_ = FileDescriptor(fd);
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    throw systemError(errno, "Locking " + lockFile.string());
  }
}

}  // namespace ravelind
