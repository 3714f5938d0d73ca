// The pairing broker end to end over one embedded store file: both directions of a full pairing,
// restart, and the edge cases of pairing with their exact messages.
#include <gtest/gtest.h>

#include "cloud/pairing_broker_record.h"
#include "cloud/pairing_broker_test_support.h"
#include "cloud/pairing_handshake.h"

namespace ravelind {
namespace {

using testing::invalidPairingMessage;
using testing::PairingFixture;

// Over each record store.
class PairingBroker : public PairingFixture, public ::testing::WithParamInterface<testing::StoreKind> {
 protected:
  // GetParam is static and gtest sets the parameter before it builds the test object, so it can
  // already be passed to the first base.
  PairingBroker() : PairingFixture(GetParam()) {}
};
// Each TEST_P below runs once for every store kind in kBothStores, with storeKindName supplying
// the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Stores, PairingBroker, testing::kBothStores, testing::storeKindName);

// Turns "ABC-234" into "abc234". The cast to unsigned char is needed because std::tolower is
// undefined for negative char values.
std::string lowerWithoutDash(std::string code) {
  std::string out;
  for (char c : code) {
    if (c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Follows one record through its states: creating the code leaves it "open", the phone's claim
// makes it "claimed", and the computer's next poll makes it "complete". The computer gets its key
// in that poll, not at the claim.
TEST_P(PairingBroker, ComputerShowsCodePhoneClaimsBothEndWithOneKey) {
  auto computer = makeComputer();
  auto phone = makePhone();
  PairingToken token = computer->createPairingCode(DevicePlatform::linux);
  // Six characters and a dash after the third, as in "ABC-234".
  EXPECT_EQ(token.code.size(), 7u);
  EXPECT_EQ(token.code[3], '-');
  EXPECT_EQ(token.payload, "ravelind://pair?v=1&code=" + token.code);
  EXPECT_EQ(token.expiresAt, clock.now + std::chrono::seconds(600));
  EXPECT_EQ(token.platform, DevicePlatform::linux);

  Record open = record(token);
  EXPECT_EQ(open.type, "FleetPairing");
  EXPECT_EQ(*open.get<std::string>("role"), "computer");
  EXPECT_EQ(*open.get<std::string>("platform"), "linux");
  // Empty because the computer cannot know which phone will claim. The claim fills it in.
  EXPECT_EQ(*open.get<std::string>("recipientID"), "");
  EXPECT_EQ(*open.get<std::string>("state"), "open");
  EXPECT_EQ(*open.get<Date>("expiresAt"), token.expiresAt);
  EXPECT_EQ(open.get<RecordBytes>("publicKey")->size(), 65u);
  EXPECT_EQ(pairing_record::decodeDevice(*open.get<RecordBytes>("device")), device);
  // A fresh code carries no trace of a claimer; the proof appears with the claim below.
  EXPECT_EQ(open.get<RecordBytes>("peerKey"), nullptr);
  EXPECT_EQ(open.get<RecordBytes>("proof"), nullptr);
  // The private key stays on the computer in the pending entry, as the poll after the claim needs
  // it to derive the shared key. The entry goes once pairing completes.
  ASSERT_EQ(computer->state().pending.size(), 1u);
  EXPECT_EQ(computer->state().pending[0].privateKey.size(), 32u);

  EXPECT_TRUE(computer->pollPairings().empty());  // not claimed yet

  // Typed in lower case without the dash: the same record.
  clock.now += std::chrono::seconds(30);
  EXPECT_EQ(phone->claimPairingCode(lowerWithoutDash(token.code)), device);
  Record claimed = record(token);
  EXPECT_EQ(*claimed.get<std::string>("state"), "claimed");
  // This phone has a keychain, so its recipient is the installation identifier stored there.
  std::string phoneID = installationIdentifier(*phoneKeychain);
  EXPECT_EQ(*claimed.get<std::string>("recipientID"), phoneID);
  EXPECT_EQ(claimed.get<RecordBytes>("proof")->size(), 32u);

  std::vector<Device> paired = computer->pollPairings();
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0], device);
  EXPECT_EQ(*record(token).get<std::string>("state"), "complete");
  EXPECT_TRUE(computer->state().pending.empty());

  ASSERT_EQ(computer->peers().size(), 1u);
  ASSERT_EQ(phone->peers().size(), 1u);
  PairedMirrorKey computerKey = computer->peers()[0];
  EXPECT_EQ(computerKey.deviceID, device.id);
  EXPECT_EQ(computerKey.recipientID, phoneID);
  EXPECT_EQ(computerKey.key.size(), 32u);
  EXPECT_EQ(computerKey.key, phone->peers()[0].key);
  // pairedAt is taken from the broker's clock, which has not moved since the claim, so an exact
  // comparison works.
  EXPECT_EQ(computerKey.pairedAt, clock.now);

  // A restart: a new transport and broker over the same store and keychain find the key.
  auto restartedCloud = store.openTransport();
  auto restarted = makePairingBroker(*restartedCloud, device, computerKeychain);
  // The restarted broker shares no memory with the first one, so equal peers prove that the key
  // was written to the keychain.
  EXPECT_EQ(restarted->peers(), computer->peers());
  EXPECT_TRUE(restarted->state().pending.empty());
  EXPECT_TRUE(restarted->pollPairings().empty());
}

// The roles are swapped: the phone's record names the recipient from the start, and the computer
// adds its device when it claims. The phone's poll then completes the record.
TEST_P(PairingBroker, PhoneShowsCodeComputerClaimsBothEndWithOneKey) {
  auto computer = makeComputer();
  auto phone = makeEphemeralPhone();
  PairingToken token = phone->createPairingCode(DevicePlatform::linux);
  Record open = record(token);
  EXPECT_EQ(*open.get<std::string>("role"), "phone");
  EXPECT_EQ(*open.get<std::string>("platform"), "linux");
  std::string phoneID = *open.get<std::string>("recipientID");
  EXPECT_EQ(phoneID.size(), 36u);  // the ephemeral recipient: a lower-case UUID
  // No computer is known yet. The claim writes the device, which is decoded again below.
  EXPECT_EQ(open.get<RecordBytes>("device"), nullptr);

  // Spaces and line breaks around the code, as pasted text may have, do not prevent the claim.
  EXPECT_EQ(computer->claimPairingCode(" " + token.code + "\n"), device);
  EXPECT_EQ(*record(token).get<std::string>("state"), "claimed");
  EXPECT_EQ(pairing_record::decodeDevice(*record(token).get<RecordBytes>("device")), device);
  std::vector<Device> paired = phone->pollPairings();
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0], device);
  EXPECT_EQ(*record(token).get<std::string>("state"), "complete");

