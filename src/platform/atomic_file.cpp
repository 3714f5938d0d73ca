#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/file_descriptor.h"
#include "platform/file_faults.h"
#include "platform/folder_listing_posix.h"
#include "platform/folder_sync.h"
#include "platform/stat_stamp_posix.h"

namespace ravelind {
namespace {

mode_t modeBits(std::filesystem::perms mode) { return static_cast<mode_t>(mode) & 07777; }

// The temporary file name's start for a target: a leading dot keeps it out of listings that skip
// hidden files. Built by appending: GCC 12 warns falsely (-Wrestrict) about "." + string + "..."
// at -O2.
std::string temporaryPrefix(const std::filesystem::path& target) {
  std::string name = ".";
  name.append(target.filename().string());
  name.append(".tmp-");
  return name;
}

// Fails like the system call would when the test seam says so.
void failIfInjected(FileOperation operation, const std::string& context) {
  if (int error = takeFileFault(operation)) throw systemError(error, context);
}

}  // namespace

AtomicFile::AtomicFile(std::filesystem::path target, std::filesystem::perms mode) : target_(std::move(target)) {
  failIfInjected(FileOperation::create, "create temporary file for " + target_.string());
  std::string pattern = (target_.parent_path() / (temporaryPrefix(target_) + "XXXXXX")).string();
  fd_ = FileDescriptor(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd_) throw systemError(errno, "create temporary file for " + target_.string());
  temporary_ = pattern;
  if (::fchmod(fd_.get(), modeBits(mode)) != 0) {
    int error = errno;
    (void)fd_.close();
    ::unlink(temporary_.c_str());
    throw systemError(error, "set permissions of " + temporary_.string());
  }
}

AtomicFile::~AtomicFile() {
  (void)fd_.close();
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

void AtomicFile::write(std::string_view bytes) {
  if (!fd_) throw systemError(EBADF, "write " + temporary_.string());
  failIfInjected(FileOperation::write, "write " + temporary_.string());
  if (int error = writeAll(fd_.get(), bytes); error != 0) throw systemError(error, "write " + temporary_.string());
  size_ += bytes.size();
#if defined(__linux__)
  // Large files are sent on to the disk as they are written, so the flush in `commit` waits only
  // for the last of them instead of all at once. A hint: its failure changes nothing.
  if (size_ - sentOn_ >= kSendOnBytes) {
    (void)::sync_file_range(fd_.get(), static_cast<off_t>(sentOn_), static_cast<off_t>(size_ - sentOn_),
                            SYNC_FILE_RANGE_WRITE);
    sentOn_ = size_;
  }
#endif
}

void AtomicFile::commit() {
  if (!fd_) throw systemError(EBADF, "commit " + target_.string());
  failIfInjected(FileOperation::flush, "flush " + temporary_.string());
  if (::fsync(fd_.get()) != 0) throw systemError(errno, "flush " + temporary_.string());
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) throw systemError(errno, "examine " + temporary_.string());
  if (fd_.close() != 0) throw systemError(errno, "close " + temporary_.string());
  failIfInjected(FileOperation::rename, "replace " + target_.string());
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) throw systemError(errno, "replace " + target_.string());
  committedStamp_ = stampOf(info);
  committed_ = true;
  syncFolder(target_.parent_path());
}

void AtomicFile::removeLeftovers(const std::filesystem::path& target) noexcept {
  std::filesystem::path folder = target.parent_path();
  FolderListing listing(::opendir(folder.empty() ? "." : folder.c_str()));
  if (!listing) return;
  const std::string prefix = temporaryPrefix(target);
  // mkostemp's suffix is six characters; anything else with this start is not ours.
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string_view name(entry->d_name);
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
      (void)::unlinkat(::dirfd(listing.get()), entry->d_name, 0);
    }
  }
}

void createDirectories(const std::filesystem::path& folder, std::filesystem::perms mode) {
  if (folder.empty()) return;
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    if (part == current.root_path() || part == "." || part == "..") continue;
    if (::mkdir(current.c_str(), modeBits(mode)) == 0) {
      // mkdir applies the umask; the mode asked for is set exactly.
      if (::chmod(current.c_str(), modeBits(mode)) != 0) {
        throw systemError(errno, "set permissions of " + current.string());
      }
      continue;
    }
    int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(current.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      throw systemError(ENOTDIR, "create folder " + current.string());
    }
    throw systemError(error, "create folder " + current.string());
  }
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) {
  createDirectories(target.parent_path());
  AtomicFile file(target);
  file.write(bytes);
  file.commit();
}

}  // namespace ravelind
