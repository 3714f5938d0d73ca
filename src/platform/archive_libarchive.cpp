// ZIP archives through libarchive.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/archive.h"
#include "platform/error.h"
#include "platform/file_descriptor.h"
#include "platform/folder_listing_posix.h"

namespace ravelind {
namespace {

constexpr const char* kArchiveDomain = "RavelindCollector.ArchiveError";

// libarchive marks a ZIP entry name as UTF-8 only when the thread's locale says names are UTF-8,
// and a command-line process usually runs in the "C" locale, where "café" would be stored as
// bytes that unzip tools show as mojibake. File names here are UTF-8 by convention, so the
// writing thread uses C.UTF-8 while the archive is built; other threads are not affected.
class Utf8Names {
 public:
  Utf8Names() {
    locale_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (locale_ != static_cast<locale_t>(nullptr)) previous_ = ::uselocale(locale_);
  }
  ~Utf8Names() {
    if (locale_ == static_cast<locale_t>(nullptr)) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t locale_ = static_cast<locale_t>(nullptr);
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

class ZipWriter {
 public:
  ZipWriter(int fd, const std::filesystem::path& archive) : archive_(archive) {
    if (::fstat(fd, &self_) != 0) throw systemError(errno, "read " + archive.string());
    writer_ = archive_write_new();
    if (writer_ == nullptr) throw systemError(ENOMEM, "create archive " + archive.string());
    check(archive_write_set_format_zip(writer_));
    // Without this libarchive pads the end to a 10 KiB block, which ZIP readers do not expect.
    check(archive_write_set_bytes_in_last_block(writer_, 1));
    check(archive_write_open_fd(writer_, fd));
  }
  ~ZipWriter() { archive_write_free(writer_); }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds the folder open as `folder` (readable) under the archive name `name`, and everything
  // below it, each item opened relative to its own folder and never through a link.
  void addFolder(FileDescriptor folder, const struct stat& info, const std::string& name) {
    writeHeader(name + "/", info);
    FolderListing listing = listingOf(folder);
    if (!listing) throw systemError(errno, "list " + name);
    std::vector<std::string> children;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) break;
      std::string child = entry->d_name;
      if (child != "." && child != "..") children.push_back(std::move(child));
    }
    if (errno != 0) throw systemError(errno, "list " + name);
    std::sort(children.begin(), children.end());  // the same folder always gives the same archive
    for (const std::string& child : children) addChild(::dirfd(listing.get()), child, name + "/" + child);
  }

  void finish() { check(archive_write_close(writer_)); }

 private:
  struct Entry {
    Entry() : entry(archive_entry_new()) {
      if (entry == nullptr) throw systemError(ENOMEM, "create archive entry");
    }
    ~Entry() { archive_entry_free(entry); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    archive_entry* entry;
  };

  void check(int status) const {
    // ARCHIVE_WARN is a lossy detail (an unusual name or owner), not a broken archive.
    if (status >= ARCHIVE_WARN) return;
    const char* message = archive_error_string(writer_);
    std::string text = "write " + archive_.string() + ": " + (message != nullptr ? message : "unknown archive error");
    int errnum = archive_errno(writer_);
    throw Error(kArchiveDomain, errnum, std::move(text));
  }

  void writeHeader(const std::string& name, const struct stat& info, const char* linkTarget = nullptr) {
    Entry entry;
    archive_entry_copy_stat(entry.entry, &info);
    archive_entry_copy_pathname(entry.entry, name.c_str());
    if (linkTarget != nullptr) archive_entry_copy_symlink(entry.entry, linkTarget);
    if (!S_ISREG(info.st_mode)) archive_entry_set_size(entry.entry, 0);
    check(archive_write_header(writer_, entry.entry));
  }

