/*
 * Builds the program's path from the target of the /proc/self/exe link and hands it to execv,
 * which returns only on failure, so the throw after it needs no check.
 */
#include "platform/sibling_program.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/error.h"

namespace ravelind {

void replaceWithSiblingProgram(std::string_view name, char** argv) {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw systemError(error.value(), "read /proc/self/exe");
  std::string program = (self.parent_path() / name).string();
  ::execv(program.c_str(), argv);
  throw systemError(errno, "run " + program);
}

}  // namespace ravelind
