/*
 * Turns symbol counts into state frequencies, packs and unpacks those as variable-length codes,
 * and derives the coding tables from them. When encoding, normalizeFrequencies runs first and
 * feeds both writeFrequencyCodes and buildEncodeTable; readFrequencyCodes recovers the same
 * numbers, from which the decode builders make tables that undo the encoder's steps. The two sides
 * agree because the three builders give out states in symbol order and split each symbol's run
 * through stateBits, so a change to either rule must reach them all.
 */
#include "compress/fse.h"

#include <algorithm>
#include <bit>

#include "compress/lzfse_format.h"

namespace ravelind::lzfse {

namespace {

int log2Exact(int states) { return std::bit_width(static_cast<unsigned>(states)) - 1; }

// k: the number of state bits a symbol of frequency f reads in its "full" entries.
int stateBits(int states, int frequency) {
  // Gives the k that puts frequency << k in [states, 2 * states): 64 states and frequency 5 give 6
  // - 2 = 4, and 5 << 4 is 80. Callers skip frequency 0, which has no such k.
  return log2Exact(states) - (std::bit_width(static_cast<unsigned>(frequency)) - 1);
}

}  // namespace

void normalizeFrequencies(const std::uint32_t* counts, int symbols, int states, std::uint16_t* frequencies) {
  std::uint32_t total = 0;
  for (int s = 0; s < symbols; ++s) total += counts[s];
  const std::uint32_t step = total == 0 ? 0 : (std::uint32_t{1} << 31) / total;
  const int shift = 30 - log2Exact(states);

  int sum = 0;
  int maxFrequency = 0;
  int maxSymbol = 0;
  for (int s = 0; s < symbols; ++s) {
    // The shift leaves twice the scaled frequency, so adding 1 before halving rounds to nearest: a
    // count of 3 in 4 with 64 states gives 96, then 48.
    std::uint32_t f = (((counts[s] * step) >> shift) + 1) >> 1;
    if (f == 0 && counts[s] != 0) f = 1;
    frequencies[s] = static_cast<std::uint16_t>(f);
    sum += static_cast<int>(f);
    if (static_cast<int>(f) > maxFrequency) {
      maxFrequency = static_cast<int>(f);
      maxSymbol = s;
    }
  }

  const int remaining = states - sum;
  // A shortfall, or an excess below a quarter of the top frequency, is settled on that one symbol
  // and cannot bring it to zero. With no counts at all, symbol 0 receives every state here.
  if (-remaining < (maxFrequency >> 2)) {
    frequencies[maxSymbol] = static_cast<std::uint16_t>(frequencies[maxSymbol] + remaining);
    return;
  }
  // Too many states handed out: take them back from all symbols, larger ones first.
  int excess = -remaining;
  // Taking (f - 1) >> pass never drops a symbol below 1: 17 gives up 2 in the first round, then 3
  // of its remaining 15.
  for (int pass = 3; excess > 0; pass = std::max(pass - 1, 0)) {
    for (int s = 0; s < symbols && excess > 0; ++s) {
      const int f = frequencies[s];
      if (f <= 1) continue;
      const int take = std::min((f - 1) >> pass, excess);
      frequencies[s] = static_cast<std::uint16_t>(f - take);
      excess -= take;
    }
  }
}

std::size_t writeFrequencyCodes(const std::uint16_t* frequencies, std::uint8_t* out) {
  std::uint8_t* const begin = out;
  std::uint64_t accumulator = 0;
  unsigned count = 0;
  for (int i = 0; i < kFrequencyCount; ++i) {
    const std::uint32_t v = frequencies[i];
    std::uint32_t code;
    unsigned bits;
    if (v < 2) {
      code = v << 1, bits = 2;  // 0 -> 0, 1 -> 2
    } else if (v < 4) {
      code = 1 | ((v - 2) << 2), bits = 3;
    } else if (v < 8) {
      code = 3 + 8 * (v - 4), bits = 5;
    } else if (v < 24) {
      // The low bits 0111 tell the reader which range this is: 10 becomes 39, read back as 8 + (39
      // >> 4).
      code = 7 + 16 * (v - 8), bits = 8;
    } else {
      code = 15 + 16 * (v - 24), bits = 14;
    }
    accumulator |= static_cast<std::uint64_t>(code) << count;
    count += bits;
    if (count >= 32) {
      storeLE32(out, static_cast<std::uint32_t>(accumulator));
      out += 4;
      accumulator >>= 32;
      count -= 32;
    }
  }
  // Fewer than 32 bits are pending, but 8 bytes are stored, hence the scratch room; the return
  // value counts just the bytes in use.
  storeLE64(out, accumulator);
  return static_cast<std::size_t>(out - begin) + (count + 7) / 8;
}

bool readFrequencyCodes(const std::uint8_t* codes, std::size_t size, std::uint16_t* frequencies) {
  const std::size_t totalBits = size * 8;
  std::size_t position = 0;
  for (int i = 0; i < kFrequencyCount; ++i) {
    // Peek 14 bits; bits past the end read as zero, which always yields a code longer than what
    // is left, so the length check below catches them.
    std::uint32_t peek = 0;
    const std::size_t byte = position >> 3;
    // Three bytes still hold 17 bits after a shift of 7, enough for the longest code.
    for (std::size_t b = 0; b < 3 && byte + b < size; ++b) peek |= std::uint32_t{codes[byte + b]} << (8 * b);
    peek >>= position & 7;

    unsigned bits;
    std::uint32_t value;
    if ((peek & 1) == 0) {
      bits = 2, value = (peek >> 1) & 1;
    } else if ((peek & 2) == 0) {
      bits = 3, value = 2 + ((peek >> 2) & 1);
    } else if ((peek & 4) == 0) {
      bits = 5, value = 4 + ((peek >> 3) & 1) + 2 * ((peek >> 4) & 1);
    } else if ((peek & 8) == 0) {
      bits = 8, value = 8 + ((peek >> 4) & 0xF);
    } else {
      bits = 14, value = 24 + ((peek >> 4) & 0x3FF);
    }
    if (totalBits - position < bits) return false;
    position += bits;
    frequencies[i] = static_cast<std::uint16_t>(value);
  }
  // Surplus bytes fail; up to 7 spare bits in the last byte are accepted whatever they hold.
  return (position + 7) / 8 == size;
}

void buildLiteralDecodeTable(const std::uint16_t* frequencies, LiteralDecodeEntry* table) {
  constexpr int states = kLiteralStates;
  int start = 0;
  for (int s = 0; s < kLiteralSymbols; ++s) {
    const int f = frequencies[s];
    if (f == 0) continue;
    const int k = stateBits(states, f);
    // The first j0 states read k bits and the rest k - 1, so that their targets cover every state
    // once. With 64 states and f = 5, k is 4 and j0 is 3: deltas 16, 32 and 48 cover 16..63, then
    // 0 and 8 with 3 bits cover 0..15.
    const int j0 = ((2 * states) >> k) - f;
    for (int j = 0; j < f; ++j) {
      LiteralDecodeEntry& e = table[start + j];
      e.symbol = static_cast<std::uint8_t>(s);
      if (j < j0) {
        e.bits = static_cast<std::uint8_t>(k);
        e.delta = static_cast<std::uint16_t>(((f + j) << k) - states);
      } else {
        e.bits = static_cast<std::uint8_t>(k - 1);
        e.delta = static_cast<std::uint16_t>((j - j0) << (k - 1));
      }
    }
    start += f;
  }
}

void buildValueDecodeTable(int states, int symbols, const std::uint16_t* frequencies, const std::uint8_t* extraBits,
                           const std::uint32_t* base, ValueDecodeEntry* table) {
  int start = 0;
  for (int s = 0; s < symbols; ++s) {
    const int f = frequencies[s];
    if (f == 0) continue;
    const int k = stateBits(states, f);
    const int j0 = ((2 * states) >> k) - f;
    for (int j = 0; j < f; ++j) {
      ValueDecodeEntry& e = table[start + j];
      e.extraBits = extraBits[s];
      e.base = base[s];
      if (j < j0) {
        // The encoder writes the extra bits before the state bits, so in one backward read the
        // state bits come out on top.
        e.totalBits = static_cast<std::uint8_t>(k + extraBits[s]);
        e.delta = static_cast<std::uint16_t>(((f + j) << k) - states);
      } else {
        e.totalBits = static_cast<std::uint8_t>(k - 1 + extraBits[s]);
        e.delta = static_cast<std::uint16_t>((j - j0) << (k - 1));
      }
    }
    start += f;
  }
}

void buildEncodeTable(int states, int symbols, const std::uint16_t* frequencies, EncodeEntry* table) {
  int start = 0;
  for (int s = 0; s < symbols; ++s) {
    const int f = frequencies[s];
    EncodeEntry& e = table[s];
    if (f == 0) {
      e = EncodeEntry{};
      continue;
    }
    const int k = stateBits(states, f);
    e.bits = static_cast<std::uint8_t>(k);
    e.threshold = static_cast<std::int16_t>((f << k) - states);
    // May be negative; adding x >> k brings it into the symbol's run. With 64 states, start 10 and
    // f = 5 it is 9, so state 40 writes 8 and moves to 11, whose decode delta is 32.
    e.highBase = static_cast<std::int16_t>(start - f + (states >> k));
    // With k == 0 the symbol owns all states and the threshold is 0, so this side is not taken and
    // the shift by k - 1 must be avoided.
    e.lowBase = static_cast<std::int16_t>(k == 0 ? 0 : start - f + (states >> (k - 1)));
    start += f;
  }
}

}  // namespace ravelind::lzfse
