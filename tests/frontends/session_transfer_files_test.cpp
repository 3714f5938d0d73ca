// Which paths backup-session and trash-session accept, and what they do with them.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "frontends/session_transfer.h"
#include "frontends/session_transfer_test_support.h"
#include "model/fleet_error.h"

namespace ravelind {
namespace {

using SessionTransfer::backupSession;
using SessionTransfer::resolveSessionPath;
using SessionTransfer::trashSession;
using testing::filesBelow;
using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

// Refused paths share this one error, whatever the reason, so the tests compare the whole error
// and not just its type.
const FleetError kNotASession =
    FleetError::configuration("Choose a Codex or Claude Code JSONL file, or a DeepSeek Harness session folder.");

// GoogleTest builds a new object of this class for each test, so a test may change, link or trash
// the files without affecting the next one. SetUp puts one acceptable session under each root and
// one log outside them all.
class SessionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path members below spell out the folder names themselves, so they must agree with the
    // layout that homesIn returns.
    homes = testing::homesIn(temp.path());
    writeFile(codexLog, "{}\n");
    writeFile(homes.codexHome / "archived_sessions" / "old.jsonl", "{}\n");
    writeFile(claudeLog, "{}\n");
    writeFile(dshFolder / "session.jsonl.zstd", "zstd");
    writeFile(temp.path() / "outside" / "d.jsonl", "{}\n");
    fs::create_directories(backups);
  }

  // Passes when the path is refused with exactly kNotASession. An exception of another type is not
  // caught here and fails the calling test.
  void expectRefused(const fs::path& session) {
    try {
      (void)resolveSessionPath(session, homes);
      ADD_FAILURE() << session << " was accepted";
    } catch (const FleetError& error) {
      EXPECT_EQ(error, kNotASession) << session;
    }
  }

  // Has to stay the first member: the paths below are initialized from temp.path(), and members
  // are initialized in the order of their declaration.
  testing::TempDir temp;
  SessionTransfer::Homes homes;
  fs::path codexLog = temp.path() / "codex" / "sessions" / "2025" / "03" / "01" / "rollout-a.jsonl";
  fs::path claudeLog = temp.path() / "claude" / "projects" / "-p" / "c.jsonl";
  fs::path dshFolder = temp.path() / "home" / ".dsh" / "sessions" / "abc";
  fs::path backups = temp.path() / "backups";
};

