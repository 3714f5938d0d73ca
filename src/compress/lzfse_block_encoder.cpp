#include "compress/lzfse_block_encoder.h"

#include <array>
#include <bit>

#include "compress/bit_stream.h"
#include "compress/fse.h"
#include "compress/lzfse_format.h"

namespace ravelind::lzfse {

namespace {

// Value -> symbol for L (0..315) and M (0..2359): the largest symbol whose base is <= value.
template <std::size_t Values, std::size_t Symbols>
constexpr std::array<std::uint8_t, Values> makeSymbolTable(const std::array<std::uint32_t, Symbols>& base) {
  std::array<std::uint8_t, Values> table{};
  std::size_t symbol = 0;
  for (std::size_t v = 0; v < Values; ++v) {
    while (symbol + 1 < Symbols && base[symbol + 1] <= v) ++symbol;
    table[v] = static_cast<std::uint8_t>(symbol);
  }
  return table;
}

constexpr auto kLSymbolOf = makeSymbolTable<kMaxL + 1>(kLBase);
constexpr auto kMSymbolOf = makeSymbolTable<kMaxM + 1>(kMBase);

// D symbols come in groups of four that share an extra-bit count g; in that group symbol
// 4g + j has base 4 * (2^g - 1) + j * 2^g, hence the closed form on value + 4.
inline std::uint32_t dSymbolOf(std::uint32_t value) {
  const std::uint32_t u = value + 4;
  const std::uint32_t g = static_cast<std::uint32_t>(std::bit_width(u)) - 3;
  return 4 * g + ((u >> g) - 4);
}

struct CodedEntry {
  std::uint8_t lSymbol, mSymbol, dSymbol;
  std::uint32_t lExtra, mExtra, dExtra;
};

// Bits of the two payloads, worst case: 10 per literal, 6 + 8 + 6 + 11 + 8 + 15 per entry.
constexpr std::size_t kMaxLiteralPayloadBytes = (kMaxLiteralsPerBlock + 3) * 10 / 8 + 1;
constexpr std::size_t kMaxLmdPayloadBytes = 8 + kMaxMatchesPerBlock * 54 / 8 + 1;

}  // namespace

void encodeV2Block(const Entry* entries, std::size_t entryCount, std::uint8_t* literals, std::size_t literalCount,
                   std::vector<std::uint8_t>& out) {
  std::uint64_t rawBytes = 0;
  for (std::size_t i = 0; i < entryCount; ++i) rawBytes += entries[i].literals + entries[i].match;
  while (literalCount % 4 != 0) literals[literalCount++] = 0;

  // Histograms, with a distance equal to the previous one coded as 0.
  std::array<std::uint32_t, kLSymbols> lCounts{};
  std::array<std::uint32_t, kMSymbols> mCounts{};
  std::array<std::uint32_t, kDSymbols> dCounts{};
  std::array<std::uint32_t, kLiteralSymbols> literalCounts{};
  // Kept per thread: allocated anew for every block, it left holes in the heap between the
  // compressed parts that a caller keeps.
  thread_local std::vector<CodedEntry> coded;
  coded.resize(entryCount);
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < entryCount; ++i) {
    const Entry& e = entries[i];
    CodedEntry& c = coded[i];
    const std::uint32_t d = e.distance == previous ? 0 : e.distance;
    previous = e.distance;
    c.lSymbol = kLSymbolOf[e.literals];
    c.mSymbol = kMSymbolOf[e.match];
    c.dSymbol = static_cast<std::uint8_t>(dSymbolOf(d));
    c.lExtra = e.literals - kLBase[c.lSymbol];
    c.mExtra = e.match - kMBase[c.mSymbol];
    c.dExtra = d - kDBase[c.dSymbol];
    ++lCounts[c.lSymbol];
    ++mCounts[c.mSymbol];
    ++dCounts[c.dSymbol];
  }
  // Four interleaved histograms break the store-to-load chain on runs of one byte value.
  std::array<std::array<std::uint32_t, kLiteralSymbols>, 4> partial{};
  for (std::size_t i = 0; i < literalCount; i += 4) {
    ++partial[0][literals[i]];
    ++partial[1][literals[i + 1]];
    ++partial[2][literals[i + 2]];
    ++partial[3][literals[i + 3]];
  }
  for (int s = 0; s < kLiteralSymbols; ++s)
    literalCounts[s] = partial[0][s] + partial[1][s] + partial[2][s] + partial[3][s];

