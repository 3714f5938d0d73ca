// The QR code of a text drawn with characters, for a phone to scan from a terminal.
//
// The code is libqrencode's at error correction level M, 8-bit mode, the smallest version that
// holds the text, with a quiet zone of 4 modules on every side. Each character covers one module
// column and two module rows, using the half blocks "█", "▀", "▄" and " ", so a code of n modules
// (quiet zone included) is n characters wide and ceil(n / 2) lines high; an odd last row is paired
// with a light one.
//
// Light modules are drawn as ink and dark modules as blank: on a terminal with light text on a
// dark background that is the code as printed on paper. `terminalQrText` pins those two colours
// (bright white on black) so the code also reads on a terminal with dark text on a light background.
//
// Failures: a text too long for any version, or libqrencode out of memory, is a system Error.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravelind {

inline constexpr int kQrQuietZone = 4;

// The code's modules, quiet zone included: rows of equal length, true for dark.
[[nodiscard]] std::vector<std::vector<bool>> qrModules(std::string_view text);

// The modules drawn with half blocks, one string per line, without colours or line ends.
[[nodiscard]] std::vector<std::string> qrHalfBlockLines(const std::vector<std::vector<bool>>& modules);

// The code of `text` as terminal output: each line in fixed colours, reset before its newline.
[[nodiscard]] std::string terminalQrText(std::string_view text);

}  // namespace ravelind
