#include "platform/scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/transfer_files.h"

namespace ravelind {

ScratchFile::ScratchFile(const std::filesystem::path& folder, std::string_view name) : path_(folder / name) {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw systemError(errno, path_.string());
  fd_ = FileDescriptor(fd);
}

ScratchFile::~ScratchFile() { removeFileQuietly(path_); }

void ScratchFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw systemError(errno, path_.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void ScratchFile::finish() {
  if (fd_.close() != 0) throw systemError(errno, path_.string());
}

}  // namespace ravelind
