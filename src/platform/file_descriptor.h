// An owned file descriptor: closed when its owner goes, moved but never copied.
//
// Descriptors let the program check a file or folder once and then act on exactly what it
// checked, whatever another process does to the names meanwhile (see verified_path.h). The type
// is plain data for the layers above; only src/platform makes and uses the numbers inside.
#pragma once

#include <string_view>

namespace ravelind {

class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  // Takes ownership of `fd` (a negative number holds nothing).
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  [[nodiscard]] int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept;
  // Closes now and returns what close() said (0, or -1 with errno set): a write the kernel
  // deferred may report its failure only here. Closing what holds nothing returns 0.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, going on after signals and short writes. Returns 0, or the errno
// of the write that failed; some of the bytes may have been written by then.
int writeAll(int fd, std::string_view bytes) noexcept;

}  // namespace ravelind
