// Starting the tray app when the user logs in, the freedesktop.org way: a copy of the app's
// desktop entry in the autostart folder ($XDG_CONFIG_HOME/autostart when XDG_CONFIG_HOME holds an
// absolute path, otherwise ~/.config/autostart).
//
// `enableAutostart` writes the entry atomically (creating the folder), `disableAutostart` removes
// it (absent is fine). Both throw a system Error when the file system refuses or there is no home
// folder; `isEnabled` then answers false. The environment is read at every call.
#pragma once

#include <filesystem>
#include <string_view>

namespace ravelind::autostart {

inline constexpr std::string_view kEntryName = "ravelind-collector.desktop";

[[nodiscard]] std::filesystem::path entryPath();
[[nodiscard]] bool isEnabled();
void enableAutostart(std::string_view desktopEntry);
void disableAutostart();

}  // namespace ravelind::autostart
