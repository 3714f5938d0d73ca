// A file opened for reading at explicit offsets: one open, one fstat and pread calls, no seeking
// and no buffering of its own. Owns the descriptor; closing errors are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace ravelind {

class ReadOnlyFile {
 public:
  // Throws a system Error naming the path when the file cannot be opened.
  explicit ReadOnlyFile(const std::filesystem::path& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Current size; throws a system Error when it cannot be determined.
  [[nodiscard]] std::uint64_t size() const;
  // Reads up to `length` bytes at `offset`; returns how many were read (0 at the end of the file).
  // Throws a system Error when reading fails.
  [[nodiscard]] std::size_t readAt(std::uint64_t offset, char* buffer, std::size_t length) const;

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace ravelind
