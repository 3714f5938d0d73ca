#include "ingest/json_escape_check.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ravelind {
namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The escape that starts with text[at] (the letter after a backslash) is acceptable.
bool plainEscapeAt(std::string_view text, std::size_t at) {
  switch (text[at]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u': {
      if (at + 4 >= text.size()) return false;
      for (std::size_t i = 1; i <= 4; ++i) {
        if (!isHexDigit(text[at + i])) return false;
      }
      // D800-DFFF: a surrogate, whose pairing rules are left to a full parse.
      char first = text[at + 1];
      char second = text[at + 2];
      bool surrogate = (first == 'd' || first == 'D') && !(second >= '0' && second <= '7');
      return !surrogate;
    }
    default:
      return false;
  }
}

#if defined(__SSE2__)
std::uint64_t byteMask(__m128i block, char byte) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(byte))));
}

// Bits of the bytes in `block` that may follow a backslash (all of \"\\/bfnrtu), and of the 'u's.
void escapeLetters(__m128i block, std::uint64_t& letters, std::uint64_t& us) {
  __m128i u = _mm_cmpeq_epi8(block, _mm_set1_epi8('u'));
  auto is = [&](char byte) { return _mm_cmpeq_epi8(block, _mm_set1_epi8(byte)); };
  __m128i any = _mm_or_si128(_mm_or_si128(_mm_or_si128(is('"'), is('/')), _mm_or_si128(is('b'), is('f'))),
                             _mm_or_si128(_mm_or_si128(is('n'), is('r')), _mm_or_si128(is('t'), u)));
  letters = static_cast<std::uint32_t>(_mm_movemask_epi8(any));
  us = static_cast<std::uint32_t>(_mm_movemask_epi8(u));
}
#endif

}  // namespace

bool hasOnlyPlainEscapes(std::string_view text) {
#if defined(__SSE2__)
  const char* data = text.data();
  const std::size_t size = text.size();
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;
  // 1 when the last block ended inside an odd run of backslashes, so this block's first byte is
  // escaped.
  std::uint64_t carried = 0;
  for (std::size_t at = 0; at < size; at += 64) {
    __m128i blocks[4];
    std::uint64_t backslashes = 0;
    for (int k = 0; k < 4; ++k) {
      blocks[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 16 * k));
      backslashes |= byteMask(blocks[k], '\\') << (16 * k);
    }
    const std::uint64_t inText = size - at >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} >> (64 - (size - at));
    backslashes &= inText;
    if (backslashes == 0 && carried == 0) continue;
    // Which bytes a backslash escapes: in each run of backslashes they pair up from its start, and
    // an odd run escapes the byte after it. Runs are told apart by the parity of their start, with
    // one addition carrying through each run.
    const std::uint64_t allBackslashes = backslashes;
    backslashes &= ~carried;  // an escaped backslash starts no escape
    std::uint64_t followsBackslash = backslashes << 1 | carried;
    std::uint64_t oddStarts = backslashes & ~kEven & ~followsBackslash;
    std::uint64_t sums = 0;
    carried = __builtin_add_overflow(oddStarts, backslashes, &sums) ? 1 : 0;
    std::uint64_t escaped = (kEven ^ (sums << 1)) & followsBackslash;
    if ((escaped & ~inText) != 0) return false;  // the text ends in an unfinished escape
    // Escaped backslashes are fine; every other escaped byte must be one of the letters.
    std::uint64_t toCheck = escaped & ~allBackslashes;
    if (toCheck == 0) continue;
    std::uint64_t letters = 0;
    std::uint64_t us = 0;
    for (int k = 0; k < 4; ++k) {
      std::uint64_t blockLetters = 0;
      std::uint64_t blockUs = 0;
      escapeLetters(blocks[k], blockLetters, blockUs);
      letters |= blockLetters << (16 * k);
      us |= blockUs << (16 * k);
    }
    if ((toCheck & ~letters) != 0) return false;
    for (std::uint64_t unicode = toCheck & us; unicode != 0; unicode &= unicode - 1) {
      std::size_t position = at + static_cast<std::size_t>(__builtin_ctzll(unicode));
      if (!plainEscapeAt(text, position)) return false;
    }
  }
  return carried == 0;  // the same, when the text ends where a block does
#else
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (i + 1 >= text.size() || !plainEscapeAt(text, i + 1)) return false;
    i += text[i + 1] == 'u' ? 5 : 1;
  }
  return true;
#endif
}

}  // namespace ravelind
