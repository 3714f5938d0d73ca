// Writes one LZFSE v2 ("bvx2") block from the entries and literals the match finder chose.
// Internal to src/compress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ravelind::lzfse {

// One step of the decoder: copy `literals` literal bytes, then `match` bytes from `distance` back.
struct Entry {
  std::uint32_t literals;
  std::uint32_t match;
  std::uint32_t distance;
};

// Appends a complete block to `out`. `literals` holds `literalCount` bytes and room for 3 more
// (the block's literal count is padded to a multiple of 4 with zeros). At most 10000 entries and
// 40000 literals.
void encodeV2Block(const Entry* entries, std::size_t entryCount, std::uint8_t* literals, std::size_t literalCount,
                   std::vector<std::uint8_t>& out);

}  // namespace ravelind::lzfse
