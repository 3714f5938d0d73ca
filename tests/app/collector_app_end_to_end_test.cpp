// The real program started without a command on a virtual display, over a test home and the
// embedded record store, with a phone-role broker of the test on the other side of the store.
// The app writes each step of its window as a line on standard output, which the test follows.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/collector_app.h"
#include "app/virtual_display.h"
#include "cloud/pairing_broker_test_support.h"
#include "frontends/running_program.h"
#include "frontends/sync_test_support.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::RunningProgram;

// Plays both ends of a pairing over one store file: the fixture opens the phone's transport on
// storeFile, and environment() hands the same path to the program it starts. A test counts the
// program's output lines to know which step was reached, and at the end opens the synced mirror
// from the phone's side. The two display tests differ in who makes the code: the app, or the phone
// before the app starts. The last test does without the fixture and checks the exit when no
// display is set.
struct CollectorAppEndToEnd : ::testing::Test {
  testing::VirtualDisplay display;
  testing::TempDir home;
  fs::path storeFile = home.path() / "shared" / "records.sqlite3";
  std::unique_ptr<CloudKitTransport> phoneCloud = testing::openTransport(storeFile);
  // Null until SetUp builds it, and declared after phoneCloud so that it is destroyed before the
  // transport it was given by reference.
  std::unique_ptr<CloudPairingBroker> phone;

  void SetUp() override {
    // The skip leaves SetUp with phone still null; GoogleTest then does not run the test body,
    // which would dereference it.
    if (!display.available()) GTEST_SKIP() << "no Xvfb installed (Debian package xvfb): the app is not tested";
    phone = std::make_unique<CloudPairingBroker>(*phoneCloud);
    phone->configurePairing(phoneCloud->userRecordName(), std::nullopt);
    // The tests find this one session again as the 1 in kSyncedPrefix and the "aaaa" in the
    // mirror's session ID.
    testing::writeClaudeSession(home.path() / ".claude", "aaaa", 5);
  }
  std::vector<std::string> environment() const {
    return {"HOME=" + home.path().string(),
            "XDG_DATA_HOME=" + (home.path() / "data").string(),
            "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
            "CLAUDE_CONFIG_DIR=" + (home.path() / ".claude").string(),
            "CODEX_HOME=" + (home.path() / ".codex").string(),
            "RAVELIND_CLOUDKIT_ENABLED=1",
            "RAVELIND_RECORD_STORE=" + storeFile.string(),
            "RAVELIND_SECRET_STORE=file",
            "DISPLAY=" + display.display(),
            "QT_QPA_PLATFORM=xcb"};
  }
  // Keeps only text that ends in a newline: "a\nb" gives just "a", and empty output gives no
  // lines, so a half-written last line does not count as a step.
  static std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      result.push_back(out.substr(start, end - start));
    }
    return result;
  }
  void expectThePhoneOpensAMirror() {
    // Guards peers()[0] below. A failed ASSERT leaves only this helper, so the calling test still
    // goes on.
    ASSERT_EQ(phone->peers().size(), 1u);
    PairedMirrorKey key = phone->peers()[0];
    std::optional<DeviceMirror> mirror = testing::phoneReadsMirror(*phoneCloud, key);
    ASSERT_TRUE(mirror);
    EXPECT_EQ(testing::sessionIDs(*mirror), std::vector<std::string>{key.deviceID + ":claude:aaaa"});
  }
};

const std::string kSyncedPrefix = "iPhone connected: Synced 1 sessions at ";

TEST_F(CollectorAppEndToEnd, AScannedCodeConnectsThePhoneAndSyncingStartsByItself) {
  RunningProgram program({}, environment());
  std::vector<std::string> shown = lines(program.readLines(2));
  ASSERT_EQ(shown.size(), 2u) << program.err();
  EXPECT_EQ(shown[0], "Getting your pairing code\u2026");
  const std::string prefix = "Connect your iPhone: ";
  ASSERT_TRUE(shown[1].starts_with(prefix)) << shown[1];
  std::string code = shown[1].substr(prefix.size());

  Device computer = phone->claimPairingCode(code);
  EXPECT_EQ(computer.platform, DevicePlatform::linux);
  // The app completes the claim on its next poll, then starts syncing without being asked.
  shown = lines(program.readLines(4));
  // The count runs from the program's start: indexes 0 and 1 are the lines read before the claim,
  // and 2 and 3 are the new ones.
  ASSERT_EQ(shown.size(), 4u) << program.err();
  EXPECT_EQ(shown[2], "iPhone connected: Syncing\u2026");
  EXPECT_TRUE(shown[3].starts_with(kSyncedPrefix)) << shown[3];
  expectThePhoneOpensAMirror();
  // Nothing became of the user's auto-resume choice: the user made none.
  EXPECT_FALSE(fs::exists(home.path() / "config" / "Ravelind" / "Ravelind Collector.conf") &&
               testing::readFile(home.path() / "config" / "Ravelind" / "Ravelind Collector.conf").find("autoResume") !=
                   std::string::npos);
}

TEST_F(CollectorAppEndToEnd, WithAPhoneAlreadyPairedTheAppGoesStraightToSyncing) {
  // Here the phone makes the code and the pair command redeems it, the reverse of the test above.
  // The command and the app get the same environment, so both work in the same home and store.
  PairingToken token = phone->createPairingCode(DevicePlatform::linux);
  std::vector<std::string> env = environment();
  ASSERT_EQ(testing::runProgram({"pair", token.code}, env).status, 0);
  ASSERT_EQ(phone->pollPairings().size(), 1u);

  RunningProgram program({}, env);
  std::vector<std::string> shown = lines(program.readLines(3));
  ASSERT_EQ(shown.size(), 3u) << program.err();
  EXPECT_EQ(shown[0], "Getting your pairing code\u2026");
  // No line with a code comes before this one, so three lines are enough here instead of four.
  EXPECT_EQ(shown[1], "iPhone connected: Syncing\u2026");
  EXPECT_TRUE(shown[2].starts_with(kSyncedPrefix)) << shown[2];
  expectThePhoneOpensAMirror();
}

TEST(CollectorAppWithoutDisplay, FailsWithAClearLine) {
  testing::TempDir home;
  auto result =
      testing::runProgram({}, {"HOME=" + home.path().string(), "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "RavelindCollector.FleetError [3]: " + std::string(kNoDisplayMessage) + "\n");
}

}  // namespace
}  // namespace ravelind