  ASSERT_EQ(computer->peers().size(), 1u);
  ASSERT_EQ(phone->peers().size(), 1u);
  EXPECT_EQ(computer->peers()[0].recipientID, phoneID);
  EXPECT_EQ(computer->peers()[0].deviceID, device.id);
  EXPECT_EQ(computer->peers()[0].key.size(), 32u);
  EXPECT_EQ(computer->peers()[0].key, phone->peers()[0].key);

  auto restartedCloud = store.openTransport();
  EXPECT_EQ(makePairingBroker(*restartedCloud, device, computerKeychain)->peers(), computer->peers());
}

TEST_P(PairingBroker, UnconfiguredBrokerIsNotAuthenticated) {
  // Built directly and not through makeComputer, which would call configurePairing. Without that
  // call the broker has no account to work for.
  CloudPairingBroker broker(*computerCloud, computerKeychain, clock.function());
  for (auto action : std::vector<std::function<void()>>{
           [&] { (void)broker.createPairingCode(DevicePlatform::linux); }, [&] { broker.claimPairingCode("ABC-234"); },
           [&] {
             broker.storePeer(PairedMirrorKey{"d", "p", SecureBytes(32), clock.now});
           }}) {
    auto error = testing::thrownFleetError(action);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kase(), FleetError::Case::notAuthenticated);
  }
  // Polling differs from the three actions above: without a configuration it finds nothing and
  // does not throw.
  EXPECT_TRUE(broker.pollPairings().empty());
}

