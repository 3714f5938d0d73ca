#include <fcntl.h>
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

 private:
  std::filesystem::path folder_;
};

}  // namespace

std::unique_ptr<SecretStore> makeFileSecretStore(std::filesystem::path folder) {
  return std::make_unique<FileSecretStore>(std::move(folder));
}

}  // namespace ravelind