TEST_F(SessionFiles, AcceptsLogsUnderTheThreeRootsAndDeepSeekSessionFolders) {
  writeFile(homes.codexHome / "sessions" / "direct.jsonl", "{}\n");
  // The resolved path is written out even where it equals the given one, because callers go on
  // with the result. The entry with an empty last part has a trailing slash, which must be gone
  // afterwards.
  struct Case {
    fs::path given;
    fs::path resolved;
  } cases[] = {
      {codexLog, codexLog},
      {homes.codexHome / "sessions" / "direct.jsonl", homes.codexHome / "sessions" / "direct.jsonl"},
      {homes.codexHome / "archived_sessions" / "old.jsonl", homes.codexHome / "archived_sessions" / "old.jsonl"},
      {claudeLog, claudeLog},
      {dshFolder, dshFolder},
      {dshFolder / "", dshFolder},
      // "." and ".." are taken by name and stay inside the root here.
      {homes.codexHome / "sessions" / "2025" / ".." / "." / "direct.jsonl",
       homes.codexHome / "sessions" / "direct.jsonl"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveSessionPath(c.given, homes), c.resolved) << c.given;
}

TEST_F(SessionFiles, RefusesEverythingElse) {
  fs::path sessions = homes.codexHome / "sessions";
  writeFile(sessions / "notes.txt", "x");
  // The name fits a log, so what refuses it is the check that it is a regular file.
  fs::create_directories(sessions / "folder.jsonl");
  fs::create_symlink(codexLog, sessions / "link.jsonl");                               // link to an accepted log
  // The path through this link ends at a log that is accepted by its direct path, which shows that
  // links in the middle are refused as well.
  fs::create_symlink(codexLog.parent_path(), sessions / "linked-day");                 // folder link on the way
  fs::create_symlink(temp.path() / "outside" / "d.jsonl", sessions / "escape.jsonl");  // link out of the root
  fs::create_directories(dshFolder.parent_path() / "empty");
  writeFile(temp.path() / "elsewhere.zstd", "zstd");
  // The folder is real and the link inside it has an existing target, so merely asking whether the
  // log exists would accept it.
  fs::create_directories(dshFolder.parent_path() / "linked");
  fs::create_symlink(temp.path() / "elsewhere.zstd", dshFolder.parent_path() / "linked" / "session.jsonl.zstd");

  for (const fs::path& path : {
           temp.path() / "outside" / "d.jsonl",             // same kind of name, no root
           sessions / ".." / ".." / "outside" / "d.jsonl",  // ".." out of a root
           sessions / "notes.txt",                          // not a log
           sessions / "folder.jsonl",                       // not a file
           sessions / "missing.jsonl",                      // nothing there
           sessions,                                        // a root itself
           sessions / "link.jsonl",
           sessions / "linked-day" / codexLog.filename(),
           sessions / "escape.jsonl",
           dshFolder.parent_path() / "empty",   // no session log inside
           dshFolder.parent_path() / "linked",  // its log is a link
           dshFolder / "session.jsonl.zstd",    // the log, not its folder
           homes.home / ".dsh" / "sessions",
       }) {
    expectRefused(path);
  }
}

TEST_F(SessionFiles, RootsAreComparedWithTheirLinksResolved) {
  // Codex home reached through a link: its logs are accepted by their real path only.
  fs::create_symlink(homes.codexHome, temp.path() / "codex-link");
  // The root is resolved to the real codex folder before the comparison. codexLog lies below that
  // and passes, while the path spelled through the link contains a link and is refused.
  homes.codexHome = temp.path() / "codex-link";
  EXPECT_EQ(resolveSessionPath(codexLog, homes), codexLog);
  expectRefused(homes.codexHome / "sessions" / "2025" / "03" / "01" / "rollout-a.jsonl");
}

TEST_F(SessionFiles, BackupCopiesALogOnceAndNeverOverwrites) {
  writeFile(claudeLog, "log line\n");
  fs::path backup = backupSession(claudeLog, backups, homes);
  EXPECT_EQ(backup, backups / "c.jsonl");
  EXPECT_EQ(readFile(backup), "log line\n");
  // Compares the complete mode, so a backup that its group or others could read would fail.
  EXPECT_EQ(fs::status(backup).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // The log now differs from the backup, so that an overwrite would show in the content check
  // below.
  writeFile(claudeLog, "changed\n");
  try {
    (void)backupSession(claudeLog, backups, homes);
    ADD_FAILURE() << "second backup written";
  } catch (const FleetError& error) {
    EXPECT_EQ(error, FleetError::configuration("A backup with this name already exists."));
  }
  EXPECT_EQ(readFile(backup), "log line\n");
  // Lists the whole folder, so a leftover from the refused second attempt would appear beside
  // c.jsonl.
  EXPECT_EQ(filesBelow(backups), std::vector<std::string>{"c.jsonl"});  // no temporary file
}

TEST_F(SessionFiles, BackupZipsADeepSeekFolderWithTheFolderAsTopEntry) {
  writeFile(dshFolder / "meta" / "notes.txt", "n");
  fs::path backup = backupSession(dshFolder, backups, homes);
  EXPECT_EQ(backup, backups / "abc.zip");
  EXPECT_EQ(fs::status(backup).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A map sorts by name, which leaves the order of entries inside the archive open.
  std::map<std::string, std::string> entries;
  archive* reader = archive_read_new();
  // Zip is the one format switched on, so a backup in another archive format would not open,
  // whatever its file name.
  archive_read_support_format_zip(reader);
  ASSERT_EQ(archive_read_open_filename(reader, backup.c_str(), 10240), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    // The buffer gets the size recorded for the entry. Folders have size 0 and skip the read.
    std::string data(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
    if (!data.empty()) {
      EXPECT_EQ(archive_read_data(reader, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
    }
    // Folder entries are stored too, with a slash at the end of their names, so even an empty
    // folder would have an entry of its own.
    entries[archive_entry_pathname(entry)] = data;
  }
  archive_read_free(reader);
  EXPECT_EQ(entries,
            (std::map<std::string, std::string>{
                {"abc/", ""}, {"abc/meta/", ""}, {"abc/meta/notes.txt", "n"}, {"abc/session.jsonl.zstd", "zstd"}}));

  try {
    (void)backupSession(dshFolder, backups, homes);
    ADD_FAILURE() << "second backup written";
  } catch (const FleetError& error) {
    EXPECT_EQ(error, FleetError::configuration("A backup with this name already exists."));
  }
  EXPECT_EQ(filesBelow(backups), std::vector<std::string>{"abc.zip"});
}

// The two bad destinations fail differently: a file in place of the folder gives a configuration
// error, a missing folder the system's ENOENT.
TEST_F(SessionFiles, BackupRefusals) {
  writeFile(temp.path() / "a-file", "x");
  try {
    (void)backupSession(codexLog, temp.path() / "a-file", homes);
    ADD_FAILURE();
  } catch (const FleetError& error) {
    EXPECT_EQ(error, FleetError::configuration("Choose an existing backup folder."));
  }
  try {
    (void)backupSession(codexLog, temp.path() / "no-such-folder", homes);
    ADD_FAILURE();
  } catch (const Error& error) {
    // FleetError can also be caught as Error, so the domain is what tells a system failure apart
    // here.
    EXPECT_EQ(error.domain(), "system");
    EXPECT_EQ(error.code(), ENOENT);
  }
  try {
    (void)backupSession(temp.path() / "outside" / "d.jsonl", backups, homes);
    ADD_FAILURE();
  } catch (const FleetError& error) {
    EXPECT_EQ(error, kNotASession);
  }
  // Matters most for the last attempt, whose destination was valid: the session has to be checked
  // before anything is written.
  EXPECT_EQ(filesBelow(backups), std::vector<std::string>{});
}

TEST_F(SessionFiles, TrashMovesAnAcceptedSessionToTheTrash) {
  const fs::path& trash = testing::fakeTrash();
  trashSession(codexLog, homes);
  // A DeepSeek session is moved as a whole folder, so its log is found below files/abc and the
  // info file is named after the folder.
  trashSession(dshFolder, homes);
  EXPECT_FALSE(fs::exists(codexLog));
  EXPECT_FALSE(fs::exists(dshFolder));
  EXPECT_EQ(readFile(trash / "files" / "rollout-a.jsonl"), "{}\n");
  EXPECT_EQ(readFile(trash / "files" / "abc" / "session.jsonl.zstd"), "zstd");
  // Checks just the beginning, because the deletion date that follows in a trashinfo file differs
  // from run to run.
  EXPECT_TRUE(readFile(trash / "info" / "rollout-a.jsonl.trashinfo")
                  .starts_with("[Trash Info]\nPath=" + codexLog.string() + "\n"));
  EXPECT_TRUE(
      readFile(trash / "info" / "abc.trashinfo").starts_with("[Trash Info]\nPath=" + dshFolder.string() + "\n"));

  fs::path outside = temp.path() / "outside" / "d.jsonl";
  EXPECT_THROW(trashSession(outside, homes), FleetError);
  // A refusal must come before the move, so the file has to be where it was.
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
}  // namespace ravelind
