// ZIP archives of folders, for backups a user can open anywhere.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/file_descriptor.h"

namespace ravelind {

// Writes a new ZIP file `archive` holding `folder` itself as the top entry: a folder named
// "abc" gives the entries "abc/", "abc/<file>", "abc/<sub>/", ... with their permissions and
// modification times. Symbolic links inside are stored as links, never followed, so nothing
// outside the folder ends up in the archive; other special files (sockets, pipes, devices) are
// left out. Names are stored as UTF-8.
//
// `archive` must not exist yet: it is created with permissions 0600 and never replaces a file.
// Throws an Error (a system error, or domain "RavelindCollector.ArchiveError" with libarchive's
// message) when the folder cannot be read or the archive cannot be written; a partly written
// archive is removed before the error is thrown.
void writeFolderZip(const std::filesystem::path& folder, const std::filesystem::path& archive);

// The same for a folder already held open (any descriptor of it, path-only ones included), with
// `name` as the top entry. The folder is read through the descriptor and everything below it is
// opened relative to its own folder, never through a link, so a folder swapped for a link on the
// way (by another process) can never bring in what lies outside.
void writeFolderZip(const FileDescriptor& folder, std::string_view name, const std::filesystem::path& archive);

}  // namespace ravelind
