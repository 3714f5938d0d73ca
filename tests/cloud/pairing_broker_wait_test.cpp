// waitForPhone: the token handed over once, polls until a phone completes, expiry and
// cancellation. The poll interval is shortened so that no test sleeps 3 seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud/pairing_broker_test_support.h"
#include "cloud/pairing_broker_wait.h"

namespace ravelind {
namespace {

using namespace std::chrono_literals;
using testing::PairingFixture;

// Over each record store.
class WaitForPhone : public PairingFixture, public ::testing::WithParamInterface<testing::StoreKind> {
 protected:
  // googletest sets the parameter before it constructs the fixture, so GetParam() can already
  // choose the store here.
  WaitForPhone() : PairingFixture(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(Stores, WaitForPhone, testing::kBothStores, testing::storeKindName);

TEST_P(WaitForPhone, HandsTheTokenOverAndReturnsWhenAPhoneCompletes) {
  auto computer = makeComputer();
  auto phone = makePhone();
  std::atomic<int> handed{0};
  std::optional<PairingToken> shown;
  // Declared after the objects its thread uses, so if the wait throws, the destructor joins before
  // they are destroyed.
  std::jthread claimer;
  std::vector<Device> paired = waitForPhone(
      *computer,
      [&](const PairingToken& token) {
        ++handed;
        shown = token;
        // The phone claims a little later, while the computer polls.
        claimer = std::jthread([&, code = token.code] {
          std::this_thread::sleep_for(50ms);
          (void)phone->claimPairingCode(code);
        });
      },
      std::stop_token{}, 5ms);
  // The phone's peers are read below, so its claim must have finished first.
  claimer.join();
  EXPECT_EQ(handed.load(), 1);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->platform, DevicePlatform::linux);
  EXPECT_EQ(*record(*shown).get<std::string>("platform"), "linux");
  EXPECT_EQ(*record(*shown).get<std::string>("state"), "complete");
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0], device);
  ASSERT_EQ(computer->peers().size(), 1u);
  EXPECT_EQ(computer->peers()[0].key, phone->peers()[0].key);
}

TEST_P(WaitForPhone, FailsOnceTheCodeExpires) {
  auto computer = makeComputer();
  // The callback moves the fixture's clock to exactly expiresAt once the code exists, so the
  // boundary instant itself must count as expired.
  EXPECT_EQ(testing::invalidPairingMessage([&] {
              (void)waitForPhone(
                  *computer, [&](const PairingToken& token) { clock.now = token.expiresAt; }, std::stop_token{}, 1ms);
            }),
            "The pairing code expired.");
}

TEST_P(WaitForPhone, CancellingDuringTheSleepEndsTheWaitAtOnce) {
  auto computer = makeComputer();
  std::stop_source stop;
  // The 50 ms delay lets the code be created and the sleep begin; a stop before that would leave
  // nothing pending for the last check.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  // With a poll interval of 1h, returning within 30 s is possible only if the stop interrupts the
  // sleep; a check between polls would come an hour later.
  EXPECT_THROW((void)waitForPhone(
                   *computer, [](const PairingToken&) {}, stop.get_token(), 1h),
               Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // Cancelling ends the wait but keeps the pending code in the computer's state.
  EXPECT_EQ(computer->state().pending.size(), 1u);
}

TEST_P(WaitForPhone, CancelledBeforehandCreatesNothingAndHandsNothing) {
  auto computer = makeComputer();
  std::stop_source stop;
  stop.request_stop();
  bool handed = false;
  EXPECT_THROW((void)waitForPhone(
                   *computer, [&](const PairingToken&) { handed = true; }, stop.get_token(), 1ms),
               Cancelled);
  EXPECT_FALSE(handed);
  // Unlike a stop during the sleep, one requested before the call must leave no pending code.
  EXPECT_TRUE(computer->state().pending.empty());
}

}  // namespace
}  // namespace ravelind
