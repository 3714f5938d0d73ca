#include <fcntl.h>
#include <unistd.h>

#include "platform/folder_sync.h"

namespace ravelind {
namespace {

// fsync needs a descriptor opened for reading; the folder is reopened as one.
void syncFolderAt(int at, const char* folder) noexcept {
  FileDescriptor fd(::openat(at, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

}  // namespace

void syncFolder(const std::filesystem::path& folder) noexcept {
  syncFolderAt(AT_FDCWD, folder.empty() ? "." : folder.c_str());
}

void syncFolder(const FileDescriptor& folder) noexcept { syncFolderAt(folder.get(), "."); }

}  // namespace ravelind
