/*
 * Exercises the atomic file writer against real files in a fresh temporary folder. New bytes must
 * show at the target only once a commit has succeeded; an abandoned or failing write must leave
 * the old bytes. Most tests seed a target, write through AtomicFile or writeFileAtomically, then
 * compare the target's content, its mode and the number of entries in its folder, which gives away
 * a leftover temporary file. The fault test arms a failure before the write and clears it before
 * the next case.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/file_faults.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Counts direct entries only, without descending into folders. Names starting with a dot are
// counted too, so a hidden temporary file beside the target raises the result from 1 to 2.
std::size_t entriesIn(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(AtomicFile, CommitReplacesTheTargetWithOwnerOnlyPermissions) {
  TempDir dir;
  fs::path target = dir.path() / "data.json";
  // These 26 bytes give way to 11, so a tail of the old content left in place would show in the
  // comparison.
  writeFile(target, "old content that is longer");
  // Starting from 0777 proves that the 0600 expected below is not inherited from the replaced
  // file.
  fs::permissions(target, fs::perms::all);
  {
    AtomicFile file(target);
    file.write("new ");
    file.write("content");
    EXPECT_EQ(readFile(target), "old content that is longer");  // untouched until commit
    file.commit();
  }
  EXPECT_EQ(readFile(target), "new content");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(entriesIn(dir.path()), 1u);  // no temporary file left behind
}

TEST(AtomicFile, AbandonedWriterLeavesTargetAndRemovesTemporary) {
  TempDir dir;
  fs::path target = dir.path() / "data.json";
  writeFile(target, "old");
  try {
    AtomicFile file(target);
    file.write("half of the new");
    // Unwinding destroys the writer without a commit, so its destructor alone has to remove the
    // temporary file.
    throw std::runtime_error("interrupted");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(readFile(target), "old");
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

// Large files go on to the disk while they are written; the target still changes only at the
// commit, and an abandoned writer still leaves nothing behind.
TEST(AtomicFile, LargeFileIsReplacedOnlyAtCommit) {
  TempDir dir;
  fs::path target = dir.path() / "history.json";
  writeFile(target, "old");
  std::string piece(1 << 20, 'x');
  std::string expected;
  // The first pass (abandon = 1) drops the writer and the second (abandon = 0) commits, so the
  // "old" seen in the second pass also shows that the first left the target alone.
  for (int abandon = 1; abandon >= 0; --abandon) {
    AtomicFile file(target);
    expected.clear();
    for (int k = 0; k < 10; ++k) {
      // Each 1 MiB piece starts with its own letter, 'a' to 'j', so a lost, repeated or swapped
      // piece changes the 10 MiB result.
      piece[0] = static_cast<char>('a' + k);
      file.write(piece);
      expected += piece;
    }
    EXPECT_EQ(readFile(target), "old");
    if (!abandon) file.commit();
  }
  EXPECT_EQ(readFile(target), expected);
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(AtomicFile, WriteCreatesOnlyMissingFoldersOwnerOnly) {
  TempDir dir;
  // 0750 differs from the 0700 given to new folders, so a changed mode on the existing folder
  // would be noticed.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::path target = dir.path() / "a" / "b" / "file";
  writeFileAtomically(target, "x");
  EXPECT_EQ(readFile(target), "x");
  EXPECT_EQ(modeOf(dir.path()), 0750u);  // existing folder kept as it was
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(dir.path() / "a" / "b"), 0700u);
  EXPECT_EQ(modeOf(target), 0600u);
}

TEST(AtomicFile, FolderBlockedByAFileFails) {
  TempDir dir;
  writeFile(dir.path() / "a", "not a folder");
  try {
    writeFileAtomically(dir.path() / "a" / "b" / "file", "x");
    FAIL() << "expected a failure";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), ENOTDIR);
    EXPECT_NE(error.description().find("a"), std::string::npos);
  }
  // The class itself does not create missing parent folders; that is done by writeFileAtomically,
  // as the test above shows.
  EXPECT_THROW(AtomicFile(dir.path() / "missing" / "file"), Error);
}

}  // namespace
}  // namespace ravelind

namespace ravelind {
namespace {

// Failures root cannot provoke with permissions, injected: each fails the write, keeps the
// target as it was and leaves no temporary file.
TEST(AtomicFileFaults, EveryFailingStepKeepsTheTarget) {
  struct Case {
    FileOperation operation;
    int error;
  } cases[] = {{FileOperation::create, ENOSPC},
               {FileOperation::write, ENOSPC},
               {FileOperation::write, EIO},
               {FileOperation::flush, EIO},
               {FileOperation::rename, EXDEV}};
  for (const Case& c : cases) {
    TempDir dir;
    fs::path target = dir.path() / "data.json";
    writeFile(target, "old");
    // Armed only after the target is seeded, so the fault meets the replacement and not the
    // preparation.
    injectFileFault({c.operation, c.error});
    try {
      writeFileAtomically(target, "new");
      ADD_FAILURE() << "no failure";
    } catch (const Error& failure) {
      EXPECT_EQ(failure.code(), c.error);
    }
    // Without this, a fault that is still armed could carry over into the next case.
    clearFileFaults();
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(entriesIn(dir.path()), 1u);
  }
}

TEST(AtomicFile, CommitReportsTheStampOfTheFileItWrote) {
  TempDir dir;
  fs::path target = dir.path() / "data.json";
  AtomicFile file(target);
  file.write("12345");
  file.commit();
  // The second stamp is taken from the path after the commit, so the reported one has to describe
  // the file now at the target. The five bytes written give size 5.
  EXPECT_EQ(file.committedStamp(), fileStamp(target));
  EXPECT_EQ(file.committedStamp().size, 5);
}

TEST(AtomicFile, LeftoversOfKilledWritersAreRemovedAndNothingElse) {
  TempDir dir;
  fs::path target = dir.path() / "history.json";
  writeFile(target, "kept");
  for (const char* name : {".history.json.tmp-a1B2c3", ".history.json.tmp-ZZZZZZ", ".history.json.tmp-long-name",
                           ".other.json.tmp-a1B2c3", "history.json.lock"}) {
    writeFile(dir.path() / name, "x");
  }
  AtomicFile::removeLeftovers(target);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.insert(entry.path().filename().string());
  // Just the two names made of ".history.json.tmp-" and six characters are gone. "long-name" has
  // nine characters, ".other.json" belongs to another target, and the lock file has no temporary
  // suffix, so these stay along with the target.
  EXPECT_EQ(left, (std::set<std::string>{"history.json", ".history.json.tmp-long-name", ".other.json.tmp-a1B2c3",
                                         "history.json.lock"}));
}

}  // namespace
}  // namespace ravelind
