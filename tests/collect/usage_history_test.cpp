#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "collect/usage_history.h"
#include "json/codec.h"
#include "platform/error.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const Date kNow = Date(std::chrono::seconds(1740821405));

UsageSample sample(std::string id, std::string session, Date when, std::int64_t tokensIn = 10) {
  UsageSample s;
  s.id = std::move(id);
  s.sessionID = std::move(session);
  s.timestamp = when;
  s.tokensIn = tokensIn;
  s.tokensOut = 1;
  return s;
}

std::vector<std::string> ids(const std::vector<UsageSample>& samples) {
  std::vector<std::string> result;
  for (const auto& s : samples) result.push_back(s.id);
  return result;
}

struct stat statOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

class UsageHistoryTest : public ::testing::Test {
 protected:
  TempDir dir;
  UsageHistory history = UsageHistory::inDataDirectory(dir.path() / "data" / "Ravelind");
};

TEST_F(UsageHistoryTest, FirstMergeWritesAnEmptyArrayOwnerOnly) {
  EXPECT_TRUE(history.merge({}, kNow).empty());
  EXPECT_EQ(history.file(), dir.path() / "data" / "Ravelind" / "usage-history-v1.json");
  EXPECT_EQ(readFile(history.file()), "[]");
  EXPECT_EQ(statOf(history.file()).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(dir.path() / "data").st_mode & 07777, 0700u);
  EXPECT_EQ(statOf(history.file().parent_path()).st_mode & 07777, 0700u);
}

TEST_F(UsageHistoryTest, BatchSessionsReplaceTheirStoredSamples) {
  (void)history.merge({sample("a1", "A", kNow - std::chrono::hours(30)), sample("b1", "B", kNow - std::chrono::hours(2)),
                       sample("b2", "B", kNow - std::chrono::hours(1))},
                      kNow);
  // Session B comes back with fewer samples: all of B's stored samples go, A's stay.
  auto merged = history.merge({sample("b3", "B", kNow)}, kNow);
  EXPECT_EQ(ids(merged), (std::vector<std::string>{"a1", "b3"}));
  EXPECT_EQ(ids(decodeJson<std::vector<UsageSample>>(readFile(history.file()))), ids(merged));
}

TEST_F(UsageHistoryTest, SameIdAcrossSessionsKeepsTheDedupeWinner) {
  (void)history.merge({sample("x", "child", kNow - std::chrono::hours(1), 50)}, kNow);
  // The child was folded into its parent; the parent's copy has fewer tokens and loses.
  auto merged = history.merge({sample("x", "parent", kNow - std::chrono::hours(1), 40)}, kNow);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].sessionID, "child");
  EXPECT_EQ(merged[0].tokensIn, 50);
}

TEST_F(UsageHistoryTest, RetentionWindowEdgesAndFutureSamples) {
  auto merged = history.merge({sample("oldest-kept", "S", kNow - UsageHistory::kRetention),
                               sample("too-old", "S", kNow - UsageHistory::kRetention - std::chrono::seconds(1)),
                               sample("now", "S", kNow),
                               sample("future", "S", kNow + std::chrono::seconds(1))},
                              kNow);
  EXPECT_EQ(ids(merged), (std::vector<std::string>{"now", "oldest-kept"}));
  // A stored sample ages out in a later merge without any new sample of its session.
  merged = history.merge({}, kNow + std::chrono::seconds(1));
  EXPECT_EQ(ids(merged), (std::vector<std::string>{"now"}));
}

TEST_F(UsageHistoryTest, OrderedByIdNotByTime) {
  auto merged = history.merge({sample("s:9", "S", kNow), sample("s:10", "S", kNow - std::chrono::hours(5)),
                               sample("a", "T", kNow - std::chrono::hours(1))},
                              kNow);
  EXPECT_EQ(ids(merged), (std::vector<std::string>{"a", "s:10", "s:9"}));
}

TEST_F(UsageHistoryTest, UnchangedContentIsNotRewritten) {
  std::vector<UsageSample> batch{sample("a", "A", kNow - std::chrono::minutes(3)), sample("b", "B", kNow)};
  batch[0].model = "claude-sonnet-4";
  batch[0].reportedUSD = 0.1;
  batch[1].cacheRead = 7;
  auto first = history.merge(batch, kNow);
  struct stat before = statOf(history.file());
  auto second = history.merge(batch, kNow);
  struct stat after = statOf(history.file());
  EXPECT_EQ(first, second);
  // An atomic write always brings a new inode, so an equal inode means no write happened.
  EXPECT_EQ(before.st_ino, after.st_ino);

  batch[1].tokensOut = 2;
  (void)history.merge(batch, kNow);
  EXPECT_NE(statOf(history.file()).st_ino, before.st_ino);
}

TEST_F(UsageHistoryTest, CorruptFileIsReplacedWithoutFailing) {
  std::string valid = encodeJson(std::vector<UsageSample>{sample("kept?", "A", kNow)});
  for (std::string corrupt : {std::string("not json"), std::string("{\"id\":\"x\"}"),
                              // one invalid record spoils the whole file
                              valid.substr(0, valid.size() - 1) + ",{\"id\":\"y\"}]",
                              std::string()}) {
    writeFile(history.file(), corrupt);
    auto merged = history.merge({sample("new", "B", kNow)}, kNow);
    EXPECT_EQ(ids(merged), (std::vector<std::string>{"new"})) << corrupt;
    EXPECT_EQ(ids(decodeJson<std::vector<UsageSample>>(readFile(history.file()))), ids(merged));
  }
}

TEST_F(UsageHistoryTest, EncodingFailureLeavesTheFile) {
  (void)history.merge({sample("a", "A", kNow)}, kNow);
  std::string before = readFile(history.file());
  UsageSample bad = sample("b", "B", kNow);
  bad.reportedUSD = std::numeric_limits<double>::infinity();
  EXPECT_THROW((void)history.merge({bad}, kNow), Error);
  EXPECT_EQ(readFile(history.file()), before);
}

TEST_F(UsageHistoryTest, UnwritableFolderFails) {
  writeFile(dir.path() / "data", "a file where the folder should be");
  EXPECT_THROW((void)history.merge({}, kNow), Error);
}

}  // namespace
}  // namespace ravelind
