// The cloud commands as a user meets them, over the embedded record store.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::runProgram;
using testing::TempDir;

// Runs the cloud commands against a record store kept on disk and checks exit status, printed text
// and the files left behind. The fixture supplies a temporary home and the variables that point
// the program into it; each test then runs one or more commands and looks at the store path
// afterwards. Runs within one test share that home, so a later run meets the store an earlier one
// made.
const std::string kReady = "CloudKit private zone ready.\nCloudKit user record ready.\n";

struct CloudCommands : ::testing::Test {
  TempDir home;
  // The fixture's own entries are appended after extra, so extra is for names not set here, such
  // as RAVELIND_RECORD_STORE.
  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    extra.push_back("HOME=" + home.path().string());
    extra.push_back("XDG_DATA_HOME=" + (home.path() / "data").string());
    extra.push_back("RAVELIND_CLOUDKIT_ENABLED=YES");
    return extra;
  }
  // Has to follow the XDG_DATA_HOME value given in environment().
  fs::path defaultStore() const { return home.path() / "data" / "Ravelind" / "cloud" / "records.sqlite3"; }
};

TEST_F(CloudCommands, CloudCheckPreparesTheStoreInTheDataFolder) {
  auto result = runProgram({"cloud-check"}, environment());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kReady);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(testing::modeOf(defaultStore().parent_path()), 0700u);
  EXPECT_EQ(testing::modeOf(defaultStore()), 0600u);
  // Again, over the store that exists now.
  EXPECT_EQ(runProgram({"cloud-check"}, environment()).out, kReady);
}

TEST_F(CloudCommands, TheSettingNamesAnotherStoreFile) {
  // The test does not create the shared folder, so the program has to.
  fs::path other = home.path() / "shared" / "peer.sqlite3";
  auto result = runProgram({"cloud-check"}, environment({"RAVELIND_RECORD_STORE=" + other.string()}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(fs::exists(defaultStore()));
}

TEST_F(CloudCommands, AStoreFileThatIsNotADatabaseFailsWithOneLineAndStaysAsItWas) {
  fs::path notes = home.path() / "notes.txt";
  // Longer than SQLite's 100-byte file header, so the content is judged as a header and refused
  // with code 26, SQLITE_NOTADB.
  std::string text(8192, 'n');
  testing::writeFile(notes, text);
  auto result = runProgram({"cloud-check"}, environment({"RAVELIND_RECORD_STORE=" + notes.string()}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "SQLite [26]: " + notes.string() + ": file is not a database\n");
  EXPECT_EQ(readFile(notes), text);
}

TEST_F(CloudCommands, OtherCloudCommandsStopAfterThePreparation) {
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  } cases[] = {
      {{"sync"}, "RavelindCollector.FleetError [2]: Pair an iPhone before starting sync.\n"},
      {{"pair"}, "RavelindCollector.FleetError [3]: Usage: ravelind-sync pair ABC-234\n"},
      {{"Summary"},
       "RavelindCollector.FleetError [3]: Commands: summary | collect <file> | cloud-check | cloud-login | "
       "pair <code> | pairing-code | sync | run | claude-status | import-session | backup-session | trash-session\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    auto result = runProgram(c.arguments, environment());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.line);
  }
  // The test never creates this file, so its presence shows that preparation came before a
  // command's own error.
  EXPECT_TRUE(fs::exists(defaultStore()));
}

}  // namespace
}  // namespace ravelind
