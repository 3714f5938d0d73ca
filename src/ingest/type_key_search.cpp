#include "ingest/type_key_search.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ravelind {

std::size_t findTypeKey(std::string_view text, std::size_t from) {
  constexpr std::size_t kLast = kTypeKey.size() - 1;
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t at = from;
#if defined(__SSE2__)
  // A candidate starts with a quote and has the colon six bytes on, which outside keys of four
  // letters is rare; each candidate is then compared whole.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i colon = _mm_set1_epi8(':');
  while (at + 16 + kLast <= size) {
    __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + kLast));
    auto candidates = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(starts, quote), _mm_cmpeq_epi8(ends, colon))));
    while (candidates != 0) {
      std::size_t position = at + static_cast<std::size_t>(__builtin_ctz(candidates));
      if (std::memcmp(data + position, kTypeKey.data(), kTypeKey.size()) == 0) return position;
      candidates &= candidates - 1;
    }
    at += 16;
  }
#endif
  if (at >= size) return std::string_view::npos;
  return text.find(kTypeKey, at);
}

}  // namespace ravelind
