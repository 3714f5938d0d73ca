// File operations that never replace what is already there, for writing into folders that other
// programs (the harnesses, the user's backup folder) own.
//
// Every function throws a system Error (domain "system", code = errno) naming the path on failure.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/file_descriptor.h"

namespace ravelind {

// Whether `path` names a folder, following a symbolic link at its end. Throws when the question
// cannot be answered, for example when nothing exists at `path` (ENOENT).
[[nodiscard]] bool isDirectory(const std::filesystem::path& path);

// Whether anything exists at `path`, a dangling symbolic link included. Throws only when the file
// system cannot tell (for example a folder on the way that may not be searched).
[[nodiscard]] bool entryExists(const std::filesystem::path& path);

// Moves `from` to `to` in one step that fails with EEXIST when `to` exists, instead of replacing
// it. Both must be on the same file system. Where the file system cannot do that in one rename,
// a hard link plus unlink gives the same guarantee for files.
void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the regular file `source` (a symbolic link is refused with ELOOP) to the new file
// `target`, created with exactly `mode` and flushed to disk; fails with EEXIST when `target`
// exists. A partly written target is removed before the error is thrown.
void copyToNewFile(const std::filesystem::path& source, const std::filesystem::path& target,
                   std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write);
// The same from a regular file already open for reading (`sourcePath` only names it in errors);
// the copy is read from the start of the file, whatever the descriptor's position.
void copyToNewFile(const FileDescriptor& source, const std::filesystem::path& sourcePath,
                   const std::filesystem::path& target,
                   std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write);

// The folder `path` held open (path-only), links on the way followed: for a folder the user
// configured, such as a harness home. Throws when it cannot be opened or is not a folder.
[[nodiscard]] FileDescriptor openFolder(const std::filesystem::path& path);

// The folder `name` inside `folder` (shown in errors as `folderPath`/`name`), created with
// exactly `mode` when missing. Never follows a link: returns nothing when `name` is a symbolic
// link. Throws ENOTDIR when it is something else that is not a folder, and other failures.
[[nodiscard]] std::optional<FileDescriptor> openSubfolder(
    const FileDescriptor& folder, const std::filesystem::path& folderPath, std::string_view name,
    std::filesystem::perms mode = std::filesystem::perms::owner_all);

// Writes `bytes` into `folder` as the new file `name` (exactly `mode`, flushed to disk): first
// under `temporaryName`, then moved to `name` with a move that fails with EEXIST rather than
// replace anything. Both names stay inside `folder`; a link of either name is never followed.
// Whatever fails, the temporary file is removed before the error is thrown.
void writeNewFile(const FileDescriptor& folder, const std::filesystem::path& folderPath, std::string_view temporaryName,
                  std::string_view name, std::string_view bytes,
                  std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                std::filesystem::perms::owner_write);

// Removes the file at `path` if there is one; errors are ignored (clean-up after a failure).
void removeFileQuietly(const std::filesystem::path& path) noexcept;

}  // namespace ravelind
