// Nothing stored in the usage history is lost to damage, faults or a reader that cannot read it:
// a damaged file keeps every record that still decodes and is saved beside it first; a file that
// cannot be read, or a write that fails anywhere, leaves the file as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

#include "collect/harness_home_test.h"
#include "collect/local_harness_collector.h"
#include "collect/usage_history.h"
#include "collect/usage_history_cache.h"
#include "json/codec.h"
#include "json/date.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/file_faults.h"
#include "support/in_child.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const Date kNow = Date(std::chrono::seconds(1740821405));  // 2025-03-01T09:30:05Z

UsageSample sample(std::string id, std::string session) {
  UsageSample s;
  s.id = std::move(id);
  s.sessionID = std::move(session);
  s.timestamp = kNow - std::chrono::hours(1);
  s.tokensIn = 10;
  s.tokensOut = 1;
  return s;
}

std::vector<std::string> ids(const std::vector<UsageSample>& samples) {
  std::vector<std::string> result;
  for (const auto& s : samples) result.push_back(s.id);
  return result;
}

std::vector<fs::path> entriesStartingWith(const fs::path& folder, const std::string& start) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(start)) found.push_back(entry.path());
  }
  return found;
}

class UsageHistoryDamageTest : public ::testing::Test {
 protected:
  void TearDown() override { clearFileFaults(); }

  TempDir dir;
  fs::path folder = dir.path() / "Ravelind";
  UsageHistory history = UsageHistory::inDataDirectory(folder);
  // Two good records around the place where each case puts its damage.
  std::string first = encodeJson(sample("a", "A"));
  std::string last = encodeJson(sample("c", "C"));
};

TEST_F(UsageHistoryDamageTest, KeepsEveryRecordThatDecodesAndSavesTheFileFirst) {
  std::string bad = encodeJson(sample("b", "B"));
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string record = bad;
    record.replace(record.find(from), from.size(), to);
    return record;
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> kept;  // besides the batch's "new"
    std::size_t lost;
  } cases[] = {
      {"unknown harness",
       "[" + first + "," + replaced("\"sessionID\"", "\"harness\":\"futureAgent\",\"sessionID\"") + "," + last + "]",
       {"a", "c"},
       1},
      {"fractional seconds", "[" + first + "," + replaced(":05Z", ":05.250Z") + "," + last + "]", {"a", "c"}, 1},
      {"offset date", "[" + first + "," + replaced(":05Z", ":05+02:00") + "," + last + "]", {"a", "c"}, 1},
      {"byte-order mark", "\xEF\xBB\xBF[" + first + "," + last + "]", {"a", "c"}, 0},
      {"trailing garbage", "[" + first + "," + last + "]\x01garbage{", {"a", "c"}, 0},
      {"truncated", "[" + first + "," + last.substr(0, last.size() / 2), {"a"}, 1},
      {"not a record", "[" + first + ",42,\"text\"," + last + "]", {"a", "c"}, 0},
      {"not an array", "{\"id\":\"x\"}", {}, 0},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder);
    writeFile(history.file(), c.text);
    std::optional<UsageHistory::Recovery> recovery;
    auto merged = history.merge({sample("new", "N")}, kNow, &recovery);
    std::vector<std::string> expected = c.kept;
    expected.push_back("new");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids(merged), expected) << c.name;
    EXPECT_EQ(ids(decodeJson<std::vector<UsageSample>>(readFile(history.file()))), expected) << c.name;
    ASSERT_TRUE(recovery) << c.name;
    EXPECT_EQ(recovery->recordsKept, c.kept.size()) << c.name;
    if (c.lost > 0) {
      EXPECT_EQ(recovery->recordsLost, c.lost) << c.name;
    }
    // The damaged bytes are saved, dated by the collection, owner-only.
    EXPECT_EQ(recovery->savedAs, folder / "usage-history-v1.json.damaged-20250301T093005Z") << c.name;
    EXPECT_EQ(readFile(recovery->savedAs), c.text) << c.name;
    EXPECT_EQ(testing::modeOf(recovery->savedAs), 0600u) << c.name;
    // Once rewritten the file is sound again: nothing more is saved.
    (void)history.merge({sample("new", "N")}, kNow, &recovery);
    EXPECT_FALSE(recovery) << c.name;
    EXPECT_EQ(entriesStartingWith(folder, "usage-history-v1.json.damaged").size(), 1u) << c.name;
  }
}

