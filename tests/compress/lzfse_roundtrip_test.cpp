// The encoder on generated inputs: its block policy at the size edges, its output-size limit, and
// round trips over inputs that reach every limit of the match finder and of a block.
#include <gtest/gtest.h>

#include <functional>

#include "compress/lzfse.h"
#include "compress/lzfse_test_support.h"

namespace ravelind {
namespace {

using testing::Bytes;

std::string firstMagic(const Bytes& stream) { return std::string(stream.begin(), stream.begin() + 4); }

Bytes repeated(const Bytes& unit, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

TEST(LzfseEncoder, ChoosesTheBlockTypeBySizeAndGain) {
  struct Case {
    const char* name;
    Bytes input;
    const char* magic;
    std::size_t streamSize;  // 0: not checked
  };
  const Case cases[] = {
      {"empty", {}, "bvx-", 12},
      {"7 bytes", Bytes(7, 'a'), "bvx-", 19},
      {"8 bytes, LZVN gains nothing", Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, "bvx-", 20},
      {"8 equal bytes, still no gain", Bytes(8, 'a'), "bvx-", 20},
      {"4095 compressible", testing::jsonLikeBytes(4095, 1), "bvxn", 0},
      {"4095 incompressible", testing::randomBytes(4095, 2), "bvx-", 4095 + 12},
      {"4096 compressible", testing::jsonLikeBytes(4096, 1), "bvx2", 0},
      {"4096 incompressible: LZFSE kept though larger", testing::randomBytes(4096, 2), "bvx2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = lzfseEncode(c.input);
    EXPECT_EQ(firstMagic(stream), c.magic);
    if (c.streamSize != 0) {
      EXPECT_EQ(stream.size(), c.streamSize);
    }
    EXPECT_EQ(lzfseDecode(stream), c.input);
  }
}

TEST(LzfseEncoder, OutputLimitFallsBackToRawThenFails) {
  const Bytes input = testing::randomBytes(100000, 3);
  const std::size_t lzfseSize = lzfseEncode(input).size();
  ASSERT_GT(lzfseSize, input.size() + 12);

  EXPECT_EQ(lzfseEncode(input, {.maxOutputBytes = lzfseSize}).size(), lzfseSize);
  const Bytes raw = lzfseEncode(input, {.maxOutputBytes = input.size() + 12});
  EXPECT_EQ(firstMagic(raw), "bvx-");
  EXPECT_EQ(lzfseDecode(raw), input);
  EXPECT_EQ(testing::lzfseErrorOf([&] { (void)lzfseEncode(input, {.maxOutputBytes = input.size() + 11}); }),
            LzfseErrorCode::doesNotFit);
  // The small-input paths obey the same limit.
  EXPECT_EQ(testing::lzfseErrorOf([&] { (void)lzfseEncode(Bytes(5, 'x'), {.maxOutputBytes = 16}); }),
            LzfseErrorCode::doesNotFit);
}

TEST(LzfseEncoder, RoundTripsGeneratedInputs) {
  // Sizes around the policy edges, then inputs that push the match finder and the block limits:
  // runs longer than the longest match, distances beyond the longest one, blocks closed by the
  // literal limit (incompressible data) and by the entry limit (short matches everywhere).
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (std::size_t size : {0, 1, 7, 8, 9, 15, 16, 17, 100, 271, 272, 4094, 4095, 4096, 4097, 65536, 65537}) {
    inputs.emplace_back("random " + std::to_string(size), testing::randomBytes(size, static_cast<std::uint32_t>(size)));
    inputs.emplace_back("json " + std::to_string(size), testing::jsonLikeBytes(size, static_cast<std::uint32_t>(size)));
    inputs.emplace_back("zeros " + std::to_string(size), Bytes(size, 0));
  }
  inputs.emplace_back("run longer than a match", Bytes(600000, 'z'));
  const Bytes noise = testing::randomBytes(150000, 7);
  inputs.emplace_back("repeat at distance 150000", repeated(noise, 3));
  const Bytes far = testing::randomBytes(270000, 8);
  inputs.emplace_back("repeat beyond the longest distance", repeated(far, 2));
  Bytes shortMatches;
  for (std::uint32_t i = 0; shortMatches.size() < 400000; ++i) {
    const Bytes r = testing::randomBytes(3, i);
    shortMatches.insert(shortMatches.end(), {'a', 'b', 'c', 'd', 'e'});
    shortMatches.insert(shortMatches.end(), r.begin(), r.end());
  }
  inputs.emplace_back("entry limit", shortMatches);
  Bytes periods;
  for (std::size_t period = 1; period <= 40; ++period) {
    for (std::size_t i = 0; i < 3000; ++i) periods.push_back(static_cast<std::uint8_t>('A' + i % period));
  }
  inputs.emplace_back("short periods", periods);

  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(lzfseDecode(lzfseEncode(input)), input);
    if (input.size() <= 70000) {
      EXPECT_EQ(lzfseDecode(lzfseEncode(input, {.lzvnOnly = true})), input);
    }
  }
}

}  // namespace
}  // namespace ravelind
