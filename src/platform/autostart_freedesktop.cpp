/*
 * Works out where the autostart entry belongs, then checks, writes or deletes the file there. The
 * path is computed afresh for each operation, so a change of XDG_CONFIG_HOME in between points
 * them at different files.
 */
#include "platform/autostart.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/paths.h"

namespace ravelind::autostart {

namespace fs = std::filesystem;

fs::path entryPath() {
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value counts as unset: "/tmp/cfg" gives /tmp/cfg/autostart, while "cfg"
  // falls back to .config in the home folder, which is looked up only then.
  fs::path base = configHome != nullptr && fs::path(configHome).is_absolute() ? fs::path(configHome)
                                                                              : paths::homeDirectory() / ".config";
  return base / "autostart" / kEntryName;
}

bool isEnabled() {
  try {
    std::error_code ignored;
    return fs::exists(entryPath(), ignored);
  } catch (const Error&) {
    return false;  // no home folder: nothing can be there
  }
}

void enableAutostart(std::string_view desktopEntry) {
  fs::path target = entryPath();
  std::error_code error;
  // Must come first, as AtomicFile needs an existing folder.
  fs::create_directories(target.parent_path(), error);
  if (error) throw systemError(error.value(), "create " + target.parent_path().string());
  // Mode 0644 instead of AtomicFile's default 0600.
  AtomicFile file(target,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  file.write(desktopEntry);
  file.commit();
}

void disableAutostart() {
  std::error_code error;
  fs::remove(entryPath(), error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw systemError(error.value(), "remove " + entryPath().string());
  }
}

}  // namespace ravelind::autostart