  void addChild(int folder, const std::string& child, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder, child.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) throw systemError(errno, "read " + name);
    if (S_ISDIR(info.st_mode)) {
      // O_NOFOLLOW with O_DIRECTORY: a folder swapped for a link since fstatat fails here.
      FileDescriptor sub(::openat(folder, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) throw systemError(errno, "open " + name);
      if (::fstat(sub.get(), &info) != 0) throw systemError(errno, "read " + name);
      addFolder(std::move(sub), info, name);
    } else if (S_ISREG(info.st_mode)) {
      // An archive written into the folder it archives would otherwise try to contain itself.
      if (info.st_dev == self_.st_dev && info.st_ino == self_.st_ino) return;
      addFile(folder, child, name);
    } else if (S_ISLNK(info.st_mode)) {
      addLink(folder, child, name, info);
    }
  }

  void addFile(int folder, const std::string& child, const std::string& name) {
    // O_NOFOLLOW: the item seen above as a regular file must not have become a link meanwhile;
    // O_NONBLOCK: nor a FIFO that would block the open.
    FileDescriptor input(::openat(folder, child.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!input) throw systemError(errno, "open " + name);
    struct stat info {};
    if (::fstat(input.get(), &info) != 0) throw systemError(errno, "read " + name);
    if (!S_ISREG(info.st_mode)) return;
    writeHeader(name, info);
    std::array<char, 65536> buffer;
    std::int64_t remaining = info.st_size;
    while (remaining > 0) {
      ssize_t count = ::read(input.get(), buffer.data(),
                             static_cast<std::size_t>(std::min<std::int64_t>(remaining, buffer.size())));
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) throw systemError(errno, "read " + name);
      // A file that shrank while being archived would leave a damaged entry.
      if (count == 0) throw systemError(EIO, "read " + name + " (it changed while being archived)");
      la_ssize_t written = archive_write_data(writer_, buffer.data(), static_cast<std::size_t>(count));
      if (written < 0) check(static_cast<int>(written));
      remaining -= count;
    }
  }

  void addLink(int folder, const std::string& child, const std::string& name, const struct stat& info) {
    std::vector<char> target(static_cast<std::size_t>(std::max<off_t>(info.st_size, 255)) + 1);
    ssize_t length = ::readlinkat(folder, child.c_str(), target.data(), target.size() - 1);
    if (length < 0) throw systemError(errno, "read link " + name);
    target[static_cast<std::size_t>(length)] = '\0';
    writeHeader(name, info, target.data());
  }

  archive* writer_ = nullptr;
  std::filesystem::path archive_;
  struct stat self_ {};
};

}  // namespace

void writeFolderZip(const std::filesystem::path& folder, const std::filesystem::path& archive) {
  std::filesystem::path source = folder.filename().empty() ? folder.parent_path() : folder;
  // The folder itself is never a link either (O_NOFOLLOW with O_DIRECTORY refuses one: ENOTDIR).
  FileDescriptor opened(::open(source.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) throw systemError(errno, "archive " + source.string());
  writeFolderZip(opened, source.filename().string(), archive);
}

void writeFolderZip(const FileDescriptor& folder, std::string_view name, const std::filesystem::path& archive) {
  std::string top(name);
  // "." through the descriptor is the folder itself, readable even when it was held path-only.
  FileDescriptor source(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source) throw systemError(errno, "open " + top);
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) throw systemError(errno, "read " + top);

  FileDescriptor output(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!output) throw systemError(errno, "create " + archive.string());
  try {
    // The umask may have narrowed the mode; set exactly 0600.
    if (::fchmod(output.get(), 0600) != 0) throw systemError(errno, "set permissions of " + archive.string());
    {
      Utf8Names utf8;
      ZipWriter writer(output.get(), archive);
      writer.addFolder(std::move(source), info, top);
      writer.finish();
    }
    if (::fsync(output.get()) != 0) throw systemError(errno, "flush " + archive.string());
    if (output.close() != 0) throw systemError(errno, "close " + archive.string());
  } catch (...) {
    ::unlink(archive.c_str());
    throw;
  }
}

}  // namespace ravelind