  std::array<std::uint16_t, kFrequencyCount> frequencies{};
  std::uint16_t* fL = frequencies.data();
  std::uint16_t* fM = fL + kLSymbols;
  std::uint16_t* fD = fM + kMSymbols;
  std::uint16_t* fLiteral = fD + kDSymbols;
  normalizeFrequencies(lCounts.data(), kLSymbols, kLStates, fL);
  normalizeFrequencies(mCounts.data(), kMSymbols, kMStates, fM);
  normalizeFrequencies(dCounts.data(), kDSymbols, kDStates, fD);
  normalizeFrequencies(literalCounts.data(), kLiteralSymbols, kLiteralStates, fLiteral);

  std::array<EncodeEntry, kLSymbols> lTable;
  std::array<EncodeEntry, kMSymbols> mTable;
  std::array<EncodeEntry, kDSymbols> dTable;
  std::array<EncodeEntry, kLiteralSymbols> literalTable;
  buildEncodeTable(kLStates, kLSymbols, fL, lTable.data());
  buildEncodeTable(kMStates, kMSymbols, fM, mTable.data());
  buildEncodeTable(kDStates, kDSymbols, fD, dTable.data());
  buildEncodeTable(kLiteralStates, kLiteralSymbols, fLiteral, literalTable.data());

  const std::size_t blockStart = out.size();
  out.resize(blockStart + kV2FixedHeaderBytes + kMaxFrequencyCodeBytes + kMaxLiteralPayloadBytes + kMaxLmdPayloadBytes +
             16);
  std::uint8_t* const block = out.data() + blockStart;
  std::uint8_t* p = block + kV2FixedHeaderBytes;
  p += writeFrequencyCodes(frequencies.data(), p);
  const std::size_t headerBytes = static_cast<std::size_t>(p - block);

  // Literals, last group first, so the decoder meets them in order.
  std::array<int, 4> literalStates{};
  ForwardBitWriter literalWriter(p);
  for (std::size_t i = literalCount; i != 0;) {
    i -= 4;
    for (int q = 3; q >= 0; --q) {
      std::uint32_t value;
      unsigned bits;
      encodeSymbol(literalTable[literals[i + q]], literalStates[q], value, bits);
      literalWriter.put(value, bits);
    }
    literalWriter.flush();
  }
  int literalBits;
  const std::size_t literalPayloadBytes = literalWriter.finish(literalBits);
  p += literalPayloadBytes;

  // L, M and D values, last entry first. The 8 leading zero bytes keep the decoder's first load
  // inside the payload.
  storeLE64(p, 0);
  int lState = 0, mState = 0, dState = 0;
  ForwardBitWriter lmdWriter(p + 8);
  for (std::size_t i = entryCount; i != 0;) {
    const CodedEntry& c = coded[--i];
    std::uint32_t value;
    unsigned bits;
    lmdWriter.put(c.dExtra, kDExtraBits[c.dSymbol]);
    encodeSymbol(dTable[c.dSymbol], dState, value, bits);
    lmdWriter.put(value, bits);
    lmdWriter.put(c.mExtra, kMExtraBits[c.mSymbol]);
    encodeSymbol(mTable[c.mSymbol], mState, value, bits);
    lmdWriter.put(value, bits);
    lmdWriter.put(c.lExtra, kLExtraBits[c.lSymbol]);
    encodeSymbol(lTable[c.lSymbol], lState, value, bits);
    lmdWriter.put(value, bits);
    lmdWriter.flush();
  }
  int lmdBits;
  const std::size_t lmdPayloadBytes = 8 + lmdWriter.finish(lmdBits);
  p += lmdPayloadBytes;

  const auto u = [](auto v) { return static_cast<std::uint64_t>(v); };
  const std::uint64_t w0 =
      u(literalCount) | u(literalPayloadBytes) << 20 | u(entryCount) << 40 | u(literalBits + 7) << 60;
  const std::uint64_t w1 = u(literalStates[0]) | u(literalStates[1]) << 10 | u(literalStates[2]) << 20 |
                           u(literalStates[3]) << 30 | u(lmdPayloadBytes) << 40 | u(lmdBits + 7) << 60;
  const std::uint64_t w2 = u(headerBytes) | u(lState) << 32 | u(mState) << 42 | u(dState) << 52;
  storeLE32(block, kMagicV2);
  storeLE32(block + 4, static_cast<std::uint32_t>(rawBytes));
  storeLE64(block + 8, w0);
  storeLE64(block + 16, w1);
  storeLE64(block + 24, w2);
  out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace ravelind::lzfse
