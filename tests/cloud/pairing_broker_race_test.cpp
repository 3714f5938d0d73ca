// Two processes claim one code at once: the conditional save lets exactly one win, and only the
// winner keeps a key.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cloud/pairing_broker_record.h"
#include "cloud/pairing_broker_test_support.h"
#include "support/in_child.h"

namespace ravelind {
namespace {

using testing::PairingFixture;

// Runs the race with real processes. The parent makes a phone code and starts two children, each
// with its own transport, device and keychain folder, which wait for a file before claiming. Each
// child reports its outcome as an exit status, and the parent accepts just the pair 0 and 1. It
// then reads the shared record to see who won, and polls the phone to compare both sides' keys.
class PairingBrokerRace : public PairingFixture {};

TEST_F(PairingBrokerRace, TwoProcessesClaimingOneCodeExactlyOneWins) {
  for (int round = 0; round < 3; ++round) {
    // A fresh folder for each round also removes the last round's "go" file, so the gate starts
    // closed again.
    testing::TempDir keychains;
    std::filesystem::path go = keychains.path() / "go";
    auto phone = makeEphemeralPhone();
    PairingToken token = phone->createPairingCode(DevicePlatform::linux);
    // Kept unopened by the children's parent: each child opens its own store after the fork.
    auto claim = [&](int index) {
      return [&, index] {
        auto cloud = testing::openTransport(storeFile);
        // Changes the child's own copy of the fixture, and must come before makeComputer, which
        // configures the broker with this device.
        device = testing::testDevice("computer-" + std::to_string(index));
        std::shared_ptr<SecretStore> keychain = makeFileSecretStore(keychains.path() / std::to_string(index));
        auto computer = makeComputer(keychain, cloud.get());
        (void)cloud->prepareDatabase();
        while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        try {
          (void)computer->claimPairingCode(token.code);
        } catch (const Error&) {
          // Statuses: 0 claimed with one peer, 1 refused with nothing stored, 2 claimed without
          // exactly one peer, 3 refused but an item was left in the keychain.
          return keychain->read("pairing-" + hexDigest(cloud->userRecordName())) ? 3 : 1;
        }
        return computer->peers().size() == 1 ? 0 : 2;
      };
    };
    pid_t first = testing::startChild(claim(1));
    pid_t second = testing::startChild(claim(2));
    // Gives both children time to reach the wait loop. A slower child still finds the gate open
    // later, so the delay affects the overlap and not the expected result.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    testing::writeFile(go, "");
    int firstStatus = testing::waitForChild(first);
    int secondStatus = testing::waitForChild(second);
    EXPECT_TRUE((firstStatus == 0 && secondStatus == 1) || (firstStatus == 1 && secondStatus == 0))
        << firstStatus << " " << secondStatus;
    Record claimed = record(token);
    EXPECT_EQ(*claimed.get<std::string>("state"), "claimed");
    std::string winner = firstStatus == 0 ? "computer-1" : "computer-2";
    EXPECT_EQ(pairing_record::decodeDevice(*claimed.get<RecordBytes>("device")).id, winner);
    // The phone completes the winner's claim, and both hold the same key.
    std::vector<Device> paired = phone->pollPairings();
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(paired[0].id, winner);
    auto winnerItem =
        makeFileSecretStore(keychains.path() / (firstStatus == 0 ? "1" : "2"))->read(computerStorageKey());
    ASSERT_TRUE(winnerItem.has_value());
    PairingState winnerState = decodePairingState(*winnerItem);
    ASSERT_EQ(winnerState.peers.size(), 1u);
    ASSERT_EQ(phone->peers().size(), 1u);
    EXPECT_EQ(winnerState.peers[0].key, phone->peers()[0].key);
  }
}

}  // namespace
}  // namespace ravelind
