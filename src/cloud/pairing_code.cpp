#include "cloud/pairing_code.h"

#include <array>

#include "cloud/crypto_digest.h"
#include "cloud/crypto_random.h"
#include "model/fleet_error.h"

namespace ravelind {
namespace {

static_assert(kPairingAlphabet.size() == 32);

constexpr std::string_view kInvalidCode = "Enter the six characters from the companion's pairing code.";

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The UTF-8 encodings of the non-ASCII white space and line-break characters: NEL, NO-BREAK SPACE,
// OGHAM SPACE MARK, the spaces U+2000..U+200A, LINE and PARAGRAPH SEPARATOR, the narrow and medium
// mathematical spaces and the ideographic space. Text pasted from a message or a web page brings
// these along.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// Length of the white-space character at the start (or, with `atEnd`, at the end) of `text`; 0 if
// there is none.
std::size_t spaceLength(std::string_view text, bool atEnd) {
  if (text.empty()) return 0;
  if (isAsciiSpace(atEnd ? text.back() : text.front())) return 1;
  for (std::string_view space : kUnicodeSpaces) {
    if (atEnd ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

std::string_view trim(std::string_view text) {
  while (std::size_t n = spaceLength(text, false)) text.remove_prefix(n);
  while (std::size_t n = spaceLength(text, true)) text.remove_suffix(n);
  return text;
}

}  // namespace

std::string generatePairingCode() {
  std::string code;
  code.reserve(kPairingCodeLength);
  for (std::size_t i = 0; i < kPairingCodeLength; ++i)
    code.push_back(kPairingAlphabet[randomIndex(kPairingAlphabet.size())]);
  return code;
}

std::string normalizePairingCode(std::string_view text) {
  std::string code;
  for (char c : trim(text)) {
    if (c == '-') continue;
    // Only ASCII is upper-cased: every symbol of the alphabet is ASCII, and any other byte makes
    // the text invalid anyway.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (kPairingAlphabet.find(c) == std::string_view::npos || code.size() == kPairingCodeLength) {
      throw FleetError::invalidPairing(std::string(kInvalidCode));
    }
    code.push_back(c);
  }
  if (code.size() != kPairingCodeLength) throw FleetError::invalidPairing(std::string(kInvalidCode));
  return code;
}

std::string displayPairingCode(std::string_view code) {
  std::string display = normalizePairingCode(code);
  display.insert(kPairingCodeLength / 2, 1, '-');
  return display;
}

std::string pairingRecordName(std::string_view code) { return "pair-" + hexDigest(normalizePairingCode(code)); }

}  // namespace ravelind
