// The freedesktop.org Trash through GIO, inside a fake home: never the user's real Trash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "platform/error.h"
#include "platform/trash.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// GIO reads HOME and XDG_DATA_HOME once per process, at its first use: every test here shares
// one fake home, set before that first use and removed when the program ends.
const fs::path& fakeTrash() {
  static TempDir home;
  static const fs::path trash = [] {
    fs::path data = home.path() / "data";
    fs::create_directories(data);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    return data / "Trash";
  }();
  return trash;
}

TEST(Trash, MovesFileAndFolderIntoFilesWithATrashInfoEach) {
  const fs::path& trash = fakeTrash();
  TempDir temp;
  fs::path file = temp.path() / "my session.jsonl";
  writeFile(file, "log");
  fs::path folder = temp.path() / "abc";
  writeFile(folder / "session.jsonl.zstd", "z");

  moveToTrash(file);
  moveToTrash(folder);

  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(readFile(trash / "files" / "my session.jsonl"), "log");
  EXPECT_EQ(readFile(trash / "files" / "abc" / "session.jsonl.zstd"), "z");
  // The info file lets a file manager restore the item: its original path, URI-escaped, and when.
  std::regex info("\\[Trash Info\\]\nPath=(.*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
  std::smatch match;
  std::string fileInfo = readFile(trash / "info" / "my session.jsonl.trashinfo");
  ASSERT_TRUE(std::regex_match(fileInfo, match, info)) << fileInfo;
  EXPECT_EQ(match[1].str(), (temp.path() / "my%20session.jsonl").string());
  std::string folderInfo = readFile(trash / "info" / "abc.trashinfo");
  ASSERT_TRUE(std::regex_match(folderInfo, match, info)) << folderInfo;
  EXPECT_EQ(match[1].str(), folder.string());
}

TEST(Trash, MissingItemIsAnErrorOfTheTrashService) {
  fakeTrash();
  TempDir temp;
  try {
    moveToTrash(temp.path() / "missing.jsonl");
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), "g-io-error-quark");
    EXPECT_NE(error.description(), "");
  }
}

}  // namespace
}  // namespace ravelind
