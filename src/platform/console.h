// The process's standard streams, written without buffering surprises.
//
// Each call is one write(2) loop over the whole text, so a line is never interleaved with another
// thread's output and reaches the stream before the process exits.
#pragma once

#include <string>
#include <string_view>

namespace ravelind::console {

void writeOutput(std::string_view text);
void writeError(std::string_view text);
// Reads standard input to its end; throws a system Error when reading fails.
[[nodiscard]] std::string readAllInput();
// Whether standard error is a terminal (progress indicators go there only then).
[[nodiscard]] bool errorIsTerminal();

}  // namespace ravelind::console
