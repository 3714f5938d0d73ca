// Moving a file or folder to the user's Trash.
//
// The Trash is the freedesktop.org one that file managers show: the item goes to a files/ folder
// and a matching info/<name>.trashinfo records where it came from and when, so the user can
// restore it. An item on the file system of the home Trash goes to $XDG_DATA_HOME/Trash (by
// default ~/.local/share/Trash); an item on another file system goes to that file system's own
// trash at the folder where it is mounted: .Trash/<uid> when an administrator prepared .Trash
// there (a real folder with the sticky bit), otherwise .Trash-<uid>, created when missing.
// Trash folders are created with permissions 0700; a trash folder that is a link or belongs to
// another user is not used. The locations are read from HOME and XDG_DATA_HOME at every call. No
// desktop session or message bus is needed.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/file_descriptor.h"

namespace ravelind {

// Moves the entry `name` of the folder `parent` (a file, folder or symbolic link, never followed)
// to the Trash. The move is made from the descriptor, so it takes the entry of exactly the
// folder that the caller opened, whatever the folder's path names by now. `originalPath` is the
// absolute path the entry was reached by, which the Trash records for restoring it.
//
// When the name is taken in the Trash, the item is stored as "<name>.2", "<name>.3", ...; it
// never replaces anything there. Throws a system Error (domain "system") when the item does not
// exist, no Trash can be found or created for its file system, or the move fails; the Trash is
// then left as it was.
void moveToTrash(const FileDescriptor& parent, std::string_view name, const std::filesystem::path& originalPath);

}  // namespace ravelind
