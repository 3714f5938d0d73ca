/*
 * Trims, caps and condenses UTF-8 text by working on its bytes directly. Trimming and title
 * building share one white-space test that returns a byte length, so callers can step over a whole
 * character at once. Trimming and capping return views into the caller's text, which must outlive
 * them; only the title is a new string.
 */
#include "ingest/text_rules.h"

namespace ravelind {
namespace {

// Length of the white-space character at text[i], or 0 when there is none there.
std::size_t whitespaceLength(std::string_view text, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Lower bytes are ASCII or continuation bytes, and none of them begins a multi-byte space.
  if (c < 0xC2) return 0;
  // Reading past the end gives 0, so a sequence cut short never matches.
  auto at = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0; };
  if (c == 0xC2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) return 2;  // NEL, NBSP
  if (c == 0xE1 && at(i + 1) == 0x9A && at(i + 2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && at(i + 1) == 0x80) {
    unsigned char d = at(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && at(i + 1) == 0x81 && at(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character ending just before text[end], or 0.
std::size_t whitespaceLengthBefore(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    // The length must match exactly, so that the character found ends at `end` and not before it.
    if (whitespaceLength(text, end - length) == length) return length;
  }
  return 0;
}

}  // namespace

std::string_view trimWhitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t length = whitespaceLength(text, start);
    if (length == 0) break;
    start += length;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t length = whitespaceLengthBefore(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(start, end - start);
}

std::string_view prefixCharacters(std::string_view text, std::size_t count) {
  if (text.size() <= count) return text;  // fewer bytes than the cap means fewer characters too
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {  // a character starts here
      // Cuts before the first character beyond the cap: "aéb" with count 2 stops at byte 3 and
      // gives "aé".
      if (characters == count) return text.substr(0, i);
      ++characters;
    }
  }
  return text;
}

std::string promptTitle(std::string_view text) {
  std::string title;
  std::size_t characters = 0;
  std::size_t i = 0;
  bool pendingSpace = false;
  while (i < text.size() && characters < kMaxTitleCharacters) {
    std::size_t space = whitespaceLength(text, i);
    if (space > 0) {
      // A space is only noted here and written once another word follows, so "  a \n b " becomes
      // "a b".
      pendingSpace = !title.empty();
      i += space;
      continue;
    }
    if (pendingSpace) {
      title += ' ';
      ++characters;
      pendingSpace = false;
      // The joining space counts towards the cap, so copying another character now would exceed
      // it.
      if (characters == kMaxTitleCharacters) break;
    }
    // Copy one whole character.
    std::size_t next = i + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    title.append(text.substr(i, next - i));
    ++characters;
    i = next;
  }
  return title;
}

}  // namespace ravelind
