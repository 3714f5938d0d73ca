// Wide copies for the decoders: literal runs and matches written in 16-byte chunks that may run
// past their end into scratch room the caller reserves. Internal to src/compress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ravelind::lzfse {

// Room a caller leaves after the last byte it expects, for both source and destination.
inline constexpr std::size_t kCopySlack = 32;

// Copies `length` bytes that do not overlap; reads and writes up to 15 bytes past the end.
inline void copyLiterals(std::uint8_t* dst, const std::uint8_t* src, std::size_t length) {
  for (std::size_t i = 0; i < length; i += 16) std::memcpy(dst + i, src + i, 16);
}

// Copies `length` bytes starting `distance` bytes back, with the result of a byte-by-byte copy
// (a short distance repeats its pattern). Writes up to 15 bytes past the end.
inline void copyMatch(std::uint8_t* dst, std::size_t distance, std::size_t length) {
  if (distance >= 16) {
    const std::uint8_t* src = dst - distance;
    for (std::size_t i = 0; i < length; i += 16) std::memcpy(dst + i, src + i, 16);
    return;
  }
  // The output repeats with period `distance`, so it also repeats with any multiple of it: copy
  // bytewise until a multiple of at least 16 is available, then in chunks at that distance.
  const std::size_t wide = distance * ((16 + distance - 1) / distance);
  const std::size_t head = wide - distance;  // < 16
  const std::uint8_t* src = dst - distance;
  for (std::size_t i = 0; i < head; ++i) dst[i] = src[i];
  if (length <= head) return;
  src = dst + head - wide;
  for (std::size_t i = head; i < length; i += 16) std::memcpy(dst + i, src + (i - head), 16);
}

}  // namespace ravelind::lzfse
