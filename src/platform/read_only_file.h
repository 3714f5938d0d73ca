// A file opened for reading at explicit offsets: one open, one fstat and pread calls, no seeking
// and no buffering of its own. Owns the descriptor; closing errors are ignored.
//
// Only regular files are opened. The open never blocks: a FIFO or device put in a file's place
// (by mistake or by another process of the user) is refused instead of hanging the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_descriptor.h"
#include "platform/file_stamp.h"

namespace ravelind {

class ReadOnlyFile {
 public:
  // Whether a symbolic link at the end of the path is followed. Side files the program looks
  // for by name (an index, a usage file, its own history) are never read through a link.
  enum class Links : std::uint8_t { follow, refuse };

  // Throws a system Error naming the path when the file cannot be opened (ELOOP for a refused
  // link) or is not a regular file (EINVAL).
  explicit ReadOnlyFile(const std::filesystem::path& path, Links links = Links::follow);

  // Current size; throws a system Error when it cannot be determined.
  [[nodiscard]] std::uint64_t size() const;
  // The stamp of the open file itself, whatever its name points at by now.
  [[nodiscard]] SessionFileStamp stamp() const;
  // Reads up to `length` bytes at `offset`; returns how many were read (0 at the end of the file).
  // Throws a system Error when reading fails.
  [[nodiscard]] std::size_t readAt(std::uint64_t offset, char* buffer, std::size_t length) const;
  // Reads at `offset` until `length` bytes are in `buffer` or the file ends; returns how many were
  // read (fewer than `length` only at the end of the file). Throws like `readAt`.
  [[nodiscard]] std::size_t readFully(std::uint64_t offset, char* buffer, std::size_t length) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  FileDescriptor fd_;
  std::filesystem::path path_;
};

// The file opened as ReadOnlyFile does, or nothing when it does not exist (ENOENT); throws like
// the constructor for every other failure.
[[nodiscard]] std::optional<ReadOnlyFile> openIfPresent(const std::filesystem::path& path, ReadOnlyFile::Links links);

// The whole of a small side file, read through one descriptor and never more than `limit` bytes:
// nothing when it does not exist; a system Error when it cannot be read, is not a regular file,
// is a link (with Links::refuse) or holds more than `limit` bytes (EFBIG).
[[nodiscard]] std::optional<std::string> readSideFile(const std::filesystem::path& path, std::size_t limit,
                                                      ReadOnlyFile::Links links = ReadOnlyFile::Links::refuse);

}  // namespace ravelind
