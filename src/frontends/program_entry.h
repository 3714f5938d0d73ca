// Program entry: chooses between the command-line tool and the tray app and returns the process
// exit status.
#pragma once

#include <string>
#include <vector>

namespace ravelind {

// True when the arguments (without the program path) ask for the command-line tool: some
// argument does not begin with "-psn_", the launch argument a desktop may add.
[[nodiscard]] bool isCommandLineMode(const std::vector<std::string>& arguments);

// Runs the tray app with the process's arguments and returns its exit status.
using AppEntry = int (*)(int argc, char** argv);

// Without a command, runs `app`; a build without the app has none and summarises local activity
// instead.
int programEntry(int argc, char** argv, AppEntry app = nullptr);

}  // namespace ravelind
