#include "ingest/json_escape_check.h"

#include <cstdint>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define RAVELIND_ESCAPE_CHECK_X86 1
#endif

namespace ravelind {
namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The escape whose letter is text[at] (the byte after a backslash) is acceptable.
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

bool checkByteByByte(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (i + 1 >= text.size() || !plainEscapeAt(text, i + 1)) return false;
    i += text[i + 1] == 'u' ? 5 : 1;
  }
  return true;
}

#if defined(RAVELIND_ESCAPE_CHECK_X86)
// One step of sixty-four bytes, whatever instructions found their backslashes. Which bytes a
// backslash escapes: in each run of backslashes they pair up from its start, and an odd run escapes
// the byte after it. Runs are told apart by the parity of their start, with one addition carrying
// through each run. `carried` is 1 when the last step ended inside an odd run, so this step's first
// byte is escaped. Gives the escaped bytes other than backslashes, which must be escape letters, or
// false when an escape is left unfinished at the end of the text.
inline bool escapedLetters(std::uint64_t backslashes, std::uint64_t inText, std::uint64_t& carried,
                           std::uint64_t& letters) {
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;
  const std::uint64_t all = backslashes & inText;
  std::uint64_t starters = all & ~carried;  // an escaped backslash starts no escape
  std::uint64_t followsBackslash = starters << 1 | carried;
  std::uint64_t oddStarts = starters & ~kEven & ~followsBackslash;
  std::uint64_t sums = 0;
  carried = __builtin_add_overflow(oddStarts, starters, &sums) ? 1 : 0;
  std::uint64_t escaped = (kEven ^ (sums << 1)) & followsBackslash;
  letters = escaped & ~all;
  return (escaped & ~inText) == 0;
}

// The letters that must be checked one by one: each \u, for its digits.
inline bool unicodeEscapesFine(std::string_view text, std::size_t at, std::uint64_t unicode) {
  for (; unicode != 0; unicode &= unicode - 1) {
    if (!plainEscapeAt(text, at + static_cast<std::size_t>(__builtin_ctzll(unicode)))) return false;
  }
  return true;
}

inline std::uint64_t inTextMask(std::size_t left) {
  return left >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} >> (64 - left);
}

// Baseline x86-64: sixteen bytes per instruction, letters found by comparing with each.
bool checkSse2(std::string_view text) {
  const char* data = text.data();
  std::uint64_t carried = 0;
  for (std::size_t at = 0; at < text.size(); at += 64) {
    __m128i blocks[4];
    std::uint64_t backslashes = 0;
    for (int k = 0; k < 4; ++k) {
      blocks[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 16 * k));
      backslashes |=
          std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(blocks[k], _mm_set1_epi8('\\'))))}
          << (16 * k);
    }
    const std::uint64_t inText = inTextMask(text.size() - at);
    if ((backslashes & inText) == 0 && carried == 0) continue;
    std::uint64_t toCheck = 0;
    if (!escapedLetters(backslashes, inText, carried, toCheck)) return false;
    if (toCheck == 0) continue;
    std::uint64_t letters = 0;
    std::uint64_t us = 0;
    for (int k = 0; k < 4; ++k) {
      __m128i block = blocks[k];
      auto is = [&](char byte) { return _mm_cmpeq_epi8(block, _mm_set1_epi8(byte)); };
      __m128i u = is('u');
      __m128i any = _mm_or_si128(_mm_or_si128(_mm_or_si128(is('"'), is('/')), _mm_or_si128(is('b'), is('f'))),
                                 _mm_or_si128(_mm_or_si128(is('n'), is('r')), _mm_or_si128(is('t'), u)));
      letters |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(any))} << (16 * k);
      us |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(u))} << (16 * k);
    }
    if ((toCheck & ~letters) != 0 || !unicodeEscapesFine(text, at, toCheck & us)) return false;
  }
  return carried == 0;  // the text ends inside an odd run: an unfinished escape
}

// Bit of the high half of an escape letter's byte for each of 2_, 6_ and 7_, by its low half.
__attribute__((target("avx2"))) __m256i letterBits(__m256i block) {
  const __m256i byLow = _mm256_setr_epi8(0, 0, 7, 0, 4, 4, 2, 0, 0, 0, 0, 0, 0, 0, 2, 1,  //
                                         0, 0, 7, 0, 4, 4, 2, 0, 0, 0, 0, 0, 0, 0, 2, 1);
  const __m256i byHigh = _mm256_setr_epi8(0, 0, 1, 0, 0, 0, 2, 4, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          0, 0, 1, 0, 0, 0, 2, 4, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i low = _mm256_and_si256(block, nibble);
  __m256i high = _mm256_and_si256(_mm256_srli_epi16(block, 4), nibble);
  return _mm256_and_si256(_mm256_shuffle_epi8(byLow, low), _mm256_shuffle_epi8(byHigh, high));
}

__attribute__((target("avx2"))) std::uint64_t mask64(__m256i low, __m256i high) {
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(low))} |
         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
}

// Where the processor has AVX2: thirty-two bytes per instruction, letters found by two table
// lookups on the halves of each byte (" / b f n r t u are 22 2F 62 66 6E 72 74 75).
__attribute__((target("avx2"))) bool checkAvx2(std::string_view text) {
  const char* data = text.data();
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i zero = _mm256_setzero_si256();
  std::uint64_t carried = 0;
  for (std::size_t at = 0; at < text.size(); at += 64) {
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at + 32));
    std::uint64_t backslashes = mask64(_mm256_cmpeq_epi8(low, backslash), _mm256_cmpeq_epi8(high, backslash));
    const std::uint64_t inText = inTextMask(text.size() - at);
    if ((backslashes & inText) == 0 && carried == 0) continue;
    std::uint64_t toCheck = 0;
    if (!escapedLetters(backslashes, inText, carried, toCheck)) return false;
    if (toCheck == 0) continue;
    std::uint64_t notLetters =
        mask64(_mm256_cmpeq_epi8(letterBits(low), zero), _mm256_cmpeq_epi8(letterBits(high), zero));
    const __m256i u = _mm256_set1_epi8('u');
    std::uint64_t us = mask64(_mm256_cmpeq_epi8(low, u), _mm256_cmpeq_epi8(high, u));
    if ((toCheck & notLetters) != 0 || !unicodeEscapesFine(text, at, toCheck & us)) return false;
  }
  return carried == 0;
}
#endif

}  // namespace

bool hasOnlyPlainEscapes(std::string_view text) {
#if defined(RAVELIND_ESCAPE_CHECK_X86)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? checkAvx2(text) : checkSse2(text);
#else
  return checkByteByByte(text);
#endif
}

std::vector<bool> hasOnlyPlainEscapesEachWay(std::string_view text) {
  std::vector<bool> answers{checkByteByByte(text)};
#if defined(RAVELIND_ESCAPE_CHECK_X86)
  answers.push_back(checkSse2(text));
  if (__builtin_cpu_supports("avx2")) answers.push_back(checkAvx2(text));
#endif
  return answers;
}

}  // namespace ravelind
