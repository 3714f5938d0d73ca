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
  bytes[123'456] = 'y';
  writeFile(source, bytes);
  ::mode_t previous = ::umask(0);  // the mode must not depend on the umask
  copyToNewFile(source, temp.path() / "copy");
  ::umask(previous);
  EXPECT_EQ(readFile(temp.path() / "copy"), bytes);
  EXPECT_EQ(fs::status(temp.path() / "copy").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  fs::create_symlink(source, temp.path() / "link");
  EXPECT_EQ(errorCode([&] { copyToNewFile(temp.path() / "link", temp.path() / "via-link"); }), ELOOP);
  EXPECT_FALSE(fs::exists(temp.path() / "via-link"));
}

TEST(TransferFiles, FolderQuestions) {
  TempDir temp;
  writeFile(temp.path() / "file", "x");
  fs::create_symlink(temp.path(), temp.path() / "folder-link");
  fs::create_symlink(temp.path() / "gone", temp.path() / "dangling");

  EXPECT_TRUE(isDirectory(temp.path()));
  EXPECT_TRUE(isDirectory(temp.path() / "folder-link"));
  EXPECT_FALSE(isDirectory(temp.path() / "file"));
  EXPECT_EQ(errorCode([&] { (void)isDirectory(temp.path() / "missing"); }), ENOENT);

  EXPECT_TRUE(entryExists(temp.path() / "dangling"));
  EXPECT_FALSE(entryExists(temp.path() / "missing"));
}

}  // namespace
}  // namespace ravelind