TEST_P(PairingBroker, NineCodesAreRefusedUntilOneExpiresAndItsRecordIsDeletedFirst) {
  auto computer = makeComputer();
  PairingToken first = computer->createPairingCode(DevicePlatform::linux);
  // Moves the other seven codes' expiry ten seconds past the first one's, so that exactly one code
  // expires at first.expiresAt.
  clock.now += std::chrono::seconds(10);
  for (int i = 0; i < 7; ++i) (void)computer->createPairingCode(DevicePlatform::linux);
  // One code and then seven make eight live ones, which is the limit. The ninth is refused and the
  // pending list stays at eight.
  EXPECT_EQ(invalidPairingMessage([&] { (void)computer->createPairingCode(DevicePlatform::linux); }),
            "Too many active codes. Wait for a code to expire.");
  EXPECT_EQ(computer->state().pending.size(), 8u);

  clock.now = first.expiresAt;  // not later than now: expired
  (void)computer->createPairingCode(DevicePlatform::linux);
  // The expired code's record has gone from the shared store, not merely from the local list.
  EXPECT_FALSE(computerCloud->fetchRecord(pairingRecordName(first.code)).has_value());
  // Eight pending, less the expired one, plus the new one is eight again, so the next attempt
  // meets the limit once more.
  EXPECT_EQ(computer->state().pending.size(), 8u);
  EXPECT_EQ(testing::thrownAnyError([&] { (void)computer->createPairingCode(DevicePlatform::linux); })->description(),
            "Too many active codes. Wait for a code to expire.");
  // What was kept is what is stored.
  auto restartedCloud = store.openTransport();
  EXPECT_EQ(makePairingBroker(*restartedCloud, device, computerKeychain)->state(), computer->state());
}

TEST_P(PairingBroker, ClaimingTwiceFindsTheCodeUsed) {
  auto computer = makeComputer();
  PairingToken token = computer->createPairingCode(DevicePlatform::linux);
  (void)makePhone()->claimPairingCode(token.code);
  // A phone with an identity of its own, so this is a second claimer and not the first one
  // repeating itself. The record is no longer "open", which is enough to refuse it.
  auto other = makeEphemeralPhone();
  EXPECT_EQ(invalidPairingMessage([&] { other->claimPairingCode(token.code); }),
            "This code is expired, already used or belongs to another iCloud account.");
  EXPECT_TRUE(other->peers().empty());
}

TEST_P(PairingBroker, UnknownOrExpiredCodeIsRefused) {
  auto computer = makeComputer();
  auto phone = makePhone();
  // A well-formed code with no record gets the same message as an expired or used one, so the text
  // does not tell the cases apart.
  EXPECT_EQ(invalidPairingMessage([&] { phone->claimPairingCode("ABC-234"); }),
            "This code is expired, already used or belongs to another iCloud account.");
  PairingToken token = computer->createPairingCode(DevicePlatform::linux);
  // The boundary counts as expired: a code is usable while its expiry is later than now, and here
  // the two are equal.
  clock.now = token.expiresAt;
  EXPECT_EQ(invalidPairingMessage([&] { phone->claimPairingCode(token.code); }),
            "This code is expired, already used or belongs to another iCloud account.");
  // Text that is not a code fails in normalising, with its own message.
  EXPECT_EQ(invalidPairingMessage([&] { phone->claimPairingCode("AB0-234"); }),
            "Enter the six characters from the companion's pairing code.");
}

