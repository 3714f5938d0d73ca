#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/secret_store.h"

namespace ravelind {
namespace {

// Items are a few hundred bytes; anything far larger is not ours.
constexpr off_t kLargestItem = 16 * 1024 * 1024;

class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::optional<std::string> read(std::string_view item) override {
    std::filesystem::path file = folder_ / secretItemFileName(item);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // Only a missing item is "nothing"; a folder that cannot be searched, a path component that
      // is not a folder or a link in the item's place are failures of the store.
      if (errno == ENOENT) return std::nullopt;
      throw systemError(errno, "read secret item " + file.string());
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw systemError(errno, "read secret item " + file.string());
    if (!S_ISREG(info.st_mode)) throw systemError(EINVAL, "read secret item " + file.string());
    if (info.st_size > kLargestItem) throw systemError(EFBIG, "read secret item " + file.string());
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    while (true) {
      if (filled == bytes.size()) bytes.resize(bytes.size() + 4096);  // the file grew meanwhile
      ssize_t count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (count < 0) {
        if (errno == EINTR) continue;
        throw systemError(errno, "read secret item " + file.string());
      }
      if (count == 0) break;
      filled += static_cast<std::size_t>(count);
    }
    bytes.resize(filled);
    return bytes;
  }

  void write(std::string_view item, std::string_view bytes) override {
    createDirectories(folder_);
    AtomicFile file(folder_ / secretItemFileName(item));
    file.write(bytes);
    file.commit();
  }

  bool add(std::string_view item, std::string_view bytes) override {
    createDirectories(folder_);
    std::filesystem::path file = folder_ / secretItemFileName(item);
    // The bytes go to a file of their own first and are complete and on disk before the item's
    // name appears; link() then gives the item that name only if no item has it, and never
    // replaces one. Item file names never start with ".", so they cannot meet a temporary one.
    std::string pattern = (folder_ / ".add-XXXXXX").string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw systemError(errno, "add secret item " + file.string());
    std::filesystem::path temporary = pattern;
    struct Temporary {
      int fd;
      const std::filesystem::path& path;
      ~Temporary() {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
      }
    } cleanup{fd, temporary};
    if (::fchmod(fd, 0600) != 0) throw systemError(errno, "add secret item " + file.string());
    for (std::string_view rest = bytes; !rest.empty();) {
      ssize_t written = ::write(fd, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) throw systemError(errno, "add secret item " + file.string());
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd) != 0) throw systemError(errno, "add secret item " + file.string());
    if (::close(std::exchange(cleanup.fd, -1)) != 0) throw systemError(errno, "add secret item " + file.string());
    int linked = ::link(temporary.c_str(), file.c_str());
    if (linked != 0 && (errno == EPERM || errno == ENOTSUP || errno == ENOSYS)) {
      // A file system without hard links: a rename that refuses to replace is as good.
      linked = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE);
    }
    if (linked != 0) {
      if (errno == EEXIST) return false;
      throw systemError(errno, "add secret item " + file.string());
    }
    syncFolder();
    return true;
  }

 private:
  // Makes a new name in the folder durable; a folder that cannot be flushed does not undo it.
  void syncFolder() const {
    int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
  }

  std::filesystem::path folder_;
};

}  // namespace

std::unique_ptr<SecretStore> makeFileSecretStore(std::filesystem::path folder) {
  return std::make_unique<FileSecretStore>(std::move(folder));
}

}  // namespace ravelind
