#include <cerrno>
#include <unistd.h>

#include "platform/console.h"
#include "platform/error.h"

namespace ravelind::console {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard stream
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void writeOutput(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void writeError(std::string_view text) { writeAll(STDERR_FILENO, text); }

std::string readAllInput() {
  std::string input;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return input;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError(errno, "Reading standard input");
    }
    input.append(buffer, static_cast<std::size_t>(n));
  }
}

bool errorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace ravelind::console