TEST_P(PairingBroker, ComputerClaimingAComputerCodeIsToldToUseTheOtherDevice) {
  PairingToken token = makeComputer()->createPairingCode(DevicePlatform::linux);
  testing::TempDir otherKeychainFolder;
  // makeComputer reads the fixture's device when it configures the broker, so this must be changed
  // after the first computer is made and before the second.
  device = testing::testDevice("computer-2");
  auto otherComputer = makeComputer(makeFileSecretStore(otherKeychainFolder.path()));
  EXPECT_EQ(invalidPairingMessage([&] { otherComputer->claimPairingCode(token.code); }),
            "Enter the code shown on the other device.");
  // And a phone claiming a phone's code.
  PairingToken phoneToken = makeEphemeralPhone()->createPairingCode(DevicePlatform::linux);
  EXPECT_EQ(invalidPairingMessage([&] { makePhone()->claimPairingCode(phoneToken.code); }),
            "Enter the code shown on the other device.");
  // A record without a role counts as neither.
  rewrite(phoneToken, [](Record& r) { r.fields.erase("role"); });
  EXPECT_EQ(invalidPairingMessage([&] { otherComputer->claimPairingCode(phoneToken.code); }),
            "Enter the code shown on the other device.");
}

TEST_P(PairingBroker, ComputerAcceptsOnlyPhoneCodesMadeForLinuxWithARecipient) {
  auto computer = makeComputer();
  auto phone = makeEphemeralPhone();
  PairingToken macCode = phone->createPairingCode(DevicePlatform::macOS);
  EXPECT_EQ(invalidPairingMessage([&] { computer->claimPairingCode(macCode.code); }),
            "Choose this computer's platform on the iPhone.");
  PairingToken windowsCode = phone->createPairingCode(DevicePlatform::windows);
  EXPECT_EQ(invalidPairingMessage([&] { computer->claimPairingCode(windowsCode.code); }),
            "Choose this computer's platform on the iPhone.");
  PairingToken noRecipient = phone->createPairingCode(DevicePlatform::linux);
  // The record is otherwise a valid Linux phone code. An empty recipient alone is enough for
  // refusal, as the computer stores its key under that recipient.
  rewrite(noRecipient, [](Record& r) { r.fields["recipientID"] = std::string(); });
  EXPECT_EQ(invalidPairingMessage([&] { computer->claimPairingCode(noRecipient.code); }),
            "Choose this computer's platform on the iPhone.");
  EXPECT_TRUE(computer->peers().empty());
  // The refusal comes before any save, so the record stays open.
  EXPECT_EQ(*record(macCode).get<std::string>("state"), "open");
}

TEST_P(PairingBroker, PhoneRefusesAComputerCodeWithoutDevice) {
  PairingToken token = makeComputer()->createPairingCode(DevicePlatform::linux);
  // A phone files its key under the computer's device ID, so it cannot complete a claim on a
  // record that has no device.
  rewrite(token, [](Record& r) { r.fields.erase("device"); });
  EXPECT_EQ(invalidPairingMessage([&] { makePhone()->claimPairingCode(token.code); }),
            "The companion did not identify its computer.");
}

TEST_P(PairingBroker, PairingTheSamePhoneTwiceKeepsOneNewerKey) {
  auto computer = makeComputer();
  auto phone = makePhone();
  (void)phone->claimPairingCode(computer->createPairingCode(DevicePlatform::linux).code);
  ASSERT_EQ(computer->pollPairings().size(), 1u);
  // Copied before the second pairing, because that pairing replaces the entry this key belongs to.
  SecureBytes firstKey = computer->peers()[0].key;
  clock.now += std::chrono::seconds(60);
  (void)phone->claimPairingCode(computer->createPairingCode(DevicePlatform::linux).code);
  ASSERT_EQ(computer->pollPairings().size(), 1u);
  // Both pairings have the same device and recipient, so the later one replaces the earlier and
  // does not add a second peer. Each side must do this, or the two could use different keys.
  ASSERT_EQ(computer->peers().size(), 1u);
  ASSERT_EQ(phone->peers().size(), 1u);
  EXPECT_NE(computer->peers()[0].key, firstKey);
  EXPECT_EQ(computer->peers()[0].key, phone->peers()[0].key);
  EXPECT_EQ(computer->peers()[0].pairedAt, clock.now);
}

