/*
 * Keeps one owner per descriptor number: destruction, assignment and close() all go through
 * release(), which empties the object first, so no number is closed twice.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/file_descriptor.h"

namespace ravelind {

FileDescriptor::~FileDescriptor() { (void)close(); }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this check, self-assignment would close the descriptor it is meant to keep.
  if (this != &other) {
    (void)close();
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int FileDescriptor::close() noexcept {
  if (fd_ < 0) return 0;
  return ::close(release());
}

int writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace ravelind
