/*
 * Repairs the text first, then copies it byte by byte, escaping control bytes.
 */
#include "frontends/line_text.h"

#include "json/utf8_text.h"

namespace ravelind {

std::string lineText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string repaired = repairedUtf8(text);
  std::string line;
  line.reserve(repaired.size());
  for (char c : repaired) {
    auto byte = static_cast<unsigned char>(c);
    // Bytes of multi-byte characters are 0x80 or above and pass unchanged; a signed char would
    // make them negative.
    if (byte >= 0x20 && byte != 0x7F) {
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      line += "\\u00";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xF];
    }
  }
  return line;
}

}  // namespace ravelind