// A peer is identified by device and recipient together. Here the device is the same throughout,
// so the recipient decides what is replaced.
TEST_P(PairingBroker, StorePeerReplacesOnlyTheSamePair) {
  auto computer = makeComputer();
  SecureBytes one(32), two(32), three(32);
  two.data()[0] = 2;
  three.data()[0] = 3;
  computer->storePeer(PairedMirrorKey{"d", "p1", one, clock.now});
  computer->storePeer(PairedMirrorKey{"d", "p2", two, clock.now});
  computer->storePeer(PairedMirrorKey{"d", "p1", three, clock.now});
  auto peers = computer->peers();
  ASSERT_EQ(peers.size(), 2u);
  // The old "p1" entry is removed and the new one is added at the end, so the order is "p2", "p1"
  // and the last key is three.
  EXPECT_EQ(peers[0].recipientID, "p2");
  EXPECT_EQ(peers[1].key, three);
  // Decodes the keychain item itself, which shows that storePeer saves as well as changing the
  // list in memory.
  EXPECT_EQ(decodePairingState(*computerItem()).peers, peers);
}

TEST_P(PairingBroker, PollingBeforeAClaimChangesNothing) {
  auto computer = makeComputer();
  PairingToken token = computer->createPairingCode(DevicePlatform::linux);
  // Compares the item's raw text before and after, so even a harmless rewrite that changed a date
  // or the order would show.
  auto item = computerItem();
  Record before = record(token);
  EXPECT_TRUE(computer->pollPairings().empty());
  EXPECT_EQ(computerItem(), item);
  EXPECT_EQ(record(token), before);
}

TEST_P(PairingBroker, TwoAccountsKeepSeparateStates) {
  auto computer = makeComputer();
  computer->configurePairing("_account-a", device);
  std::string keyA = *computer->storageKey();
  computer->storePeer(PairedMirrorKey{"d", "p", SecureBytes(32), clock.now});
  computer->configurePairing("_account-b", device);
  std::string keyB = *computer->storageKey();
  EXPECT_NE(keyA, keyB);
  // The account's record name is hashed into the item's name, which is what keeps two accounts
  // apart in one keychain.
  EXPECT_EQ(keyA, "pairing-" + hexDigest(std::string_view("_account-a")));
  EXPECT_TRUE(computer->peers().empty());
  computer->configurePairing("_account-a", device);
  // Switching back loads the first account's peers again, so configurePairing replaces the state
  // in memory with what is stored for that account.
  EXPECT_EQ(computer->peers().size(), 1u);
  // Configuring and reading an account without peers writes nothing to the keychain.
  EXPECT_FALSE(computerKeychain->read(keyB).has_value());
}

TEST_P(PairingBroker, CompletedClaimNamingAnotherComputerIsRefusedAndStaysPending) {
  auto computer = makeComputer();
  PairingToken token = computer->createPairingCode(DevicePlatform::linux);
  (void)makePhone()->claimPairingCode(token.code);
  // The claim itself was valid; the device is swapped afterwards, so the record no longer names
  // the computer that made the code.
  rewrite(token,
          [](Record& r) { r.fields["device"] = pairing_record::encodeDevice(testing::testDevice("computer-9")); });
  auto item = computerItem();
  // Polls twice to show that the first refusal neither drops the pending entry nor marks the
  // record complete: the second poll meets the same claim and fails the same way.
  for (int poll = 0; poll < 2; ++poll) {
    EXPECT_EQ(invalidPairingMessage([&] { (void)computer->pollPairings(); }),
              "Computer identity changed during pairing.");
  }
  EXPECT_EQ(computer->state().pending.size(), 1u);
  EXPECT_TRUE(computer->peers().empty());
  EXPECT_EQ(computerItem(), item);
  EXPECT_EQ(*record(token).get<std::string>("state"), "claimed");
}

TEST_P(PairingBroker, CompletedClaimNamingAnotherPhoneIsRefused) {
  auto phone = makePhone();
  PairingToken token = phone->createPairingCode(DevicePlatform::linux);
  (void)makeComputer()->claimPairingCode(token.code);
  // The phone wrote its own recipient when it made the code, so any other value at completion
  // means that the record changed in between.
  rewrite(token, [](Record& r) { r.fields["recipientID"] = std::string("another-phone"); });
  EXPECT_EQ(invalidPairingMessage([&] { (void)phone->pollPairings(); }), "Phone identity changed during pairing.");
  EXPECT_TRUE(phone->peers().empty());
}

