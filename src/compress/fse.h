// The finite-state entropy tables of an LZFSE block: normalising symbol counts to frequencies,
// the compressed frequency header, and the decoding and encoding tables built from frequencies.
// States are handed out to symbols in contiguous runs, in symbol order. Internal to src/compress.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ravelind::lzfse {

// Scales `counts` so the frequencies sum to exactly `states` (a power of two); every symbol that
// occurs keeps at least frequency 1. An all-zero histogram gives symbol 0 all states.
void normalizeFrequencies(const std::uint32_t* counts, int symbols, int states, std::uint16_t* frequencies);

// The 360 frequencies (L, M, D, literal) as the variable-length codes of a v2 header. Writes at
// most 360 * 14 / 8 + 1 bytes plus 8 bytes of scratch; returns the bytes used.
std::size_t writeFrequencyCodes(const std::uint16_t* frequencies, std::uint8_t* out);
inline constexpr std::size_t kMaxFrequencyCodeBytes = (360 * 14 + 7) / 8;

// Reads the 360 frequencies from exactly `size` bytes of codes; false when they do not hold
// exactly 360 codes.
bool readFrequencyCodes(const std::uint8_t* codes, std::size_t size, std::uint16_t* frequencies);

struct LiteralDecodeEntry {
  std::uint8_t bits;
  std::uint8_t symbol;
  std::uint16_t delta;
};

// One state of the L, M or D table: the state bits and the value's extra bits are read at once.
struct ValueDecodeEntry {
  std::uint8_t totalBits;
  std::uint8_t extraBits;
  std::uint16_t delta;
  std::uint32_t base;
};

// Frequencies must sum to `states` (checked by the caller).
void buildLiteralDecodeTable(const std::uint16_t* frequencies, LiteralDecodeEntry* table);
void buildValueDecodeTable(int states, int symbols, const std::uint16_t* frequencies, const std::uint8_t* extraBits,
                           const std::uint32_t* base, ValueDecodeEntry* table);

// Encoding one symbol from state x: with x >= threshold write the low `bits` bits of x and move to
// highBase + (x >> bits); otherwise write the low `bits - 1` bits and move to lowBase + (x >> (bits - 1)).
struct EncodeEntry {
  std::int16_t threshold;
  std::uint8_t bits;
  std::int16_t highBase;
  std::int16_t lowBase;
};

void buildEncodeTable(int states, int symbols, const std::uint16_t* frequencies, EncodeEntry* table);

// Encodes `symbol` from `state`; returns the bits to write in `value` and `bits`. Branch-free:
// which side of the threshold a state falls on is as good as random.
inline void encodeSymbol(const EncodeEntry& e, int& state, std::uint32_t& value, unsigned& bits) {
  const int x = state;
  const bool low = x < e.threshold;
  bits = e.bits - static_cast<unsigned>(low);
  value = static_cast<std::uint32_t>(x) & ((1u << bits) - 1);
  state = (low ? e.lowBase : e.highBase) + (x >> bits);
}

}  // namespace ravelind::lzfse
