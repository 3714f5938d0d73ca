// Program entry: chooses between the command-line tool and the tray app and returns the process
// exit status.
#pragma once

#include <string>
#include <vector>

namespace ravelind {

// True when the arguments (without the program path) ask for the command-line tool: some
// argument does not begin with "-psn_", the launch argument a desktop may add.
[[nodiscard]] bool isCommandLineMode(const std::vector<std::string>& arguments);

int programEntry(int argc, char** argv);

}  // namespace ravelind
