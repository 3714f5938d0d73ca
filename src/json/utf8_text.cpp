/*
 * Turns arbitrary bytes into valid UTF-8: text that passes a whole-string check is copied
 * unchanged, and otherwise a walk copies each well-formed sequence and writes U+FFFD for each byte
 * that starts none.
 */
#include "json/utf8_text.h"

#include <simdjson.h>

namespace ravelind {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t validSequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // Some lead bytes narrow the range of the second byte: E0 with less than A0 and F0 with less
    // than 90 would be overlong forms, and F4 with more than 8F would exceed U+10FFFF.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the later bytes are read, or a lead byte near the end would index past the
  // view.
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

bool isValidUtf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

std::string repairedUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  std::string repaired;
  repaired.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = validSequenceLength(text, i);
    if (length == 0) {
      repaired += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a valid character after a broken sequence is kept: E2 82 41
      // gives U+FFFD twice, then "A".
      ++i;
    } else {
      repaired.append(text.data() + i, length);
      i += length;
    }
  }
  return repaired;
}

}  // namespace ravelind
