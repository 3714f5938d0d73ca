// Text for one line on a standard stream, whatever it quotes (a file name, a harness's message):
// valid UTF-8, with control characters written as escapes (line feed, carriage return and tab as
// \n, \r and \t, the others, delete included, as \u00XX), so it can neither break the line nor
// move the terminal's cursor. Never fails.
#pragma once

#include <string>
#include <string_view>

namespace ravelind {

[[nodiscard]] std::string lineText(std::string_view text);

}  // namespace ravelind
