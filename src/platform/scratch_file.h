// A short-lived private file: created new (0600, never over an existing name or through a link),
// written, read back by this process and removed when its owner goes. For handing bytes to an
// interface that takes a file, such as a record store's file attachment.
//
// Not flushed to disk: nothing reads it after this process, so a crash only leaves waste in the
// temporary folder. Removal failures are ignored. Writes throw a system Error naming the file.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/file_descriptor.h"

namespace ravelind {

class ScratchFile {
 public:
  // Creates `folder`/`name`; throws a system Error (EEXIST when the name is taken).
  ScratchFile(const std::filesystem::path& folder, std::string_view name);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  void write(std::string_view bytes);
  // Closes the file for writing, reporting a failure the kernel deferred to the close.
  void finish();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  FileDescriptor fd_;
};

}  // namespace ravelind
