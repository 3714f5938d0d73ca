// Constants of the LZFSE stream format shared by the encoder and the decoder: block magics, the
// limits of one LZFSE block, the value codes of the L, M and D streams, little-endian access and
// the error helpers. Internal to src/compress.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ravelind::lzfse {

inline constexpr std::uint32_t kMagicEndOfStream = 0x24787662;  // "bvx$"
inline constexpr std::uint32_t kMagicRaw = 0x2d787662;          // "bvx-"
inline constexpr std::uint32_t kMagicLzvn = 0x6e787662;         // "bvxn"
inline constexpr std::uint32_t kMagicV1 = 0x31787662;           // "bvx1"
inline constexpr std::uint32_t kMagicV2 = 0x32787662;           // "bvx2"

inline constexpr std::size_t kV1HeaderBytes = 772;  // includes two bytes of padding
inline constexpr std::size_t kV2FixedHeaderBytes = 32;

// Limits of one LZFSE block, as the decoders of the other side enforce them.
inline constexpr std::uint32_t kMaxLiteralsPerBlock = 40000;
inline constexpr std::uint32_t kMaxMatchesPerBlock = 10000;

// Symbols and states of the four entropy-coded streams.
inline constexpr int kLiteralSymbols = 256;
inline constexpr int kLSymbols = 20;
inline constexpr int kMSymbols = 20;
inline constexpr int kDSymbols = 64;
inline constexpr int kLiteralStates = 1024;
inline constexpr int kLStates = 64;
inline constexpr int kMStates = 64;
inline constexpr int kDStates = 256;
inline constexpr int kFrequencyCount = kLSymbols + kMSymbols + kDSymbols + kLiteralSymbols;  // 360

inline constexpr std::uint32_t kMaxL = 315;
inline constexpr std::uint32_t kMaxM = 2359;
inline constexpr std::uint32_t kMaxD = 262139;

inline constexpr std::array<std::uint8_t, kLSymbols> kLExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                    0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
inline constexpr std::array<std::uint32_t, kLSymbols> kLBase = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                                10, 11, 12, 13, 14, 15, 16, 20, 28, 60};
inline constexpr std::array<std::uint8_t, kMSymbols> kMExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                    0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
inline constexpr std::array<std::uint32_t, kMSymbols> kMBase = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                                10, 11, 12, 13, 14, 15, 16, 24, 56, 312};

constexpr std::array<std::uint8_t, kDSymbols> makeDExtraBits() {
  std::array<std::uint8_t, kDSymbols> bits{};
  for (int i = 0; i < kDSymbols; ++i) bits[i] = static_cast<std::uint8_t>(i / 4);
  return bits;
}
constexpr std::array<std::uint32_t, kDSymbols> makeDBase() {
  std::array<std::uint32_t, kDSymbols> base{};
  for (int i = 1; i < kDSymbols; ++i) base[i] = base[i - 1] + (std::uint32_t{1} << ((i - 1) / 4));
  return base;
}
inline constexpr std::array<std::uint8_t, kDSymbols> kDExtraBits = makeDExtraBits();
inline constexpr std::array<std::uint32_t, kDSymbols> kDBase = makeDBase();
static_assert(kDBase[63] == 229372 && kDBase[63] + (1u << 15) - 1 == kMaxD);

inline std::uint16_t loadLE16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;  // the format is little-endian and so is every machine this builds for
}
inline std::uint32_t loadLE32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint64_t loadLE64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void storeLE16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void storeLE32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void storeLE64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

// The decoder's failures; `detail` says what was wrong, for whoever reads the error line.
[[noreturn]] void throwInvalid(std::string_view detail);
[[noreturn]] void throwTruncated(std::string_view detail);
[[noreturn]] void throwOutputTooLarge(std::size_t limit);

}  // namespace ravelind::lzfse
