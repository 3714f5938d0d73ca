// Bad input reaching the pairing broker: a damaged state item, records with fields of the wrong
// kind, public keys that are not P-256 points. Each is a clear error and the stored keys stay.
#include <gtest/gtest.h>

#include "cloud/crypto_error.h"
#include "cloud/pairing_broker_test_support.h"
#include "json/json_reader.h"

namespace ravelind {
namespace {

using testing::invalidPairingMessage;
using testing::PairingFixture;
using testing::thrownAnyError;

// Adds to the pairing fixture a computer that already has something to lose. The tests damage a
// keychain item or a pairing record, run one broker step, then compare the stored item and the
// record's state with what they were before.
class PairingBrokerBadInput : public PairingFixture {
 protected:
  // A computer holding one key, so that "untouched" means something.
  std::unique_ptr<CloudPairingBroker> computerWithAKey() {
    auto computer = makeComputer();
    SecureBytes key(32);
    key.data()[0] = 7;
    computer->storePeer(PairedMirrorKey{"computer-1", "old-phone", key, clock.now});
    return computer;
  }
};

TEST_F(PairingBrokerBadInput, StateItemThatIsNotJsonIsADecodingErrorAndStaysAsItWas) {
  for (std::string damaged : {std::string("not json"), std::string("{\"peers\":[],\"pending\":"), std::string(),
                              std::string("{\"peers\":[],\"pending\":[{\"recordName\":5}]}"),
                              std::string("{\"peers\":\"x\",\"pending\":[]}")}) {
    // Three values are not complete JSON. The other two parse, but hold a number or a string where
    // the state needs something else, so the types are checked too.
    computerKeychain->write(computerStorageKey(), damaged);
    // The error has to come while the broker is being made, before it could work with an empty
    // state.
    auto error = thrownAnyError([&] { (void)makePairingBroker(*computerCloud, device, computerKeychain); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), kDecodingErrorDomain) << damaged;
    EXPECT_FALSE(error->description().empty());
    // The damaged bytes stay in place; saving a fresh state over them would lose whatever keys
    // could still be recovered.
    EXPECT_EQ(computerKeychain->read(computerStorageKey()), damaged);
  }
}

TEST_F(PairingBrokerBadInput, SwitchingToADamagedAccountKeepsTheCurrentOne) {
  auto computer = computerWithAKey();
  std::string before = *computer->storageKey();
  // Puts the damage under the name that the account "_other" maps to: "pairing-" followed by the
  // hex digest of the account.
  computerKeychain->write("pairing-" + hexDigest(std::string_view("_other")), "[1,2");
  EXPECT_TRUE(thrownAnyError([&] { computer->configurePairing("_other", device); }).has_value());
  // The failed switch must leave both the item name and the loaded peers as they were. Had the
  // name alone changed, the next save would write this account's keys into the other's item.
  EXPECT_EQ(*computer->storageKey(), before);
  EXPECT_EQ(computer->peers().size(), 1u);
  // Its later changes still go to its own item, never to the damaged one.
  (void)computer->createPairingCode(DevicePlatform::linux);
  EXPECT_EQ(*computerKeychain->read("pairing-" + hexDigest(std::string_view("_other"))), "[1,2");
}

TEST_F(PairingBrokerBadInput, ClaimingARecordWithFieldsOfTheWrongKindIsRefused) {
  auto phone = makePhone();
  // The contents look plausible, the state even spelling "open" and the date lying far ahead; what
  // is wrong is the kind of value: bytes for text, text for a date, text for bytes.
  const std::pair<std::string, FieldValue> damage[] = {
      {"state", RecordBytes{'o', 'p', 'e', 'n'}},
      {"expiresAt", std::string("2099-01-01T00:00:00Z")},
      {"publicKey", std::string("04")},
  };
  for (const auto& [name, value] : damage) {
    // A new code for each row, so the damage done in one does not reach the next.
    PairingToken token = makeComputer()->createPairingCode(DevicePlatform::linux);
    rewrite(token, [&](Record& r) { r.fields[name] = value; });
    EXPECT_EQ(invalidPairingMessage([&] { phone->claimPairingCode(token.code); }),
              "This code is expired, already used or belongs to another iCloud account.")
        << name;
  }
  PairingToken token = makeComputer()->createPairingCode(DevicePlatform::linux);
  // Text where bytes belong counts as no device at all, hence a message of its own.
  rewrite(token, [](Record& r) { r.fields["device"] = std::string("{}"); });
  EXPECT_EQ(invalidPairingMessage([&] { phone->claimPairingCode(token.code); }),
            "The companion did not identify its computer.");
  // Now the kind is right, so the bytes reach the decoder, and an empty object fails there with a
  // decoding error, not a pairing message.
  rewrite(token, [](Record& r) { r.fields["device"] = RecordBytes{'{', '}'}; });
  auto error = thrownAnyError([&] { phone->claimPairingCode(token.code); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain(), kDecodingErrorDomain);
  EXPECT_TRUE(phone->peers().empty());
  // After two failed claims the record is still open: a refused claim does not use up the code.
  EXPECT_EQ(*record(token).get<std::string>("state"), "open");
}

TEST_F(PairingBrokerBadInput, ClaimingACodeWhosePublicKeyIsNotAPointFailsBeforeWriting) {
  auto computer = computerWithAKey();
  auto item = computerItem();
  // The roles are swapped here: the phone offers the code and the computer claims it, so the
  // computer's stored keys are the ones at risk.
  PairingToken token = makeEphemeralPhone()->createPairingCode(DevicePlatform::linux);
  // An uncompressed P-256 point is 0x04 followed by two 32-byte coordinates, 65 bytes in all.
  // Length and first byte are right here, so the refusal has to come from the curve check.
  RecordBytes offCurve(65, 0x01);
  offCurve[0] = 0x04;
  // Besides the point off the curve, a key one byte short and an empty one.
  for (RecordBytes key : {offCurve, RecordBytes(64, 0x04), RecordBytes{}}) {
    rewrite(token, [&](Record& r) { r.fields["publicKey"] = key; });
    auto error = thrownAnyError([&] { computer->claimPairingCode(token.code); });
    // Stops the test when nothing was thrown, since the next line reads the error.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), kOpenSslErrorDomain) << error->description();
    EXPECT_EQ(*record(token).get<std::string>("state"), "open");
    EXPECT_EQ(computerItem(), item);
    EXPECT_EQ(computer->peers().size(), 1u);
  }
}

TEST_F(PairingBrokerBadInput, AClaimWithFieldsOfTheWrongKindIsPassedBy) {
  auto computer = computerWithAKey();
  PairingToken token = computer->createPairingCode(DevicePlatform::linux);
  (void)makePhone()->claimPairingCode(token.code);
  // The intact claim, kept as the starting point for each row below.
  Record claimed = record(token);
  auto item = computerItem();
  const std::pair<std::string, FieldValue> damage[] = {
      {"device", std::string("{}")},     {"peerKey", std::string("04")}, {"proof", Date(std::chrono::seconds(1))},
      {"recipientID", RecordBytes{'p'}}, {"state", RecordBytes{'c'}},
  };
  for (const auto& [name, value] : damage) {
    rewrite(token, [&](Record& r) {
      // Puts all fields back before damaging one, so a row tests a single fault and not those of
      // the rows before it.
      r.fields = claimed.fields;
      r.fields[name] = value;
    });
    // A claim of the wrong shape is skipped without an error, and the unchanged item shows that
    // nothing was stored for it.
    EXPECT_TRUE(computer->pollPairings().empty()) << name;
    EXPECT_EQ(computerItem(), item);
  }
  // Device bytes that are not a Device: the decoding error ends the poll.
  rewrite(token, [&](Record& r) {
    r.fields = claimed.fields;
    // The right kind of value, but a JSON array where a device is expected.
    r.fields["device"] = RecordBytes{'[', ']'};
  });
  auto error = thrownAnyError([&] { (void)computer->pollPairings(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain(), kDecodingErrorDomain);
  EXPECT_EQ(computerItem(), item);
  // The pending entry outlives the failed poll, so the code has not been given up.
  EXPECT_EQ(computer->state().pending.size(), 1u);
}

TEST_F(PairingBrokerBadInput, AClaimWhosePeerKeyIsNotAPointIsTheLibrarysErrorAndStoresNothing) {
  auto computer = computerWithAKey();
  PairingToken token = computer->createPairingCode(DevicePlatform::linux);
  (void)makePhone()->claimPairingCode(token.code);
  auto item = computerItem();
  // The right length and first byte again, this time in the key the claiming side sent, which the
  // computer first uses when it polls.
  RecordBytes offCurve(65, 0x02);
  offCurve[0] = 0x04;
  rewrite(token, [&](Record& r) { r.fields["peerKey"] = offCurve; });
  auto error = thrownAnyError([&] { (void)computer->pollPairings(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain(), kOpenSslErrorDomain) << error->description();
  EXPECT_EQ(computerItem(), item);
  EXPECT_EQ(computer->peers().size(), 1u);
  // The record must not move past "claimed", as no key was stored for this phone.
  EXPECT_EQ(*record(token).get<std::string>("state"), "claimed");
}

}  // namespace
}  // namespace ravelind
