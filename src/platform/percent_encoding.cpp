/*
 * Encodes and decodes in a single pass over the bytes, without regard to character boundaries, so
 * each byte of a multi-byte UTF-8 character becomes its own "%XX".
 */
#include "platform/percent_encoding.h"

namespace ravelind {

std::string percentEncoded(std::string_view text, std::string_view plain) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and index outside kHex.
    auto byte = static_cast<unsigned char>(c);
    bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                plain.find(c) != std::string_view::npos;
    if (kept) {
      encoded += c;
    } else {
      encoded += '%';
      // High half first: "/" is 0x2F, giving "2" and then "F".
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xF];
    }
  }
  return encoded;
}

std::string percentEncodedPath(std::string_view path) { return percentEncoded(path, "-._~/"); }

std::string percentDecoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A", while "%4" at the end stays as it
    // is.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

}  // namespace ravelind
