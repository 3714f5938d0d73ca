/*
 * Pins the cloud cryptography functions to known answers: fixed hex inputs go through fromHex or
 * bytesOf into a function, and toHex turns the result into text to compare with a published value.
 * The authentication and encryption tests then alter one bit, cut the input short or pass a wrong
 * size. They separate data that fails its check, which gives false or an empty optional, from
 * misuse by the caller, which throws. The random index tests replace the generator with a lambda,
 * so each draw is known and can be counted.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "cloud/crypto_aead.h"
#include "cloud/crypto_digest.h"
#include "cloud/crypto_kdf.h"
#include "cloud/crypto_mac.h"
#include "cloud/crypto_random.h"
#include "cloud/crypto_secure_bytes.h"
#include "crypto_test_support.h"

namespace ravelind {
namespace {

using test::bytesOf;
using test::fromHex;
using test::toHex;

TEST(CryptoDigest, Sha256OfAbcIsThePublishedValueInLowercaseHex) {
  EXPECT_EQ(hexDigest(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexDigest(std::string_view()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CryptoMac, HmacSha256MatchesRfc4231Case2AndChecksWholeCodes) {
  const auto code = hmacSha256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"));
  EXPECT_EQ(toHex(code), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  EXPECT_TRUE(isValidHmacSha256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"), code));
  std::vector<std::uint8_t> changed(code.begin(), code.end());
  // One flipped bit in the last byte leaves the first 31 bytes matching, so a comparison that
  // stopped early would accept it.
  changed.back() ^= 0x01;
  EXPECT_FALSE(isValidHmacSha256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"), changed));
  // These 16 bytes are a correct prefix of the code. They must still be refused, as must the empty
  // code below, because the length counts as part of the match.
  EXPECT_FALSE(isValidHmacSha256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"), std::span(code).first(16)));
  EXPECT_FALSE(isValidHmacSha256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"), {}));
}

TEST(CryptoKdf, HkdfSha256MatchesRfc5869Case1) {
  // The arguments are input key, salt, info and output length. SHA-256 yields 32 bytes a round, so
  // 42 bytes need a second round cut to 10 bytes, which exercises both the chaining and the
  // truncation.
  const SecureBytes okm = hkdfSha256(std::vector<std::uint8_t>(22, 0x0b), fromHex("000102030405060708090a0b0c"),
                                     fromHex("f0f1f2f3f4f5f6f7f8f9"), 42);
  EXPECT_EQ(toHex(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// Test case 16 of the GCM specification (McGrew and Viega), the AES-256 vector with additional data
// and a partial last block, as republished in NIST's GCM validation material.
struct GcmVector {
  std::vector<std::uint8_t> key = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  std::vector<std::uint8_t> nonce = fromHex("cafebabefacedbaddecaf888");
  std::vector<std::uint8_t> aad = fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // 60 bytes: three full 16-byte blocks and a last one of 12.
  std::vector<std::uint8_t> plaintext = fromHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  // The sealed form is the ciphertext, as long as the plaintext (60 bytes), followed directly by
  // the 16-byte tag on the last line: 76 bytes in all.
  std::string sealedHex =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b";
};

TEST(CryptoAead, Aes256GcmMatchesThePublishedVectorBothWays) {
  const GcmVector v;
  EXPECT_EQ(toHex(aes256GcmSeal(v.key, v.nonce, v.aad, v.plaintext)), v.sealedHex);

  const auto opened = aes256GcmOpen(v.key, v.nonce, v.aad, fromHex(v.sealedHex));
  // A fatal assertion, because the next line dereferences the optional.
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, v.plaintext);
}

TEST(CryptoAead, OpeningRefusesChangedDataShortInputAndBadSizes) {
  const GcmVector v;
  const auto sealed = fromHex(v.sealedHex);
  auto changedTag = sealed;
  // The last byte belongs to the tag, so the ciphertext itself is still intact here.
  changedTag.back() ^= 0x80;
  auto changedAad = v.aad;
  changedAad[0] ^= 0x01;
  EXPECT_FALSE(aes256GcmOpen(v.key, v.nonce, v.aad, changedTag).has_value());
  EXPECT_FALSE(aes256GcmOpen(v.key, v.nonce, changedAad, sealed).has_value());
  // 15 bytes cannot even hold a tag. Such input gives the same empty result as a forgery and does
  // not throw.
  EXPECT_FALSE(aes256GcmOpen(v.key, v.nonce, v.aad, std::span(sealed).first(15)).has_value());

  // A key or nonce of another size is a caller's mistake, not a forgery.
  test::expectOpenSslError([&] { aes256GcmSeal(std::span(v.key).first(16), v.nonce, v.aad, v.plaintext); });
  // Both the nonce (8 bytes) and the sealed input (3 bytes) are too short. The expected throw
  // fixes the order of the checks: the wrong nonce size must be reported before the short input
  // can turn into an empty result.
  test::expectOpenSslError(
      [&] { aes256GcmOpen(v.key, std::span(v.nonce).first(8), v.aad, std::span(sealed).first(3)); });
}

TEST(CryptoRandom, UniformIndexIsTheHighHalfOfTheProduct) {
  struct Case {
    std::uint64_t draw;
    std::uint64_t bound;
    std::uint64_t index;
  };
  // The index is the upper 64 bits of draw × bound. With bound 32, a draw of 2^59 gives exactly
  // 2^64, hence index 1, while one less stays at 0. For bound 3, 2^63 × 3 is 1.5 × 2^64, hence 1.
  const Case cases[] = {
      {0, 32, 0},
      {(std::uint64_t{1} << 59) - 1, 32, 0},
      {std::uint64_t{1} << 59, 32, 1},
      {std::numeric_limits<std::uint64_t>::max(), 32, 31},
      {std::uint64_t{1} << 63, 3, 1},
  };
  for (const Case& c : cases) {
    int draws = 0;
    EXPECT_EQ(uniformIndex(c.bound,
                           [&] {
                             ++draws;
                             return c.draw;
                           }),
              c.index)
        << c.draw << " of " << c.bound;
    // One draw suffices in each case: 2^64 mod 32 is 0, so nothing is rejected for bound 32, and
    // for bound 3 the low half 2^63 is well above the limit of 1.
    EXPECT_EQ(draws, 1);
  }
}

TEST(CryptoRandom, UniformIndexRejectsDrawsThatWouldBiasTheResult) {
  // For bound 6, 2^64 mod 6 = 4: products whose low half is below 4 are dropped. Draws 0 and 2^63
  // give low halves of 0 (6 × 2^63 = 3 × 2^64); the maximum draw gives index 5 and is kept.
  const std::vector<std::uint64_t> script = {0, std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()};
  std::size_t next = 0;
  // The first two draws are rejected and the third is used. A fourth call would make at() throw
  // instead of reading past the script.
  EXPECT_EQ(uniformIndex(6, [&] { return script.at(next++); }), 5u);
  EXPECT_EQ(next, 3u);

  // No index lies below a bound of 0, so this is refused as a bad argument.
  EXPECT_THROW(uniformIndex(0, [] { return std::uint64_t{1}; }), std::invalid_argument);
}

TEST(CryptoSecureBytes, CopiesMovesComparesAndNeverPrintsItsBytes) {
  const std::vector<std::uint8_t> raw = {0xde, 0xad, 0xbe, 0xef};
  SecureBytes original(raw);
  SecureBytes copy = original;
  EXPECT_EQ(copy, original);
  EXPECT_EQ(copy.toVector(), raw);

  SecureBytes moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(moved, original);

  // Assigns over an object that already holds bytes. The new value differs from the original in a
  // single bit, and the line after it compares a matching prefix of 3 bytes.
  moved = SecureBytes(std::vector<std::uint8_t>{0xde, 0xad, 0xbe, 0xee});
  EXPECT_FALSE(moved == original);
  EXPECT_FALSE(SecureBytes(std::span(raw).first(3)) == original);

  std::ostringstream text;
  text << original;
  // Looks for the first byte's hex pair, so the printed text may not contain "de" even inside a
  // word; the size is what it does show.
  EXPECT_EQ(text.str().find("de"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("4 bytes"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace ravelind
