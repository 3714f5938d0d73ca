/*
 * Reads and writes the standard streams directly by descriptor, and turns terminal echo off for an
 * object's lifetime. Both writers use writeAll, which returns an error number or 0; one throws it,
 * the other drops it.
 */
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/console.h"
#include "platform/error.h"
#include "platform/file_descriptor.h"

namespace ravelind::console {

void writeOutput(std::string_view text) {
  if (int error = writeAll(STDOUT_FILENO, text); error != 0) throw systemError(error, "Writing standard output");
}

void writeError(std::string_view text) { (void)writeAll(STDERR_FILENO, text); }

std::string readInput(std::size_t limit) {
  std::string input;
  char buffer[65536];
  while (input.size() < limit) {
    // The smaller bound keeps the total within `limit`: with 70000, a full first read of 65536
    // leaves at most 4464 for the next.
    ssize_t n = ::read(STDIN_FILENO, buffer, std::min(sizeof buffer, limit - input.size()));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError(errno, "Reading standard input");
    }
    input.append(buffer, static_cast<std::size_t>(n));
  }
  return input;
}

bool errorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool outputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

InputEchoOff::InputEchoOff() {
  termios settings{};
  if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &settings) != 0) return;
  // Copied before ECHO is cleared, so the destructor restores the earlier settings.
  auto saved = std::make_unique<termios>(settings);
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Kept only if the change took effect; otherwise the destructor leaves the terminal alone.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0) saved_ = std::move(saved);
}

InputEchoOff::~InputEchoOff() {
  if (saved_) (void)::tcsetattr(STDIN_FILENO, TCSANOW, saved_.get());
}

}  // namespace ravelind::console
