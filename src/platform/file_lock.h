// An exclusive lock between processes that share one file, held for as long as the object lives.
//
// The lock is an advisory flock on a separate lock file (created 0600 beside the file it guards,
// never replaced, never removed: removing it would let two processes lock two different files).
// Every writer of the guarded file takes it, so a read-merge-write cycle sees no other writer.
// Locks are per open file: the same process locking twice waits for itself, so take it once.
#pragma once

#include <filesystem>

namespace ravelind {

class FileLock {
 public:
  // Waits until the lock is free. Throws a system Error when the lock file cannot be created or
  // locked (its folder must exist).
  explicit FileLock(const std::filesystem::path& lockFile);
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace ravelind
