// An exclusive lock between processes that share one file, held for as long as the object lives.
//
// The lock is an advisory flock on a separate lock file (created 0600 beside the file it guards,
// never replaced, never removed: removing it would let two processes lock two different files).
// Every writer of the guarded file takes it, so a read-merge-write cycle sees no other writer.
// Locks are per open file: the same process locking twice waits for itself, so take it once.
#pragma once

#include <filesystem>

#include "platform/file_descriptor.h"

namespace ravelind {

class FileLock {
 public:
  // Waits until the lock is free. Throws a system Error when the lock file cannot be created or
  // locked (its folder must exist).
  explicit FileLock(const std::filesystem::path& lockFile);

 private:
  FileDescriptor fd_;  // closing the only descriptor releases the lock
};

}  // namespace ravelind
