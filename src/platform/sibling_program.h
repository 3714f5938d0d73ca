// Replacing this process with another program installed beside it (in the folder of the running
// executable, found through /proc/self/exe so symbolic links to it do not matter), with the same
// arguments and environment.
//
// Returns only on failure, throwing a system Error naming the program (it is missing or cannot be
// run).
#pragma once

#include <string_view>

namespace ravelind {

[[noreturn]] void replaceWithSiblingProgram(std::string_view name, char** argv);

}  // namespace ravelind
