// The no-replace move and copy, and the folder questions asked before them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/error.h"
#include "platform/transfer_files.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// Returns the code of the Error that the action throws, or 0 when it returns normally, so one
// comparison with an errno value checks both that the call failed and how. Any other exception
// type passes through and fails the test.
int errorCode(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), "system");
    return static_cast<int>(error.code());
  }
  return 0;
}

TEST(TransferFiles, MoveAndCopyNeverReplaceAnExistingName) {
  TempDir temp;
  fs::path from = temp.path() / "from";
  fs::path taken = temp.path() / "taken";
  writeFile(from, "new");
  writeFile(taken, "old");

  // The refused move must leave its source in place: the reads below check both files, and the
  // successful move further down still needs "from".
  EXPECT_EQ(errorCode([&] { moveWithoutReplacing(from, taken); }), EEXIST);
  EXPECT_EQ(errorCode([&] { copyToNewFile(from, taken); }), EEXIST);
  EXPECT_EQ(readFile(taken), "old");
  EXPECT_EQ(readFile(from), "new");

  moveWithoutReplacing(from, temp.path() / "moved");
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(readFile(temp.path() / "moved"), "new");
}

TEST(TransferFiles, CopyIsExactlyOwnerOnlyAndRefusesLinks) {
  TempDir temp;
  fs::path source = temp.path() / "source";
  std::string bytes(200'000, 'x');
  // One odd byte deep inside otherwise uniform content: a block copied to the wrong offset would
  // go unnoticed if all 200,000 bytes were the same.
  bytes[123'456] = 'y';
  writeFile(source, bytes);
  ::mode_t previous = ::umask(0);  // the mode must not depend on the umask
  copyToNewFile(source, temp.path() / "copy");
  ::umask(previous);
  EXPECT_EQ(readFile(temp.path() / "copy"), bytes);
  EXPECT_EQ(fs::status(temp.path() / "copy").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // The link leads to a readable regular file, so ELOOP can only come from refusing the link
  // itself.
  fs::create_symlink(source, temp.path() / "link");
  EXPECT_EQ(errorCode([&] { copyToNewFile(temp.path() / "link", temp.path() / "via-link"); }), ELOOP);
  EXPECT_FALSE(fs::exists(temp.path() / "via-link"));
}

TEST(TransferFiles, FolderQuestions) {
  TempDir temp;
  writeFile(temp.path() / "file", "x");
  fs::create_symlink(temp.path(), temp.path() / "folder-link");
  // The target is never created. entryExists has to answer for the entry itself, where a check
  // that follows links would report nothing there.
  fs::create_symlink(temp.path() / "gone", temp.path() / "dangling");

  EXPECT_TRUE(isDirectory(temp.path()));
  EXPECT_TRUE(isDirectory(temp.path() / "folder-link"));
  EXPECT_FALSE(isDirectory(temp.path() / "file"));
  // A missing path is an error here, not a "no", unlike entryExists below.
  EXPECT_EQ(errorCode([&] { (void)isDirectory(temp.path() / "missing"); }), ENOENT);

  EXPECT_TRUE(entryExists(temp.path() / "dangling"));
  EXPECT_FALSE(entryExists(temp.path() / "missing"));
}

TEST(TransferFiles, SubfoldersAreCreatedOwnerOnlyAndNeverFollowedThroughALink) {
  TempDir temp;
  fs::create_directories(temp.path() / "elsewhere");
  fs::create_directory_symlink(temp.path() / "elsewhere", temp.path() / "linked");
  writeFile(temp.path() / "a-file", "x");
  FileDescriptor base = openFolder(temp.path());

  ::mode_t previous = ::umask(0022);
  // Under umask 0022 a folder requested with mode 0777 would come out as 0755, so the 0700
  // expected below shows that the mode was asked for explicitly.
  auto created = openSubfolder(base, temp.path(), "new");
  ::umask(previous);
  ASSERT_TRUE(created);
  EXPECT_EQ(testing::modeOf(temp.path() / "new"), 0700u);
  EXPECT_TRUE(openSubfolder(base, temp.path(), "new"));  // an existing folder is opened as it is
  // A link gives an empty result, while a plain file throws ENOTDIR: callers have two kinds of
  // refusal to handle.
  EXPECT_FALSE(openSubfolder(base, temp.path(), "linked"));
  EXPECT_EQ(errorCode([&] { (void)openSubfolder(base, temp.path(), "a-file"); }), ENOTDIR);

  // A new file is written through the folder's descriptor, never replacing a name.
  writeNewFile(*created, temp.path() / "new", ".tmp-1", "session.jsonl", "first");
  EXPECT_EQ(errorCode([&] { writeNewFile(*created, temp.path() / "new", ".tmp-2", "session.jsonl", "second"); }),
            EEXIST);
  EXPECT_EQ(readFile(temp.path() / "new" / "session.jsonl"), "first");
  EXPECT_EQ(testing::modeOf(temp.path() / "new" / "session.jsonl"), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path() / "new"), fs::directory_iterator()), 1);  // no .tmp-2
  EXPECT_TRUE(fs::is_empty(temp.path() / "elsewhere"));
}

}  // namespace
}  // namespace ravelind
