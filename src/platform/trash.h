// Moving a file or folder to the user's Trash.
//
// The Trash is the freedesktop.org one that file managers show: the item goes to its files/
// folder and a matching info/<name>.trashinfo records where it came from and when, so the user can
// restore it. For an item on the home file system that is $XDG_DATA_HOME/Trash (by default
// ~/.local/share/Trash); items on other file systems go to that volume's own trash folder.
//
// The locations are read from HOME and XDG_DATA_HOME once per process, at the first call; tests set
// both before it. No desktop session or message bus is needed.
#pragma once

#include <filesystem>

namespace ravelind {

// Moves `item` (a file, folder or symbolic link, never followed) to the Trash. Throws an Error in
// the domain of the trash service (for example "g-io-error-quark") when the item does not exist,
// cannot be moved there, or no Trash is available for its file system.
void moveToTrash(const std::filesystem::path& item);

}  // namespace ravelind
