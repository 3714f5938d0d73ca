#include <unistd.h>

#include "platform/file_descriptor.h"

namespace ravelind {

FileDescriptor::~FileDescriptor() { (void)close(); }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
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

}  // namespace ravelind