TEST_P(PairingBroker, OwnCodeExpiringWhileCompletingIsReported) {
  auto computer = makeComputer();
  PairingToken token = computer->createPairingCode(DevicePlatform::linux);
  (void)makePhone()->claimPairingCode(token.code);
  // The poll's walk still sees the code alive; by the time it checks, it has expired.
  int calls = 0;
  // The first clock read gives one second before expiry and later reads give the expiry itself.
  // This relies on the poll reading the clock once for its walk and again before completing; an
  // extra read ahead of the walk would make it skip the code and throw nothing.
  clock.script = [&] { return ++calls == 1 ? token.expiresAt - std::chrono::seconds(1) : token.expiresAt; };
  EXPECT_EQ(invalidPairingMessage([&] { (void)computer->pollPairings(); }),
            "This pairing code has expired. Generate a new code.");
  clock.script = nullptr;
  EXPECT_TRUE(computer->peers().empty());
  // The failed completion keeps the pending entry. With the clock past expiry, the next poll skips
  // it silently instead of reporting the error again.
  EXPECT_EQ(computer->state().pending.size(), 1u);
  // Once expired, polls pass it by.
  clock.now = token.expiresAt;
  EXPECT_TRUE(computer->pollPairings().empty());
}

TEST_P(PairingBroker, AWrongProofIsRefusedAndTheStoredKeysStayAsTheyWere) {
  auto computer = makeComputer();
  // Puts a key in the item beforehand, so the comparisons below would also notice a failed poll
  // that damaged existing peers.
  computer->storePeer(PairedMirrorKey{"d", "p", SecureBytes(32), clock.now});
  PairingToken token = computer->createPairingCode(DevicePlatform::linux);
  (void)makePhone()->claimPairingCode(token.code);
  // Keeps the genuine proof, as the loop below overwrites the one in the record.
  Record claimed = record(token);
  auto item = computerItem();
  // Two wrong lengths, 31 and 33, an empty proof, and one of the right length with the wrong
  // content, so both the size and the value are covered.
  for (RecordBytes proof : {RecordBytes(31, 1), RecordBytes(33, 1), RecordBytes(), RecordBytes(32, 0)}) {
    rewrite(token, [&](Record& r) { r.fields["proof"] = proof; });
    EXPECT_EQ(invalidPairingMessage([&] { (void)computer->pollPairings(); }),
              "The pairing proof is invalid. Generate a new code.");
    EXPECT_EQ(computerItem(), item);
  }
  // A proof made for another recipient does not validate either.
  rewrite(token, [&](Record& r) {
    r.fields["recipientID"] = std::string("someone-else");
    // The proof is genuine again and just the recipient differs. That it fails shows the proof is
    // bound to the recipient, so a claim cannot be moved to another phone.
    r.fields["proof"] = claimed.fields["proof"];
  });
  EXPECT_EQ(invalidPairingMessage([&] { (void)computer->pollPairings(); }),
            "The pairing proof is invalid. Generate a new code.");
  EXPECT_EQ(computerItem(), item);
  EXPECT_EQ(computer->peers().size(), 1u);
}

