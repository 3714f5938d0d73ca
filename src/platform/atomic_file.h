// Writing a file so that readers see either its old or its new content, never a mixture.
//
// `AtomicFile` writes into a temporary file beside the target (same folder, so the final rename
// stays on one file system), and `commit()` flushes it to disk and renames it over the target.
// Until `commit()` succeeds the target is untouched; a writer destroyed without committing (an
// exception on the way, or a failed commit) removes its temporary file. Not thread-safe; one
// writer per target at a time is the caller's business.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/file_descriptor.h"
#include "platform/file_stamp.h"

namespace ravelind {

class AtomicFile {
 public:
  // Creates the temporary file with permissions `mode` (the umask is not applied). The target's
  // folder must exist. Throws a system Error when the temporary file cannot be created.
  explicit AtomicFile(std::filesystem::path target, std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                                                  std::filesystem::perms::owner_write);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends bytes; throws a system Error on a write failure (the target stays as it was).
  void write(std::string_view bytes);
  // Flushes the data, renames the temporary file over the target and flushes the folder entry.
  // Throws a system Error on failure; the target then keeps its previous content.
  void commit();

  const std::filesystem::path& target() const { return target_; }
  // The committed file's stamp, taken from the written file itself before its rename: what a
  // later look at the target finds unless someone replaced it since. Valid after `commit`.
  const SessionFileStamp& committedStamp() const { return committedStamp_; }

  // Removes the temporary files that writers of `target` left behind when they were killed before
  // their commit. Only while no live writer of `target` exists (the caller holds the target's
  // lock), or it removes that writer's file too. Failures are ignored: a leftover is only waste.
  static void removeLeftovers(const std::filesystem::path& target) noexcept;

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  static constexpr std::uint64_t kSendOnBytes = 4 << 20;
  FileDescriptor fd_;
  bool committed_ = false;
  std::uint64_t size_ = 0;    // bytes written so far
  std::uint64_t sentOn_ = 0;  // of which handed to the disk ahead of `commit`
  SessionFileStamp committedStamp_;
};

// Creates `folder` and any missing parent folders; each folder created gets permissions `mode`
// (umask not applied). Existing folders are left as they are. Throws a system Error on failure,
// including when a path component exists but is not a folder.
void createDirectories(const std::filesystem::path& folder,
                       std::filesystem::perms mode = std::filesystem::perms::owner_all);

// Creates the target's missing folders (0700) and writes `bytes` atomically with permissions
// 0600. Throws a system Error on any failure.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace ravelind
