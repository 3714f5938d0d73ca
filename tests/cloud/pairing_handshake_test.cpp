#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cloud/crypto_kdf.h"
#include "cloud/pairing_handshake.h"
#include "crypto_test_support.h"

namespace ravelind {
namespace {

using test::bytesOf;
using test::fromHex;
using test::toHex;

// RFC 5903 section 8.1: the 256-bit random ECP group example.
const std::string kInitiatorPrivate = "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433";
const std::string kInitiatorPublic =
    "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
    "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3";
const std::string kResponderPrivate = "c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53";
const std::string kResponderPublic =
    "04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
    "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab";
const std::string kSharedX = "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de";
// The order of the P-256 group.
const std::string kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

const std::vector<std::uint8_t> kTranscript = pairingTranscript(
    "pair-8c640c4e71f90160b2b3615af86739e6b15ddc877ae79e18aada753565f756c4", "device-1", "recipient-1");

TEST(PairingHandshake, TranscriptJoinsRecordDeviceAndRecipientWithColons) {
  EXPECT_EQ(pairingTranscript("pair-ab", "mac", "phone"),
            std::vector<std::uint8_t>(bytesOf("pair-ab:mac:phone").begin(), bytesOf("pair-ab:mac:phone").end()));
}

TEST(PairingHandshake, Rfc5903KeysGiveTheirPublishedPublicKeysAndSharedSecret) {
  const auto initiator = PairingHandshake::fromPrivateKey(fromHex(kInitiatorPrivate));
  const auto responder = PairingHandshake::fromPrivateKey(fromHex(kResponderPrivate));
  EXPECT_EQ(toHex(initiator.publicKey()), kInitiatorPublic);
  EXPECT_EQ(toHex(responder.publicKey()), kResponderPublic);
  EXPECT_EQ(toHex(initiator.privateKey()), kInitiatorPrivate);

  // The mirror key is HKDF-SHA256 over the published shared X coordinate, salted with the
  // transcript, with the fleet's fixed label as info: changing the label breaks every phone.
  const SecureBytes expected = hkdfSha256(fromHex(kSharedX), kTranscript, bytesOf("ravelind-mirror-key"), 32);
  EXPECT_EQ(initiator.derivePairingKey(fromHex(kResponderPublic), kTranscript), expected);
  EXPECT_EQ(responder.derivePairingKey(fromHex(kInitiatorPublic), kTranscript), expected);
}

// The protocol as the two sides run it: the creator publishes its public key and keeps its private
// key with the pending code; the claimer answers with its public key and a proof; the creator
// rebuilds its handshake from storage and checks the proof with the key it derives itself.
TEST(PairingHandshake, BothSidesDeriveTheSameKeyAndTheCreatorAcceptsTheProof) {
  const auto creator = PairingHandshake::generate();
  const SecureBytes stored = creator.privateKey();
  const auto claimer = PairingHandshake::generate();

  const SecureBytes claimerKey = claimer.derivePairingKey(creator.publicKey(), kTranscript);
  const auto proof = claimer.pairingProof(creator.publicKey(), kTranscript);
  ASSERT_EQ(claimerKey.size(), kPairingKeySize);
  ASSERT_EQ(proof.size(), kPairingProofSize);

  const auto rebuilt = PairingHandshake::fromPrivateKey(stored);
  EXPECT_EQ(rebuilt.publicKey(), creator.publicKey());
  const SecureBytes creatorKey = rebuilt.derivePairingKey(claimer.publicKey(), kTranscript);
  EXPECT_EQ(creatorKey, claimerKey);
  EXPECT_TRUE(isValidPairingProof(creatorKey, kTranscript, proof));

  // Fresh keys each time: two handshakes never share a key pair.
  EXPECT_NE(PairingHandshake::generate().publicKey(), creator.publicKey());
}

TEST(PairingHandshake, AProofIsBoundToItsTranscript) {
  const auto creator = PairingHandshake::generate();
  const auto claimer = PairingHandshake::generate();
  const auto forPhoneA = pairingTranscript("pair-ab", "mac", "phone-a");
  const auto forPhoneB = pairingTranscript("pair-ab", "mac", "phone-b");

  const auto proofA = claimer.pairingProof(creator.publicKey(), forPhoneA);
  const auto proofB = claimer.pairingProof(creator.publicKey(), forPhoneB);
  const SecureBytes keyA = creator.derivePairingKey(claimer.publicKey(), forPhoneA);
  const SecureBytes keyB = creator.derivePairingKey(claimer.publicKey(), forPhoneB);
  EXPECT_FALSE(keyA == keyB);
  EXPECT_TRUE(isValidPairingProof(keyA, forPhoneA, proofA));
  EXPECT_FALSE(isValidPairingProof(keyB, forPhoneB, proofA));
  EXPECT_FALSE(isValidPairingProof(keyA, forPhoneA, proofB));
  EXPECT_FALSE(isValidPairingProof(keyA, forPhoneB, proofA));
  EXPECT_FALSE(isValidPairingProof(keyA, forPhoneA, std::span(proofA).first(31)));
}

TEST(PairingHandshake, MalformedPeerKeysAreRefusedByTheLibrary) {
  const std::string x = kInitiatorPublic.substr(2, 64);
  const std::string y = kInitiatorPublic.substr(66, 64);
  std::string yPlusOne = y;
  yPlusOne.back() = static_cast<char>(yPlusOne.back() + 1);  // ...b3 -> ...b4
  const struct {
    const char* what;
    std::string hex;
  } cases[] = {
      {"empty", ""},
      {"coordinates without prefix", x + y},
      {"one byte too many", kInitiatorPublic + "00"},
      {"compressed form of a valid point", "03" + x},  // y is odd
      {"compressed prefix on a full key", "02" + x + y},
      {"hybrid prefix, which OpenSSL alone would accept", "07" + x + y},
      {"point not on the curve", "04" + x + yPlusOne},
      {"origin", "04" + std::string(128, '0')},
      {"coordinates beyond the field", "04" + std::string(128, 'f')},
  };
  const auto own = PairingHandshake::generate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Error error = test::expectOpenSslError([&] { own.derivePairingKey(fromHex(c.hex), kTranscript); });
    test::expectOpenSslError([&] { own.pairingProof(fromHex(c.hex), kTranscript); });
    EXPECT_EQ(error.description().find(x), std::string::npos) << error.description();
  }
  // The unmodified key is accepted, so the failures above come from the changes.
  EXPECT_NO_THROW(own.derivePairingKey(fromHex(kInitiatorPublic), kTranscript));
}

TEST(PairingHandshake, InvalidStoredPrivateKeysAreRefusedByTheLibrary) {
  const std::string orderMinusOne = kOrder.substr(0, 63) + "0";
  const struct {
    const char* what;
    std::string hex;
  } cases[] = {
      {"empty", ""},
      {"31 bytes", kInitiatorPrivate.substr(2)},
      {"33 bytes", kInitiatorPrivate + "01"},
      {"zero", std::string(64, '0')},
      {"the group order", kOrder},
      {"above the order", std::string(64, 'f')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Error error = test::expectOpenSslError([&] { PairingHandshake::fromPrivateKey(fromHex(c.hex)); });
    if (!c.hex.empty()) {
      EXPECT_EQ(error.description().find(c.hex.substr(0, 16)), std::string::npos) << error.description();
    }
  }
  // The largest valid scalar, n - 1, is accepted: its public point is the negated generator.
  EXPECT_EQ(toHex(PairingHandshake::fromPrivateKey(fromHex(orderMinusOne)).publicKey()).substr(0, 66),
            "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
}

TEST(PairingHandshake, CopiesShareTheKeyAndOutliveTheOriginal) {
  std::optional<PairingHandshake> original = PairingHandshake::generate();
  const auto publicKey = original->publicKey();
  PairingHandshake copy = *original;
  PairingHandshake assigned = PairingHandshake::generate();
  assigned = copy;
  original.reset();
  EXPECT_EQ(copy.publicKey(), publicKey);
  EXPECT_EQ(assigned.publicKey(), publicKey);
  EXPECT_EQ(copy.privateKey(), assigned.privateKey());
}

}  // namespace
}  // namespace ravelind
