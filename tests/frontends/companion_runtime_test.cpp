// The command line as a user meets it: the real executable, its exit status and its error line.
#include <gtest/gtest.h>

#include "frontends/companion_runtime.h"
#include "frontends/program_entry.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

using testing::runProgram;

// Runs ravelind-sync as a separate process with wrong or refused arguments and compares the exit
// status, standard output and error line in full. It also calls CompanionRuntime::execute
// directly, to see what its reporter callback receives and how a stop request ends a command. The
// mode rule that tells a command line from a plain start is tested on its own, with no process.
// The constants hold the fixed parts of the expected error lines, so a change in wording has to be
// made here too.
const std::string kFleetDomain = "RavelindCollector.FleetError";
const std::string kDisabled =
    "Configure your Apple Developer team and CloudKit entitlements, then enable RAVELIND_CLOUDKIT_ENABLED in the "
    "signed "
    "build.";
const std::string kCommandList =
    "Commands: summary | collect <file> | cloud-check | cloud-login | pair <code> | pairing-code | sync | run | "
    "claude-status | import-session | backup-session | trash-session";

// Arguments that begin with "-psn_" do not count towards the choice; one other argument, even an
// empty string, selects the command line. "-psn" lacks the underscore and therefore counts as an
// ordinary argument.
TEST(ProgramEntry, PsnRuleChoosesTheMode) {
  struct Case {
    std::vector<std::string> arguments;
    bool commandLine;
  } cases[] = {
      {{}, false},         {{"-psn_0_12345"}, false},       {{"-psn_0_1", "-psn_0_2"}, false},
      {{"summary"}, true}, {{"-psn_0_1", "summary"}, true}, {{"-psn"}, true},
      {{""}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isCommandLineMode(c.arguments), c.commandLine) << ::testing::PrintToString(c.arguments);
}

struct ErrorLineCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::string description;
};

// The order of the checks shows in the first two rows: "Summary" differs from the real command
// only by its capital letter, and "pair" lacks its code, yet both get the cloud message and not a
// usage line. The value "yes" does not enable cloud access.
TEST(CommandLine, FailuresPrintOneErrorLineAndExitOne) {
  const ErrorLineCase cases[] = {
      {"unknown command after cloud preparation", {"Summary"}, {"RAVELIND_CLOUDKIT_ENABLED=0"}, kDisabled},
      {"cloud group without cloud access", {"pair"}, {}, kDisabled},
      {"cloud check without cloud access", {"cloud-check"}, {"RAVELIND_CLOUDKIT_ENABLED=yes"}, kDisabled},
      {"trash-session with an extra argument",
       {"trash-session", "/tmp/x.jsonl", "extra"},
       {},
       "Usage: ravelind-sync trash-session <session-path>"},
      {"backup-session with one argument",
       {"backup-session", "a"},
       {},
       "Usage: ravelind-sync backup-session <session-path> <backup-folder>"},
      {"import-session with an unknown format",
       {"import-session", "Codex", "c.jsonl", "dir"},
       {},
       "Usage: ravelind-sync import-session <codex|claude|openCode> <conversation.jsonl> <project-folder>"},
      {"import-session with too few arguments",
       {"import-session", "codex", "c.jsonl"},
       {},
       "Usage: ravelind-sync import-session <codex|claude|openCode> <conversation.jsonl> <project-folder>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = runProgram(c.arguments, c.environment);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // The whole text is compared, so a second line or a missing line feed fails too.
    EXPECT_EQ(result.err, kFleetDomain + " [3]: " + c.description + "\n");
  }
}

TEST(CommandLine, ReporterReceivesTheDescriptionInsteadOfStandardError) {
  std::vector<std::string> reported;
  // The callback gets the bare description, without the domain, the number in brackets or the line
  // feed that the executable prints around it.
  int status = CompanionRuntime::execute({"trash-session"}, [&](const std::string& m) { reported.push_back(m); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(reported, std::vector<std::string>{"Usage: ravelind-sync trash-session <session-path>"});
}

TEST(CommandLine, CancelledCommandEndsWithZeroAndNoMessage) {
  std::stop_source stop;
  // The stop is requested before the call, so "run" starts with a token that is already stopped
  // and the test needs no second thread.
  stop.request_stop();
  std::vector<std::string> reported;
  int status = CompanionRuntime::execute(
      {"run"}, [&](const std::string& m) { reported.push_back(m); }, stop.get_token());
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(reported.empty());
}

}  // namespace
}  // namespace ravelind
