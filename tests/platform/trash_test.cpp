// The freedesktop.org Trash, inside a fake home: never the user's real Trash.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>

#include "platform/error.h"
#include "platform/transfer_files.h"
#include "platform/trash.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

struct TrashInfo {
  std::string path;  // as recorded, still encoded
  std::string deletionDate;
};

std::optional<TrashInfo> readTrashInfo(const fs::path& file) {
  static const std::regex format(
      "\\[Trash Info\\]\nPath=(.*)\nDeletionDate=(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)\n");
  std::string text = readFile(file);
  std::smatch match;
  if (!std::regex_match(text, match, format)) return std::nullopt;
  return TrashInfo{match[1].str(), match[2].str()};
}

void trash(const fs::path& item) { moveToTrash(openFolder(item.parent_path()), item.filename().string(), item); }

// Each test gets a fake home of its own; the Trash's location is read at every call.
class Trash : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
      const char* value = std::getenv(name);
      saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  TempDir home;
  TempDir temp;
  fs::path trashFolder = home.path() / "data" / "Trash";
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(Trash, MovesFileAndFolderIntoFilesWithATrashInfoEach) {
  fs::path file = temp.path() / "my session.jsonl";
  writeFile(file, "log");
  fs::path folder = temp.path() / "abc";
  writeFile(folder / "session.jsonl.zstd", "z");

  trash(file);
  trash(folder);

  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(readFile(trashFolder / "files" / "my session.jsonl"), "log");
  EXPECT_EQ(readFile(trashFolder / "files" / "abc" / "session.jsonl.zstd"), "z");
  // The info file lets a file manager restore the item: its original path, URI-escaped, and when.
  auto fileInfo = readTrashInfo(trashFolder / "info" / "my session.jsonl.trashinfo");
  ASSERT_TRUE(fileInfo) << readFile(trashFolder / "info" / "my session.jsonl.trashinfo");
  EXPECT_EQ(fileInfo->path, (temp.path() / "my%20session.jsonl").string());
  auto folderInfo = readTrashInfo(trashFolder / "info" / "abc.trashinfo");
  ASSERT_TRUE(folderInfo);
  EXPECT_EQ(folderInfo->path, folder.string());
  for (const char* name : {"", "files", "info"}) {
    EXPECT_EQ(testing::modeOf(trashFolder / name), 0700u) << name;
  }
}

TEST_F(Trash, InfoRestoresTheExactNameAndTheDateIsLocalTime) {
  fs::path file = temp.path() / "50% café #1?.jsonl";
  writeFile(file, "x");
  ::setenv("TZ", "Asia/Kathmandu", 1);  // UTC+05:45: a local time no UTC clock reading matches
  ::tzset();
  std::time_t before = std::time(nullptr);
  trash(file);
  std::time_t after = std::time(nullptr);
  ::unsetenv("TZ");
  ::tzset();

  auto info = readTrashInfo(trashFolder / "info" / (file.filename().string() + ".trashinfo"));
  ASSERT_TRUE(info);
  // Escaped as in a URI: no space, "#", "?" or byte beyond ASCII is left as it is.
  std::string name = info->path.substr(info->path.rfind('/') + 1);
  EXPECT_EQ(name.find_first_of(" #?"), std::string::npos) << name;
  EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      << name;
  EXPECT_EQ(testing::percentDecodedApart(info->path), file.string());
  // The date names one of the seconds the call took, read as Kathmandu time.
  std::vector<std::string> possible;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm shifted{};
    std::time_t local = t + (5 * 60 + 45) * 60;
    ::gmtime_r(&local, &shifted);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &shifted);
    possible.emplace_back(text);
  }
  EXPECT_NE(std::find(possible.begin(), possible.end(), info->deletionDate), possible.end()) << info->deletionDate;
}

