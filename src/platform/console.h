// The process's standard streams, written without buffering surprises.
//
// Each call is one write(2) loop over the whole text, so a line is never interleaved with another
// thread's output and reaches the stream before the process exits.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct termios;

namespace ravelind::console {

// Throws a system Error when standard output cannot take the text (a full disk, a closed stream):
// output that did not arrive is a failure of the command.
void writeOutput(std::string_view text);
// Never throws: a failing standard error leaves nowhere to report anything.
void writeError(std::string_view text);
// Reads standard input to its end, but never more than `limit` bytes: a caller that refuses longer
// input passes its limit plus one and can tell. Throws a system Error when reading fails.
[[nodiscard]] std::string readInput(std::size_t limit);
// Whether standard error is a terminal (progress indicators go there only then).
[[nodiscard]] bool errorIsTerminal();
// Whether standard output is a terminal (pictures meant for a person, such as a QR code, go there
// only then).
[[nodiscard]] bool outputIsTerminal();

// While it lives, what is typed on a standard input that is a terminal is not echoed (a pasted
// token stays off the screen); the terminal's settings come back when it goes. Does nothing when
// standard input is not a terminal. Never throws.
class InputEchoOff {
 public:
  InputEchoOff();
  ~InputEchoOff();
  InputEchoOff(const InputEchoOff&) = delete;
  InputEchoOff& operator=(const InputEchoOff&) = delete;

 private:
  std::unique_ptr<::termios> saved_;  // the terminal's settings before; null: nothing changed
};

}  // namespace ravelind::console
