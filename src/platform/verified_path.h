// Reaching a file or folder by its path without following a symbolic link anywhere on the way,
// and holding it open.
//
// Checking a path by name and then acting on the name again lets another process of the user
// swap a checked folder for a link in between, so that the action lands outside the place that
// was checked. Here every component is opened relative to the folder before it, refusing links,
// and the item is kept as descriptors: what is done next (copy, archive, move to the Trash) acts
// on the item that was checked, or on the entry of the folder that was checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"

namespace ravelind {

enum class ItemKind : std::uint8_t { file, folder };

// An item reached without links. Both descriptors are path-only: they name the item and its
// folder for the calls that take a folder and a name, and can be examined, not read.
struct VerifiedItem {
  FileDescriptor parent;  // the folder that holds the item
  std::string name;       // the item's name in `parent`
  FileDescriptor item;    // the item itself
  ItemKind kind = ItemKind::file;
  std::filesystem::path path;  // the absolute path it was reached by
};

// Opens the absolute `path` one component at a time from "/", never following a symbolic link,
// and expects a regular file or a folder (`kind`) at its end. "." and ".." must have been
// resolved by name before; a path that still holds them is refused. Returns nothing when the
// item cannot be reached that way: a component missing, a link, not a folder or not searchable,
// or the end missing, a link or not of `kind`.
[[nodiscard]] std::optional<VerifiedItem> openWithoutLinks(const std::filesystem::path& path, ItemKind kind);

// Whether `folder` holds a regular file named `name` (a link of that name does not count).
[[nodiscard]] bool holdsRegularFile(const FileDescriptor& folder, std::string_view name);

// The verified file opened for reading, through its name in its verified folder and never
// through a link; the open does not block on a FIFO put there meanwhile. Returns nothing when
// the name no longer holds the file that was verified. Throws a system Error when the file
// cannot be opened (for example EACCES).
[[nodiscard]] std::optional<FileDescriptor> openForReading(const VerifiedItem& file);

}  // namespace ravelind