TEST_F(Trash, ANameTakenInTheTrashGetsTheNextNumber) {
  for (int i = 1; i <= 3; ++i) {
    fs::path file = temp.path() / std::to_string(i) / "c.jsonl";
    writeFile(file, "copy " + std::to_string(i));
    trash(file);
  }
  // A leftover without its info takes a name too: the next item skips it.
  writeFile(trashFolder / "files" / "c.jsonl.4", "leftover");
  fs::path fifth = temp.path() / "5" / "c.jsonl";
  writeFile(fifth, "copy 5");
  trash(fifth);

  struct Expected {
    std::string stored;
    std::string content;
    fs::path original;
  } expected[] = {{"c.jsonl", "copy 1", temp.path() / "1" / "c.jsonl"},
                  {"c.jsonl.2", "copy 2", temp.path() / "2" / "c.jsonl"},
                  {"c.jsonl.3", "copy 3", temp.path() / "3" / "c.jsonl"},
                  {"c.jsonl.5", "copy 5", fifth}};
  for (const auto& e : expected) {
    EXPECT_EQ(readFile(trashFolder / "files" / e.stored), e.content) << e.stored;
    auto info = readTrashInfo(trashFolder / "info" / (e.stored + ".trashinfo"));
    ASSERT_TRUE(info) << e.stored;
    EXPECT_EQ(testing::percentDecodedApart(info->path), e.original.string());
  }
  EXPECT_EQ(readFile(trashFolder / "files" / "c.jsonl.4"), "leftover");
  EXPECT_FALSE(fs::exists(trashFolder / "info" / "c.jsonl.4.trashinfo"));
}

TEST_F(Trash, FailuresLeaveTheTrashAsItWas) {
  try {
    trash(temp.path() / "missing.jsonl");
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), "system");
    EXPECT_EQ(error.code(), ENOENT);
  }

  // Someone put a link where the Trash keeps its records: it is not written through.
  fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(trashFolder);
  fs::create_directory_symlink(elsewhere, trashFolder / "info");
  fs::path file = temp.path() / "c.jsonl";
  writeFile(file, "x");
  EXPECT_THROW(trash(file), Error);
  EXPECT_EQ(readFile(file), "x");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::exists(trashFolder / "files" / "c.jsonl"));
}

TEST_F(Trash, ItemOnAnotherFileSystemGoesToThatFileSystemsTrash) {
  // /dev/shm is a separate memory file system on most Linux systems; the fake home is not on it.
  fs::path shm = "/dev/shm";
  struct stat shmInfo {
  }, homeInfo{};
  if (::stat(shm.c_str(), &shmInfo) != 0 || ::stat(home.path().c_str(), &homeInfo) != 0 ||
      shmInfo.st_dev == homeInfo.st_dev || ::access(shm.c_str(), W_OK) != 0) {
    GTEST_SKIP() << "no writable file system apart from the temporary folder's";
  }
  fs::path trashOfShm = shm / (".Trash-" + std::to_string(::getuid()));
  fs::path folder = shm / ("ravelind-test-" + std::to_string(::getpid()));
  fs::path file = folder / "c d.jsonl";
  writeFile(file, "on shm");
  std::string stored;
  struct CleanUp {
    fs::path folder, trash;
    std::string& stored;
    bool trashExisted;
    ~CleanUp() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      if (!trashExisted) {
        fs::remove_all(trash, ignored);
      } else if (!stored.empty()) {
        fs::remove(trash / "files" / stored, ignored);
        fs::remove(trash / "info" / (stored + ".trashinfo"), ignored);
      }
    }
  } cleanUp{folder, trashOfShm, stored, fs::exists(fs::symlink_status(trashOfShm))};

  trash(file);

  // The first free name is ours; another user's left-overs may hold the plain one.
  for (const auto& entry : fs::directory_iterator(trashOfShm / "files")) {
    if (entry.path().filename().string().starts_with("c d.jsonl") && readFile(entry.path()) == "on shm") {
      stored = entry.path().filename().string();
    }
  }
  ASSERT_FALSE(stored.empty());
  auto info = readTrashInfo(trashOfShm / "info" / (stored + ".trashinfo"));
  ASSERT_TRUE(info);
  // Relative to where the file system is mounted, so it stays right wherever it is mounted.
  EXPECT_EQ(info->path, folder.filename().string() + "/c%20d.jsonl");
  EXPECT_FALSE(fs::exists(home.path() / "data" / "Trash" / "files"));
  if (!cleanUp.trashExisted) {
    EXPECT_EQ(testing::modeOf(trashOfShm), 0700u);
  }
}

}  // namespace
}  // namespace ravelind
