// The three transfer commands through the real executable, with every home in a temporary folder.
#include <gtest/gtest.h>

#include "frontends/session_transfer_test_support.h"

namespace ravelind {
namespace {

using testing::conversationFile;
using testing::filesBelow;
using testing::runProgram;
using testing::utc;
using testing::writeFile;
namespace fs = std::filesystem;

// The steps build on each other: the file that the import creates is the argument of both the
// backup and the trash command, so trashing has to come last.
TEST(TransferCommands, ImportBackUpAndTrashFromTheCommandLine) {
  testing::TempDir temp;
  fs::path home = temp.path() / "home";
  // The apostrophe makes the printed cd command depend on shell quoting.
  fs::path project = temp.path() / "it's here";
  fs::path conversation = temp.path() / "conversation.jsonl";
  fs::path backups = temp.path() / "backups";
  fs::create_directories(home);  // the Trash is chosen by comparing the item's volume with the home's
  fs::create_directories(project);
  fs::create_directories(backups);
  writeFile(conversation, conversationFile({{"user", "Hello", utc(2025, 3, 1, 9, 30, 5)},
                                            {"assistant", "Hi there", utc(2025, 3, 1, 9, 31, 0)}}));
  // These variables point the program at folders below temp, so a run does not touch the sessions
  // or the Trash of whoever starts the test.
  const std::vector<std::string> environment{"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                             "CODEX_HOME=" + (temp.path() / "codex").string(),
                                             "CLAUDE_CONFIG_DIR=" + (temp.path() / "claude").string()};

  auto imported = runProgram({"import-session", "codex", conversation.string(), project.string()}, environment);
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.err, "");
  std::vector<std::string> sessions = filesBelow(temp.path() / "codex" / "sessions");
  // Has to stop the test on failure, because sessions[0] does not exist in an empty list.
  ASSERT_EQ(sessions.size(), 1u);
  fs::path session = temp.path() / "codex" / "sessions" / sessions[0];
  // The pattern text only lends its length: 8 characters for "rollout-", 19 for the time and 1
  // dash make 28, and what follows is the id.
  std::string id = session.stem().string().substr(std::string("rollout-YYYY-MM-DDTHH-MM-SS-").size());
  EXPECT_EQ(imported.out, "Saved " + session.string() + "\n" + "cd '" + temp.path().string() +
                              "/it'\\''s here' && codex resume " + id + "\n");

  auto backedUp = runProgram({"backup-session", session.string(), backups.string()}, environment);
  EXPECT_EQ(backedUp.status, 0) << backedUp.err;
  EXPECT_EQ(backedUp.out, "Saved " + (backups / session.filename()).string() + "\n");

  auto trashed = runProgram({"trash-session", session.string()}, environment);
  EXPECT_EQ(trashed.status, 0) << trashed.err;
  EXPECT_EQ(trashed.out, "Moved session to Trash.\n");
  EXPECT_FALSE(fs::exists(session));
  // XDG_DATA_HOME is home/data, which puts the Trash at home/data/Trash.
  EXPECT_TRUE(fs::exists(home / "data" / "Trash" / "files" / session.filename()));

  // Conversation and project are the ones that worked above, so the format name is the one thing
  // left to refuse.
  auto refused = runProgram({"import-session", "markdown", conversation.string(), project.string()}, environment);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "RavelindCollector.FleetError [3]: Choose codex, claude or openCode.\n");
}

}  // namespace
}  // namespace ravelind
