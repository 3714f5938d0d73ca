/*
 * Ties a temporary file's life to its object: the constructor creates it, write and finish report
 * failures by throwing, and the destructor removes it by path.
 */
#include "platform/scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/file_descriptor.h"
#include "platform/transfer_files.h"

namespace ravelind {

ScratchFile::ScratchFile(const std::filesystem::path& folder, std::string_view name) : path_(folder / name) {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Throwing here skips the destructor, so a file that already held the name is not deleted.
  if (fd < 0) throw systemError(errno, path_.string());
  fd_ = FileDescriptor(fd);
}

ScratchFile::~ScratchFile() { removeFileQuietly(path_); }

void ScratchFile::write(std::string_view bytes) {
  if (int error = writeAll(fd_.get(), bytes); error != 0) throw systemError(error, path_.string());
}

void ScratchFile::finish() {
  if (fd_.close() != 0) throw systemError(errno, path_.string());
}

}  // namespace ravelind
