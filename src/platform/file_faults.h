// A test seam for the file layer: makes chosen file operations fail with an errno, as a full or
// failing disk would, so writers can be tested against failures that permissions (and root) cannot
// provoke.
//
// Only AtomicFile and ReadOnlyFile consult it. With no fault set the check is one relaxed atomic
// load. Faults are process-wide; tests set them around the call under test and clear them after.
#pragma once

#include <cstdint>

namespace ravelind {

enum class FileOperation : std::uint8_t {
  create,  // an AtomicFile's temporary file, or a ReadOnlyFile's open
  read,    // ReadOnlyFile::readAt
  write,   // AtomicFile::write
  flush,   // AtomicFile::commit's fsync
  rename,  // AtomicFile::commit's rename over the target
};

struct FileFault {
  FileOperation operation;
  int error;                // the errno the operation fails with (ENOSPC, EIO ...)
  std::uint32_t after = 0;  // how many such operations succeed first
};

// Arms one fault; an armed fault of the same operation is replaced. It fires once.
void injectFileFault(FileFault fault);
void clearFileFaults();

// For the file layer: the errno this operation must fail with now, or 0.
[[nodiscard]] int takeFileFault(FileOperation operation);

}  // namespace ravelind
