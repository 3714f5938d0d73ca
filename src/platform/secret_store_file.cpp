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
#include "platform/file_descriptor.h"
#include "platform/folder_sync.h"
#include "platform/read_only_file.h"
#include "platform/secret_store.h"

namespace ravelind {
namespace {

// Items are a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kLargestItem = 16 * 1024 * 1024;

class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::optional<std::string> read(std::string_view item) override {
    std::filesystem::path file = folder_ / secretItemFileName(item);
    // Only a missing item is "nothing"; a folder that cannot be searched, a path component that
    // is not a folder or a link in the item's place are failures of the store.
    try {
      return readSideFile(file, kLargestItem, ReadOnlyFile::Links::refuse);
    } catch (const Error& failure) {
      if (failure.domain() != "system") throw;
      throw systemError(failure.code(), "read secret item " + file.string());
    }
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
    FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) throw systemError(errno, "add secret item " + file.string());
    std::filesystem::path temporary = pattern;
    // The temporary name goes in every case: once linked, the item holds the bytes under its own.
    struct RemoveTemporary {
      const std::filesystem::path& path;
      ~RemoveTemporary() { ::unlink(path.c_str()); }
    } cleanup{temporary};
    if (::fchmod(fd.get(), 0600) != 0) throw systemError(errno, "add secret item " + file.string());
    if (int error = writeAll(fd.get(), bytes); error != 0) throw systemError(error, "add secret item " + file.string());
    if (::fsync(fd.get()) != 0) throw systemError(errno, "add secret item " + file.string());
    if (fd.close() != 0) throw systemError(errno, "add secret item " + file.string());
    int linked = ::link(temporary.c_str(), file.c_str());
    if (linked != 0 && (errno == EPERM || errno == ENOTSUP || errno == ENOSYS)) {
      // A file system without hard links: a rename that refuses to replace is as good.
      linked = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE);
    }
    if (linked != 0) {
      if (errno == EEXIST) return false;
      throw systemError(errno, "add secret item " + file.string());
    }
    syncFolder(folder_);
    return true;
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace

std::unique_ptr<SecretStore> makeFileSecretStore(std::filesystem::path folder) {
  return std::make_unique<FileSecretStore>(std::move(folder));
}

}  // namespace ravelind
