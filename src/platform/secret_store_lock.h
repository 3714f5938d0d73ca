// An exclusive lock over one secret store folder, held for the lifetime of the object.
//
// It serialises the changes of every process that uses the folder (file "<folder>/.lock", which no
// item's file name can equal), so a check followed by a change is one step. The lock is an flock
// on a descriptor of its own: a second lock of the same folder in the same thread waits forever,
// so one operation takes it once. Creating the folder (0700) or the lock file (0600), or locking,
// throws `Error` on failure.
#pragma once

#include <filesystem>

namespace ravelind {

class SecretStoreLock {
 public:
  explicit SecretStoreLock(const std::filesystem::path& folder);
  ~SecretStoreLock();
  SecretStoreLock(const SecretStoreLock&) = delete;
  SecretStoreLock& operator=(const SecretStoreLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace ravelind
