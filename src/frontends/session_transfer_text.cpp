/*
 * Pure text helpers that keep no state: each takes a text, path or date and returns a new value.
 * Only the project folder name looks at UTF-8 sequences; the other text functions work byte by
 * byte.
 */
#include "frontends/session_transfer_text.h"

#include <array>
#include <cstdint>

namespace ravelind::SessionTransfer {
namespace {

bool isAsciiAlphanumeric(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Bytes of the UTF-8 sequence starting at text[i]; 1 for a byte that starts no valid sequence.
std::size_t scalarLength(std::string_view text, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  std::size_t length = c < 0x80                 ? 1
                       : c >= 0xC2 && c <= 0xDF ? 2
                       : c >= 0xE0 && c <= 0xEF ? 3
                       : c >= 0xF0 && c <= 0xF4 ? 4
                                                : 1;
  // A sequence cut off by the end of the text counts as a single byte, which also keeps the loop
  // below within bounds.
  if (length == 1 || i + length > text.size()) return 1;
  for (std::size_t k = 1; k < length; ++k) {
    // Continuation bytes have the top bits 10.
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

}  // namespace

std::string withoutDashes(std::string_view id) {
  std::string text;
  text.reserve(id.size());
  for (char c : id) {
    if (c != '-') text += c;
  }
  return text;
}

std::string upperCase(std::string_view id) {
  std::string text(id);
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::filesystem::path standardPath(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  // Normalizing "/a/b/" keeps the last slash, which leaves an empty file name; the parent path is
  // then "/a/b". The root "/" has no relative part and stays as it is.
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  return normal;
}

std::string shellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and opens a new one: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string encodedProjectPath(std::string_view path) {
  std::string encoded;
  encoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    std::size_t length = scalarLength(path, i);
    unsigned char c = static_cast<unsigned char>(path[i]);
    // Different paths can give the same name: "/a.b" and "/a-b" both become "-a-b".
    encoded += length == 1 && isAsciiAlphanumeric(c) ? static_cast<char>(c) : '-';
    i += length;
  }
  return encoded;
}

std::int64_t unixMilliseconds(Date date) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

}  // namespace ravelind::SessionTransfer
