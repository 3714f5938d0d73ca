// Reading files the program did not write: nothing in a file's place can make a reader wait or
// read without end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/error.h"
#include "platform/file_lock.h"
#include "platform/read_only_file.h"
#include "support/in_child.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

int errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& failure) {
    return static_cast<int>(failure.code());
  }
  return 0;
}

TEST(ReadOnlyFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");
  EXPECT_EQ(errorOf([&] { ReadOnlyFile file(fifo); }), EINVAL);  // no writer: a blocking open would hang
  EXPECT_EQ(errorOf([&] { ReadOnlyFile file(dir.path() / "folder"); }), EINVAL);
  EXPECT_EQ(errorOf([&] { ReadOnlyFile file("/dev/zero"); }), EINVAL);
}

TEST(ReadOnlyFile, ALinkIsFollowedOnlyWhenAskedTo) {
  TempDir dir;
  writeFile(dir.path() / "real", "abc");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_EQ(ReadOnlyFile(dir.path() / "link").size(), 3u);
  EXPECT_EQ(errorOf([&] { ReadOnlyFile file(dir.path() / "link", ReadOnlyFile::Links::refuse); }), ELOOP);
}

TEST(ReadSideFile, ReadsAtMostItsLimit) {
  TempDir dir;
  EXPECT_FALSE(readSideFile(dir.path() / "missing", 10));
  writeFile(dir.path() / "ten", "0123456789");
  EXPECT_EQ(readSideFile(dir.path() / "ten", 10), "0123456789");
  EXPECT_EQ(errorOf([&] { (void)readSideFile(dir.path() / "ten", 9); }), EFBIG);
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  EXPECT_EQ(errorOf([&] { (void)readSideFile(dir.path() / "zero", 10); }), ELOOP);
  EXPECT_EQ(errorOf([&] { (void)readSideFile(dir.path() / "zero", 10, ReadOnlyFile::Links::follow); }), EINVAL);
}

// The lock keeps a second process out until the first lets go. (Both are children: a child would
// inherit the parent's locked descriptor and with it the lock.)
TEST(FileLock, SecondProcessWaitsForTheFirst) {
  TempDir dir;
  fs::path lockFile = dir.path() / "x.lock";
  fs::path order = dir.path() / "order";
  fs::path locked = dir.path() / "first-has-it";
  pid_t first = testing::startChild([&] {
    FileLock mine(lockFile);
    std::ofstream(locked) << "";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(order, std::ios::app) << "first\n";
    return 0;
  });
  while (!fs::exists(locked)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pid_t second = testing::startChild([&] {
    FileLock mine(lockFile);
    std::ofstream(order, std::ios::app) << "second\n";
    return 0;
  });
  EXPECT_EQ(testing::waitForChild(first), 0);
  EXPECT_EQ(testing::waitForChild(second), 0);
  EXPECT_EQ(testing::readFile(order), "first\nsecond\n");
  EXPECT_EQ(testing::modeOf(lockFile), 0600u);
}

}  // namespace
}  // namespace ravelind