TEST_F(UsageHistoryDamageTest, ASecondDamageTheSameSecondGetsItsOwnCopy) {
  for (const char* text : {"[{\"broken\":", "[garbage"}) {
    writeFile(history.file(), text);
    (void)history.merge({}, kNow);
  }
  auto saved = entriesStartingWith(folder, "usage-history-v1.json.damaged");
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_TRUE(fs::exists(folder / "usage-history-v1.json.damaged-20250301T093005Z-2"));
}

TEST_F(UsageHistoryDamageTest, AnEmptyFileIsAnEmptyHistoryWithNothingToSave) {
  writeFile(history.file(), "");
  std::optional<UsageHistory::Recovery> recovery;
  EXPECT_EQ(ids(history.merge({sample("a", "A")}, kNow, &recovery)), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(recovery);
}

// The collector's cache reads a damaged file through the same recovery and says so.
TEST_F(UsageHistoryDamageTest, TheCacheKeepsTheGoodRecordsAndReportsTheCopy) {
  std::string text = "[" + first + ",{\"id\":\"b\"}," + last + "]";
  writeFile(history.file(), text);
  auto parsed = std::make_shared<ParsedHarnessSession>();
  parsed->session.id = "N";
  parsed->usage.push_back(sample("new", "N"));
  UsageHistoryCache cache;
  UsageList merged = cache.merge(history.file(), {parsed}, kNow);
  EXPECT_EQ(merged.size(), 3u);
  ASSERT_TRUE(cache.lastRecovery());
  EXPECT_EQ(cache.lastRecovery()->recordsLost, 1u);
  EXPECT_EQ(readFile(cache.lastRecovery()->savedAs), text);
  (void)cache.merge(history.file(), {parsed}, kNow);
  EXPECT_FALSE(cache.lastRecovery());
}

// A history that exists but cannot be read is not an empty one: the merge fails, and the file and
// its folder stay exactly as they were.
TEST_F(UsageHistoryDamageTest, AFileThatCannotBeReadIsNeverReplaced) {
  const std::string stored = "[" + first + "," + last + "]";
  auto expectUntouched = [&](const char* what) {
    EXPECT_EQ(readFile(history.file()), stored) << what;
    EXPECT_TRUE(entriesStartingWith(folder, "usage-history-v1.json.damaged").empty()) << what;
  };

  // No access, as an ordinary user (root is not stopped by permission bits).
  writeFile(history.file(), stored);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  ASSERT_EQ(::chown(folder.c_str(), testing::kUnprivilegedID, testing::kUnprivilegedID) == 0 || ::geteuid() != 0, true);
  fs::permissions(history.file(), fs::perms::none);
  int status = testing::runUnprivileged([&] {
    try {
      (void)UsageHistory::inDataDirectory(folder).merge({sample("new", "N")}, kNow);
      return 1;
    } catch (const Error& failure) {
      return failure.code() == EACCES ? 0 : 2;
    }
  });
  EXPECT_EQ(status, 0) << "1: merged over it, 2: another error";
  fs::permissions(history.file(), fs::perms::owner_read | fs::perms::owner_write);
  expectUntouched("no access");

  // A read error.
  injectFileFault({FileOperation::read, EIO});
  EXPECT_THROW((void)history.merge({sample("new", "N")}, kNow), Error);
  expectUntouched("read error");

  // Something that is not a regular file, or a link, in its place.
  fs::path moved = folder / "kept.json";
  fs::rename(history.file(), moved);
  ASSERT_EQ(::mkfifo(history.file().c_str(), 0600), 0);
  EXPECT_THROW((void)history.merge({sample("new", "N")}, kNow), Error) << "a FIFO is never waited on";
  UsageHistoryCache cache;
  EXPECT_THROW((void)cache.merge(history.file(), {}, kNow), Error);
  EXPECT_EQ(fs::status(history.file()).type(), fs::file_type::fifo);
  fs::remove(history.file());
  fs::create_symlink(moved, history.file());
  EXPECT_THROW((void)history.merge({sample("new", "N")}, kNow), Error);
  EXPECT_TRUE(fs::is_symlink(history.file()));
  EXPECT_EQ(readFile(moved), stored);
}

// Faults that root cannot provoke with permissions: a full disk, a failing flush or rename. Each
// fails the merge and leaves the previous file, and no temporary file, behind.
TEST_F(UsageHistoryDamageTest, WriteFaultsLeaveThePreviousFile) {
  (void)history.merge({sample("a", "A")}, kNow);
  const std::string before = readFile(history.file());
  struct Fault {
    FileOperation operation;
    int error;
    std::uint32_t after;
  } faults[] = {{FileOperation::create, ENOSPC, 0},
                {FileOperation::write, ENOSPC, 0},
                {FileOperation::write, EIO, 1},
                {FileOperation::flush, EIO, 0},
                {FileOperation::rename, EXDEV, 0}};
  for (const Fault& fault : faults) {
    for (bool viaCache : {false, true}) {
      injectFileFault({fault.operation, fault.error, fault.after});
      auto parsed = std::make_shared<ParsedHarnessSession>();
      parsed->session.id = "B";
      parsed->usage.push_back(sample("b", "B"));
      try {
        if (viaCache) {
          UsageHistoryCache cache;
          (void)cache.merge(history.file(), {parsed}, kNow);
        } else {
          (void)history.merge({sample("b", "B")}, kNow);
        }
        ADD_FAILURE() << "the fault did not fail the merge";
      } catch (const Error& failure) {
        EXPECT_EQ(failure.code(), fault.error);
      }
      clearFileFaults();
      EXPECT_EQ(readFile(history.file()), before);
      EXPECT_TRUE(entriesStartingWith(folder, ".usage-history").empty());
    }
  }
}

// A writer killed in the middle of its write leaves its temporary file; the next merge, holding
// the lock no live writer could hold meanwhile, removes it.
TEST_F(UsageHistoryDamageTest, TemporaryFilesOfAKilledWriterAreRemoved) {
  (void)history.merge({sample("a", "A")}, kNow);
  for (bool viaCache : {false, true}) {
    pid_t child = testing::startChild([&] {
      AtomicFile half(history.file());
      half.write(std::string(1 << 20, 'x'));
      ::raise(SIGKILL);
      return 0;
    });
    EXPECT_EQ(testing::waitForChild(child), -1);
    ASSERT_EQ(entriesStartingWith(folder, ".usage-history").size(), 1u);
    auto parsed = std::make_shared<ParsedHarnessSession>();
    parsed->session.id = "B";
    parsed->usage.push_back(sample(viaCache ? "b2" : "b1", "B"));
    if (viaCache) {
      UsageHistoryCache cache;
      (void)cache.merge(history.file(), {parsed}, kNow);
    } else {
      (void)history.merge({sample("b1", "B")}, kNow);
    }
    EXPECT_TRUE(entriesStartingWith(folder, ".usage-history").empty());
  }
}

// The collector tells its front end, in one line, that it saved a damaged history aside.
class CollectorHistoryNotice : public testing::HarnessHomeTest {};

TEST_F(CollectorHistoryNotice, ADamagedHistoryIsReportedOnceWithItsCopy) {
  const fs::path file = home() / "data/Ravelind/usage-history-v1.json";
  const Date now = Date(std::chrono::seconds(1740821405));
  const std::string stored = encodeJson(sample("kept", "S"));
  writeFile(file, "[" + stored + ",{\"id\":1}]");
  writeFile(
      home() / ".claude/projects/-p/s.jsonl",
      R"({"type":"assistant","sessionId":"s","message":{"id":"m","content":"hi","usage":{"input_tokens":10}},"timestamp":")" +
          formatRecordDate(now - std::chrono::minutes(5)) + "\"}\n");
  LocalHarnessCollector collector([] { return std::string("DEV"); }, home());
  std::vector<std::string> notices;
  collector.setDiagnostics([&](std::string_view cause, const std::string& line) {
    EXPECT_EQ(cause, kDiagnosticUsageHistory);
    notices.push_back(line);
  });
  DeviceMirror mirror = collector.collect(now, 30, 90);
  EXPECT_EQ(mirror.usage->size(), 2u) << "the stored record and the log's";
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "The usage history was damaged: kept 1 of its 2 records; the damaged file was saved as " +
                            file.string() + ".damaged-20250301T093005Z.");
  (void)collector.collect(now, 30, 90);
  EXPECT_EQ(notices.size(), 1u) << "nothing more to report";
}

}  // namespace
}  // namespace ravelind
