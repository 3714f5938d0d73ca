// Making a change to a folder's entries (a rename, a new name) durable: a rename reaches the disk
// only once the folder that holds the name is flushed too.
//
// Never fails: by the time a folder is flushed its change has already happened, and a folder that
// cannot be opened or flushed (some file systems refuse fsync on folders) does not undo it.
#pragma once

#include <filesystem>

#include "platform/file_descriptor.h"

namespace ravelind {

// Flushes the folder `folder` (an empty path means the current folder).
void syncFolder(const std::filesystem::path& folder) noexcept;
// Flushes the folder `folder` holds open; a path-only descriptor will do.
void syncFolder(const FileDescriptor& folder) noexcept;

}  // namespace ravelind
