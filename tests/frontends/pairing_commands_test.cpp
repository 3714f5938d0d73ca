// `pair` and `pairing-code` of the real executable, with a phone-role broker of the test on the
// other side of the same record store (over each store).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "cloud/pairing_broker_test_support.h"
#include "frontends/running_program.h"
#include "frontends/terminal_qr.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::RunningProgram;
using testing::runProgram;
using testing::TempDir;

// Pairs ravelind-sync with a phone played by a CloudPairingBroker inside the test; both sides meet
// only in a shared record store. In one direction the phone creates a code and the `pair` command
// claims it; in the other, `pairing-code` shows a code, waits and finishes once the phone has
// claimed it. RunningProgram is used where the test must act while the command still waits,
// runProgram where it simply ends.
const std::string kWaiting = "Waiting for the iPhone to scan or enter this code\u2026\n";

// The members are initialised in the order they are declared, and each needs one before it: the
// file path needs home, the store needs the path, the transport needs the store and the phone
// needs the transport. Moving one up would use a member that is not yet built.
struct PairingCommands : ::testing::TestWithParam<testing::StoreKind> {
  TempDir home;
  fs::path storeFile = home.path() / "shared" / "records.sqlite3";
  testing::TestRecordStore store{GetParam(), storeFile};
  // The phone's side: the same store file, its keys in memory, the system clock.
  std::unique_ptr<CloudKitTransport> phoneCloud = store.openTransport();
  std::unique_ptr<CloudPairingBroker> phone = makePhone();

  std::unique_ptr<CloudPairingBroker> makePhone() {
    auto broker = std::make_unique<CloudPairingBroker>(*phoneCloud);
    broker->configurePairing(phoneCloud->userRecordName(), std::nullopt);
    return broker;
  }
  std::vector<std::string> environment() const {
    std::vector<std::string> variables{"HOME=" + home.path().string(),
                                       "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                       "RAVELIND_CLOUDKIT_ENABLED=1"};
    for (std::string& variable : store.programEnvironment(home.path() / "data"))
      variables.push_back(std::move(variable));
    return variables;
  }
  // The first line of `out` ("ABC-234") when it is followed by the code's payload and the waiting line.
  static std::string shownCode(const std::string& out) {
    // For output that starts with "ABC-234" and a line feed, find returns 7 and the first seven
    // characters become the code. Without a line feed the whole text is taken, and the comparison
    // below then fails.
    std::string code = out.substr(0, out.find('\n'));
    EXPECT_EQ(out, code + "\nravelind://pair?v=1&code=" + code + "\n" + kWaiting);
    return code;
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, PairingCommands, testing::kBothStores, testing::storeKindName);

TEST_P(PairingCommands, PairClaimsThePhonesCodeAndThePhoneCompletesIt) {
  PairingToken token = phone->createPairingCode(DevicePlatform::linux);
  auto result = runProgram({"pair", token.code}, environment());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Paired with iPhone. Start 'run' to publish encrypted telemetry.\n");
  EXPECT_EQ(result.err, "");

  // The command has only claimed the code; this poll completes the pairing on the phone's side and
  // returns the new device.
  std::vector<Device> paired = phone->pollPairings();
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].platform, DevicePlatform::linux);
  ASSERT_EQ(phone->peers().size(), 1u);
  EXPECT_EQ(phone->peers()[0].deviceID, paired[0].id);
  // The computer kept its key: the same code cannot be claimed twice.
  auto again = runProgram({"pair", token.code}, environment());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "RavelindCollector.FleetError [2]: " + std::string(kUnusableCodeMessage) + "\n");
}

TEST_P(PairingCommands, PairRefusesCodesItCannotUse) {
  // The code is valid but meant for macOS, so a Linux computer must refuse it. In the last row the
  // same code comes with an extra argument and yields the usage line, so the argument count is
  // checked before the code.
  PairingToken forMac = phone->createPairingCode(DevicePlatform::macOS);
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  } cases[] = {
      {{"pair", forMac.code}, "RavelindCollector.FleetError [2]: Choose this computer's platform on the iPhone.\n"},
      {{"pair", "ABC-234"}, "RavelindCollector.FleetError [2]: " + std::string(kUnusableCodeMessage) + "\n"},
      {{"pair", "not a code"},
       "RavelindCollector.FleetError [2]: Enter the six characters from the companion's pairing code.\n"},
      {{"pair", forMac.code, "extra"}, "RavelindCollector.FleetError [3]: Usage: ravelind-sync pair ABC-234\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[1]);
    auto result = runProgram(c.arguments, environment());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.line);
  }
  // None of the refused attempts may leave a claim that the phone would complete.
  EXPECT_TRUE(phone->pollPairings().empty());
}

TEST_P(PairingCommands, PairingCodeWaitsUntilThePhoneHasClaimedItsCode) {
  RunningProgram program({"pairing-code"}, environment());
  // Waits until the code, its payload and the waiting line have arrived, so the phone claims a
  // code that the program has already shown.
  std::string code = shownCode(program.readLines(3));
  ASSERT_FALSE(code.empty());

  Device computer = phone->claimPairingCode(code);
  EXPECT_EQ(computer.platform, DevicePlatform::linux);
  // The program completes the claim on its next poll, one interval later.
  EXPECT_EQ(program.finish(), 0) << program.err();
  EXPECT_EQ(program.out(), code + "\nravelind://pair?v=1&code=" + code + "\n" + kWaiting + "Paired with iPhone.\n");
  EXPECT_EQ(program.err(), "");
  ASSERT_EQ(phone->peers().size(), 1u);
  EXPECT_EQ(phone->peers()[0].deviceID, computer.id);
}

TEST_P(PairingCommands, ASignalWhileWaitingEndsPairingCodeSilently) {
  // Each signal gets a fresh process. Reading the three lines first makes sure it is waiting when
  // the signal arrives; finish() returns -1 for a process killed by a signal, so 0 means the
  // command ended by itself.
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    RunningProgram program({"pairing-code"}, environment());
    std::string code = shownCode(program.readLines(3));
    program.signal(number);
    EXPECT_EQ(program.finish(), 0);
    EXPECT_EQ(program.err(), "");
    EXPECT_EQ(program.out(), code + "\nravelind://pair?v=1&code=" + code + "\n" + kWaiting);
  }
}

TEST_P(PairingCommands, OnATerminalTheQrCodeOfThePayloadFollowsTheThreeLines) {
  RunningProgram program({"pairing-code"}, environment(), testing::OutputTo::terminal);
  std::string first = program.readLines(3);
  std::string code = first.substr(0, first.find('\n'));
  std::string payload = "ravelind://pair?v=1&code=" + code;
  // The expected QR text depends on the code, which is known only after the first three lines are
  // read.
  std::string qr = terminalQrText(payload);
  std::size_t qrLines = static_cast<std::size_t>(std::count(qr.begin(), qr.end(), '\n'));
  // readLines counts from the start of the output, not from the last call, so the three earlier
  // lines are part of the number.
  std::string shown = program.readLines(3 + qrLines);
  program.signal(SIGTERM);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_EQ(shown, code + "\n" + payload + "\n" + kWaiting + qr);
  EXPECT_EQ(program.out(), shown);
  EXPECT_EQ(program.err(), "");
}

}  // namespace
}  // namespace ravelind
