#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "cloud/pairing_code.h"
#include "crypto_test_support.h"

namespace ravelind {
namespace {

constexpr std::string_view kInvalidCode = "Enter the six characters from the companion's pairing code.";

TEST(PairingCode, NormalisingAcceptsCaseDashesAndSurroundingWhiteSpace) {
  const char* accepted[] = {
      "abc-234",
      " ABC234 ",
      "A-B-C-2-3-4",
      "\tabc234\r\n",
      "--ABC234--",
      "\u00A0ABC-234\u3000",  // no-break and ideographic spaces, as pasted text brings them
      "ABC234",
  };
  for (const char* text : accepted) {
    EXPECT_EQ(normalizePairingCode(text), "ABC234") << '"' << text << '"';
  }
}

TEST(PairingCode, NormalisingRejectsAnythingButSixAlphabetSymbols) {
  const char* rejected[] = {
      "ABC-2345",  // seven symbols
      "ABC 234",   // inner space
      "AB0-234",
      "AB1-234",
      "ABI-234",
      "ABO-234",
      "abo234",  // look-alikes left out of the alphabet
      "",
      "   ",
      "-",
      "ABC23",
      "ABC-23\n4",
      "\xC3\x84"
      "BC234",         // Ä
      "ABC\u00A0234",  // inner no-break space
  };
  for (const char* text : rejected) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    test::expectFleetError([&] { normalizePairingCode(text); }, FleetError::Case::invalidPairing, kInvalidCode);
  }
}

TEST(PairingCode, RecordNameIsPairAndTheDigestOfTheNormalisedCode) {
  // printf ABC234 | sha256sum
  const std::string expected = "pair-8c640c4e71f90160b2b3615af86739e6b15ddc877ae79e18aada753565f756c4";
  EXPECT_EQ(pairingRecordName("ABC234"), expected);
  EXPECT_EQ(pairingRecordName("abc-234"), expected);
  EXPECT_EQ(expected.size(), 69u);
  test::expectFleetError([] { pairingRecordName("ABC-2345"); }, FleetError::Case::invalidPairing, kInvalidCode);
}

TEST(PairingCode, DisplayFormHasADashAfterTheThirdSymbol) {
  EXPECT_EQ(displayPairingCode("ABC234"), "ABC-234");
  EXPECT_EQ(displayPairingCode("abc-234"), "ABC-234");
  test::expectFleetError([] { displayPairingCode("AB"); }, FleetError::Case::invalidPairing, kInvalidCode);
}

// Guards against a biased or correlated mapping from random bits to symbols. With 20,000 codes the
// chi-square statistics (31 degrees of freedom) stay below 90 except with probability about 1e-7
// each; a mapping that skips a symbol or favours some pushes them into the hundreds.
TEST(PairingCode, GeneratedCodesAreUniformAndIndependent) {
  constexpr int kCodes = 20000;
  std::array<std::array<int, 32>, kPairingCodeLength> perPosition{};
  std::set<std::string> distinct;
  for (int i = 0; i < kCodes; ++i) {
    const std::string code = generatePairingCode();
    ASSERT_EQ(code.size(), kPairingCodeLength);
    ASSERT_EQ(normalizePairingCode(code), code);
    for (std::size_t p = 0; p < code.size(); ++p) ++perPosition[p][kPairingAlphabet.find(code[p])];
    distinct.insert(code);
  }

  auto chiSquare = [](const std::array<int, 32>& counts, double expected) {
    double sum = 0;
    for (int count : counts) sum += (count - expected) * (count - expected) / expected;
    return sum;
  };
  std::array<int, 32> overall{};
  for (std::size_t p = 0; p < kPairingCodeLength; ++p) {
    EXPECT_LT(chiSquare(perPosition[p], kCodes / 32.0), 90.0) << "position " << p;
    for (std::size_t s = 0; s < 32; ++s) overall[s] += perPosition[p][s];
  }
  for (std::size_t s = 0; s < 32; ++s) EXPECT_GT(overall[s], 0) << kPairingAlphabet[s];
  EXPECT_LT(chiSquare(overall, kCodes * 6 / 32.0), 90.0);
  // 2^30 possible codes: among 20,000 fair ones a repeat is rare; symbols derived from one another
  // would repeat codes by the thousand.
  EXPECT_GE(distinct.size(), static_cast<std::size_t>(kCodes - 5));
}

}  // namespace
}  // namespace ravelind