TEST_P(PairingBroker, FourDrawnCodesInUseAreRefusedAfterExactlyFourDraws) {
  auto phone = makeEphemeralPhone();
  // Generators return the six characters without the dash; the broker adds it, as "XYZ789"
  // becoming "XYZ-789" shows below.
  phone->setCodeGenerator([] { return std::string("ABC234"); });
  (void)phone->createPairingCode(DevicePlatform::linux);
  auto computer = makeComputer();
  int draws = 0;
  computer->setCodeGenerator([&] {
    ++draws;
    return std::string("ABC234");
  });
  // The phone's live record holds this name, and records of both roles share one set of names, so
  // each of the computer's draws collides.
  EXPECT_EQ(invalidPairingMessage([&] { (void)computer->createPairingCode(DevicePlatform::linux); }),
            "Unable to allocate a pairing code. Try again.");
  EXPECT_EQ(draws, 4);
  // A failed allocation must leave no pending entry, which would otherwise hold a private key for
  // a code nobody was shown.
  EXPECT_TRUE(computer->state().pending.empty());
  // Three taken, the fourth free: it is used.
  draws = 0;
  // Draws 1 to 3 return the taken code and draw 4 the free one, so the last permitted attempt
  // still counts.
  computer->setCodeGenerator([&] { return std::string(++draws < 4 ? "ABC234" : "XYZ789"); });
  EXPECT_EQ(computer->createPairingCode(DevicePlatform::linux).code, "XYZ-789");
  EXPECT_EQ(draws, 4);
}

TEST_P(PairingBroker, AStaleRecordUnderADrawnNameIsReusedAndReset) {
  auto phone = makeEphemeralPhone();
  phone->setCodeGenerator([] { return std::string("ABC234"); });
  PairingToken old = phone->createPairingCode(DevicePlatform::macOS);
  // Adds leftovers of a claim to the old record. If they survived reuse, the new code would begin
  // with another pairing's peer key and proof.
  rewrite(old, [](Record& r) {
    r.fields["peerKey"] = RecordBytes(65, 4);
    r.fields["proof"] = RecordBytes(32, 1);
  });
  // At its exact expiry the old record counts as stale, so its name may be taken again on the
  // first draw.
  clock.now = old.expiresAt;
  auto computer = makeComputer();
  computer->setCodeGenerator([] { return std::string("ABC234"); });
  PairingToken token = computer->createPairingCode(DevicePlatform::linux);
  EXPECT_EQ(token.code, "ABC-234");
  // The new code has the same record name, so this reads the very record the phone made. Role,
  // platform, recipient, state and date must all have been overwritten.
  Record reused = record(token);
  EXPECT_EQ(*reused.get<std::string>("role"), "computer");
  EXPECT_EQ(*reused.get<std::string>("platform"), "linux");
  EXPECT_EQ(*reused.get<std::string>("recipientID"), "");
  EXPECT_EQ(*reused.get<std::string>("state"), "open");
  EXPECT_EQ(*reused.get<Date>("expiresAt"), clock.now + std::chrono::seconds(600));
  EXPECT_EQ(reused.get<RecordBytes>("peerKey"), nullptr);
  EXPECT_EQ(reused.get<RecordBytes>("proof"), nullptr);
  // The phone's record had no device, so this one was added by the computer on reuse.
  EXPECT_NE(reused.get<RecordBytes>("device"), nullptr);
  // A record without any date counts as stale too.
  rewrite(token, [](Record& r) { r.fields.erase("expiresAt"); });
  EXPECT_EQ(computer->createPairingCode(DevicePlatform::linux).code, "ABC-234");
}

// The reverse of the test before: a computer's record holds a device, and a phone's code must not
// inherit it, as that field is for the computer that claims.
TEST_P(PairingBroker, APhoneCodeDropsTheDeviceOfAReusedRecord) {
  auto computer = makeComputer();
  computer->setCodeGenerator([] { return std::string("ABC234"); });
  PairingToken old = computer->createPairingCode(DevicePlatform::linux);
  clock.now = old.expiresAt;
  auto phone = makePhone();
  phone->setCodeGenerator([] { return std::string("ABC234"); });
  PairingToken token = phone->createPairingCode(DevicePlatform::linux);
  Record reused = record(token);
  EXPECT_EQ(*reused.get<std::string>("role"), "phone");
  // The computer left this field empty, so the value shows that the phone filled in its own
  // recipient on reuse.
  EXPECT_EQ(*reused.get<std::string>("recipientID"), installationIdentifier(*phoneKeychain));
  EXPECT_EQ(reused.get<RecordBytes>("device"), nullptr);
}

}  // namespace
}  // namespace ravelind
