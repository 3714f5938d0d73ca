/*
 * Checks the sealed form of a mirror, AES-256-GCM with the device id as additional data, from both
 * ends. Fixed vectors pin the byte layout, while round trips cover sealing with nonces that differ
 * each time. Sealing in pieces must give the same bytes as sealing at once, provided nonce, pieces
 * and tag are joined in that order. The remaining tests change the key, the id, the bytes or the
 * length and expect a refusal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/mirror_sealing.h"
#include "crypto_test_support.h"

namespace ravelind {
namespace {

using test::bytesOf;
using test::fromHex;

// One message for every failed opening, so the caller does not learn whether the key, the id or
// the bytes were at fault.
constexpr std::string_view kUnableToDecrypt = "Unable to decrypt telemetry.";

const std::vector<std::uint8_t> kKey = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const std::vector<std::uint8_t> kMirror(bytesOf(R"({"device":{"id":"mac-1"},"sessions":[]})").begin(),
                                        bytesOf(R"({"device":{"id":"mac-1"},"sessions":[]})").end());

// The combined layout, checked against a published AES-256-GCM vector (test case 16 of the GCM
// specification): nonce, then ciphertext, then tag, with the device id as the additional data.
TEST(MirrorSealing, OpensTheCombinedFormOfAPublishedVector) {
  const auto aad = fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // The id here is 20 raw bytes that are not readable text; it has to reach the cipher unchanged.
  const std::string deviceID(aad.begin(), aad.end());
  // 12 bytes of nonce, 60 of ciphertext and 16 of tag, 88 in all.
  const auto sealed = fromHex(
      "cafebabefacedbaddecaf888"
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b");
  const auto key = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  EXPECT_EQ(openMirror(sealed, key, deviceID),
            fromHex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39"));
}

// A payload sealed piece by piece is the same seal: the published vector in uneven pieces, and a
// mirror sealer's nonce, pieces and tag put together open like a whole seal.
TEST(MirrorSealing, SealingInPiecesGivesTheBytesOfOneSeal) {
  const auto key = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const auto plaintext = fromHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  // This sealer takes its nonce from the caller, which lets a fixed vector be reproduced;
  // MirrorSealer below supplies its own.
  Aes256GcmSealer cipher(key, fromHex("cafebabefacedbaddecaf888"), fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2"));
  std::vector<std::uint8_t> sealed;
  // Offset and length of each piece: 1 + 0 + 20 + 39 = 60 bytes. The cuts at 1 and 21 fall inside
  // 16-byte blocks, so the cipher must carry its position over, and the empty piece must change
  // nothing.
  for (auto [from, size] : {std::pair{0, 1}, {1, 0}, {1, 20}, {21, 39}}) {
    cipher.seal(std::span(plaintext).subspan(from, size), sealed);
  }
  // The tag covers all the pieces, so it can be taken only after the last one. The expected bytes
  // below have no nonce in front, since this sealer does not add one.
  const auto tag = cipher.finish();
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  EXPECT_EQ(sealed, fromHex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                            "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
                            "76fc6ece0f4e1768cddf8853bb2d551b"));

  MirrorSealer sealer(kKey, "mac-1");
  // The nonce goes in before any ciphertext, because openMirror expects it in the first 12 bytes;
  // seal then appends after it.
  std::vector<std::uint8_t> whole(sealer.nonce().begin(), sealer.nonce().end());
  sealer.seal(std::span(kMirror).first(10), whole);
  sealer.seal(std::span(kMirror).subspan(10), whole);
  const auto mirrorTag = sealer.finish();
  whole.insert(whole.end(), mirrorTag.begin(), mirrorTag.end());
  EXPECT_EQ(openMirror(whole, kKey, "mac-1"), kMirror);
}

TEST(MirrorSealing, EverySealHasAFreshNonceAndIsTwentyEightBytesLonger) {
  const auto first = sealMirror(kMirror, kKey, "mac-1");
  const auto second = sealMirror(kMirror, kKey, "mac-1");
  // 28 is the 12-byte nonce plus the 16-byte tag; GCM does not pad the ciphertext.
  EXPECT_EQ(first.size(), kMirror.size() + 28);
  EXPECT_EQ(second.size(), kMirror.size() + 28);
  // The first 12 bytes are the nonce. Two messages under one key and nonce would reveal how their
  // plaintexts differ and let tags be forged, so it must change although mirror, key and id are
  // the same.
  EXPECT_NE(std::vector(first.begin(), first.begin() + 12), std::vector(second.begin(), second.begin() + 12));
  EXPECT_NE(first, second);
  EXPECT_EQ(openMirror(first, kKey, "mac-1"), kMirror);
  EXPECT_EQ(openMirror(second, kKey, "mac-1"), kMirror);

  // An empty mirror still gets a nonce and a tag, and opening it gives empty bytes, not an error.
  const auto empty = sealMirror({}, kKey, "mac-1");
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_TRUE(openMirror(empty, kKey, "mac-1").empty());
}

TEST(MirrorSealing, KeysOfAnyOtherLengthAreRefused) {
  // 16 bytes would be a valid AES-128 key but is refused here; 31 and 33 lie just either side of
  // the accepted 32.
  for (std::size_t size : {0u, 16u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> key(size, 0x42);
    test::expectFleetError([&] { MirrorSealer(key, "mac-1"); }, FleetError::Case::invalidData, "Invalid mirror key.");
    test::expectFleetError([&] { sealMirror(kMirror, key, "mac-1"); }, FleetError::Case::invalidData,
                           "Invalid mirror key.");
    // 40 bytes leave room for nonce, tag and 12 bytes of ciphertext, so the box is not too short,
    // and the message must name the key, not a failed decryption.
    test::expectFleetError([&] { openMirror(std::vector<std::uint8_t>(40), key, "mac-1"); },
                           FleetError::Case::invalidData, "Invalid mirror key.");
  }
}

TEST(MirrorSealing, OpensOnlyForTheSameKeyDeviceAndBytes) {
  const auto sealed = sealMirror(kMirror, kKey, "mac-1");
  auto otherKey = kKey;
  otherKey[31] ^= 0x01;
  auto expectRefused = [](std::span<const std::uint8_t> box, std::span<const std::uint8_t> key, std::string_view id) {
    test::expectFleetError([&] { openMirror(box, key, id); }, FleetError::Case::invalidData, kUnableToDecrypt);
  };
  expectRefused(sealed, otherKey, "mac-1");
  expectRefused(sealed, kKey, "mac-2");  // moved to another computer's record
  // The id counts byte for byte: a trailing space makes it a different one.
  expectRefused(sealed, kKey, "mac-1 ");
  expectRefused(sealed, kKey, "");

  // Flips one bit in each byte in turn, so the nonce in front, the ciphertext and the tag at the
  // end are all shown to be protected.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(i);
    auto changed = sealed;
    changed[i] ^= 0x01;
    expectRefused(changed, kKey, "mac-1");
  }
  expectRefused(std::span(sealed).first(sealed.size() - 1), kKey, "mac-1");
  // One byte less than the 28 that nonce and tag need, so there is no complete box to check.
  expectRefused(std::span(sealed).first(27), kKey, "mac-1");
  expectRefused({}, kKey, "mac-1");
}

}  // namespace
}  // namespace ravelind
