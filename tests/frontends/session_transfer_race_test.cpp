// Backup and trash while another process of the user swaps a folder on the session's path for a
// link to a folder outside the agent roots, again and again: whatever the timing, nothing outside
// the roots may be copied or moved to the Trash.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "frontends/session_transfer.h"
#include "frontends/session_transfer_test_support.h"
#include "platform/error.h"

namespace ravelind {
namespace {

using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

constexpr int kRounds = 300;
// Only the outside copies hold this, in their content and as a file name in the session folders.
const std::string kOutsideMark = "escaped-from-outside";

class SessionRace : public ::testing::Test {
 protected:
  void SetUp() override {
    trash = testing::fakeTrash();
    homes = testing::homesIn(temp.path());
    fs::create_directories(backups);
  }

  void TearDown() override {
    if (realFd >= 0) ::close(realFd);
  }

  // `root`/day is a real folder holding `item` (a log file, or a session folder when `folder`),
  // and `root`/day-link a link to an outside folder holding an item of the same name. Returns
  // the session's path through "day".
  fs::path prepare(const fs::path& root, const std::string& item, bool folder) {
    itemName = item;
    itemIsFolder = folder;
    fs::path day = root / "day";
    fs::create_directories(day);
    realFd = ::open(day.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(realFd, 0);
    putInsideItem();
    outsideItem = temp.path() / "outside" / item;
    if (folder) {
      writeFile(outsideItem / "session.jsonl.zstd", kOutsideMark);
      writeFile(outsideItem / kOutsideMark, kOutsideMark);
    } else {
      writeFile(outsideItem, kOutsideMark);
    }
    fs::create_directory_symlink(temp.path() / "outside", root / "day-link");
    swapped = day;
    swappedWith = root / "day-link";
    return day / item;
  }

  // The item in the real folder, wherever its name points at the moment.
  void putInsideItem() {
    fs::path real = fs::path("/proc/self/fd") / std::to_string(realFd) / itemName;
    if (fs::exists(fs::symlink_status(real))) return;
    writeFile(itemIsFolder ? real / "session.jsonl.zstd" : real, "inside\n");
  }

  bool outsideItemIntact() const {
    return readFile(itemIsFolder ? outsideItem / "session.jsonl.zstd" : outsideItem) == kOutsideMark;
  }

  // Runs `action` kRounds times while a thread keeps exchanging "day" and "day-link" (a real
  // folder and a link). Returns the number of rounds in which `escaped` said something outside
  // was touched; counts the rounds that succeeded in `succeeded`.
  int raceRounds(const std::function<void()>& action, const std::function<bool()>& escaped, int& succeeded) {
    int escapes = 0;
    succeeded = 0;
    std::jthread swapper([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        ::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, swappedWith.c_str(), RENAME_EXCHANGE);
        // Swapping flat out, the checks would almost never see a real folder; with a pause
        // they pass about half the time and the swap then often lands between check and act
        // (the path-based version copied or trashed from outside in 1-20% of the rounds).
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    for (int round = 0; round < kRounds; ++round) {
      try {
        action();
        ++succeeded;
      } catch (const Error&) {
        // Refused (a link on the way) or failed: either way nothing outside may have been touched.
      }
      if (escaped()) ++escapes;
      putInsideItem();
    }
    return escapes;
  }

  testing::TempDir temp;
  SessionTransfer::Homes homes;
  fs::path trash;
  fs::path backups = temp.path() / "backups";
  fs::path swapped, swappedWith, outsideItem;
  std::string itemName;
  bool itemIsFolder = false;
  int realFd = -1;
};

TEST_F(SessionRace, BackupNeverCopiesALogFromOutsideTheRoots) {
  fs::path session = prepare(homes.codexHome / "sessions", "rollout-a.jsonl", false);
  int succeeded = 0;
  int escapes = raceRounds([&] { (void)SessionTransfer::backupSession(session, backups, homes); },
                           [&] {
                             bool escaped = readFile(backups / "rollout-a.jsonl") == kOutsideMark;
                             fs::remove(backups / "rollout-a.jsonl");
                             return escaped;
                           },
                           succeeded);
  EXPECT_EQ(escapes, 0) << "of " << kRounds << " rounds, " << succeeded << " backed up";
  EXPECT_TRUE(outsideItemIntact());
}

TEST_F(SessionRace, BackupNeverArchivesAFolderFromOutsideTheRoots) {
  fs::path session = prepare(homes.home / ".dsh" / "sessions", "abc", true);
  int succeeded = 0;
  int escapes = raceRounds([&] { (void)SessionTransfer::backupSession(session, backups, homes); },
                           [&] {
                             // ZIP keeps entry names uncompressed.
                             bool escaped = readFile(backups / "abc.zip").find(kOutsideMark) != std::string::npos;
                             fs::remove(backups / "abc.zip");
                             return escaped;
                           },
                           succeeded);
  EXPECT_EQ(escapes, 0) << "of " << kRounds << " rounds, " << succeeded << " archived";
  EXPECT_TRUE(outsideItemIntact());
}

TEST_F(SessionRace, TrashNeverMovesAnythingFromOutsideTheRoots) {
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "session folder" : "log");
    if (realFd >= 0) ::close(realFd);
    fs::path root = folder ? homes.home / ".dsh" / "sessions" : homes.claudeHome / "projects";
    fs::path session = prepare(root, folder ? "abc" : "c.jsonl", folder);
    int succeeded = 0;
    int escapes = raceRounds([&] { SessionTransfer::trashSession(session, homes); },
                             [&] {
                               if (outsideItemIntact()) return false;
                               // Put it back for the next round.
                               writeFile(itemIsFolder ? outsideItem / "session.jsonl.zstd" : outsideItem, kOutsideMark);
                               return true;
                             },
                             succeeded);
    EXPECT_EQ(escapes, 0) << "of " << kRounds << " rounds, " << succeeded << " trashed";
  }
  // Nothing in the Trash came from outside.
  int fromOutside = 0;
  if (fs::exists(trash / "files")) {
    for (const auto& entry : fs::recursive_directory_iterator(trash / "files")) {
      if (entry.path().filename() == kOutsideMark ||
          (entry.is_regular_file() && readFile(entry.path()) == kOutsideMark)) {
        ++fromOutside;
      }
    }
  }
  EXPECT_EQ(fromOutside, 0) << "files in the Trash that came from outside";
}

}  // namespace
}  // namespace ravelind
