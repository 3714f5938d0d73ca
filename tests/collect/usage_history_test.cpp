#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <unordered_set>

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
  (void)history.merge(
      {sample("a1", "A", kNow - std::chrono::hours(30)), sample("b1", "B", kNow - std::chrono::hours(2)),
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
                               sample("now", "S", kNow), sample("future", "S", kNow + std::chrono::seconds(1))},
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

TEST_F(UsageHistoryTest, CorruptFileIsReplacedWithoutFailingAndKeepsItsGoodRecords) {
  std::string valid = encodeJson(std::vector<UsageSample>{sample("kept", "A", kNow)});
  struct Case {
    std::string text;
    std::vector<std::string> merged;
  } cases[] = {{"not json", {"new"}},
               {"{\"id\":\"x\"}", {"new"}},
               // one invalid record no longer spoils the whole file
               {valid.substr(0, valid.size() - 1) + ",{\"id\":\"y\"}]", {"kept", "new"}},
               {"", {"new"}}};
  for (const Case& c : cases) {
    writeFile(history.file(), c.text);
    auto merged = history.merge({sample("new", "B", kNow)}, kNow);
    EXPECT_EQ(ids(merged), c.merged) << c.text;
    EXPECT_EQ(ids(decodeJson<std::vector<UsageSample>>(readFile(history.file()))), ids(merged));
  }
}

TEST_F(UsageHistoryTest, UnsortedFileWithRepeatedIdsIsNormalised) {
  // Written by someone else: out of order, one id twice, and a sample of a session in the batch.
  std::vector<UsageSample> foreign{sample("c", "C", kNow), sample("a", "A", kNow, 5), sample("a", "A", kNow, 9),
                                   sample("b", "B", kNow, 100)};
  writeFile(history.file(), encodeJson(foreign));
  // Session B comes back with fewer tokens for "b": its stored copy is dropped first, so it wins.
  auto merged = history.merge({sample("b", "B", kNow, 1), sample("c", "B", kNow, 1)}, kNow);
  ASSERT_EQ(ids(merged), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(merged[0].tokensIn, 9);
  EXPECT_EQ(merged[1].tokensIn, 1);
  EXPECT_EQ(merged[2].sessionID, "C");  // the stored "c" of another session has more tokens
  EXPECT_EQ(decodeJson<std::vector<UsageSample>>(readFile(history.file())), merged);
}

// The merge takes shortcuts through the sorted file; over random histories and batches it must agree
// with the plain rule: drop the batch's sessions, append the batch, de-duplicate, window, sort.
TEST_F(UsageHistoryTest, AgreesWithThePlainRuleOnRandomInput) {
  std::mt19937 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  auto randomSample = [&] {
    UsageSample s = sample("id" + std::to_string(pick(30)), "S" + std::to_string(pick(8)),
                           kNow - std::chrono::hours(pick(9000)) + std::chrono::seconds(pick(3) - 1), pick(4));
    if (pick(2) == 0) s.cacheRead = pick(3);
    return s;
  };
  std::vector<UsageSample> expected;
  for (int round = 0; round < 80; ++round) {
    std::vector<UsageSample> batch(static_cast<std::size_t>(pick(12)));
    for (auto& s : batch) s = randomSample();

    std::unordered_set<std::string> sessions;
    for (const auto& s : batch) sessions.insert(s.sessionID);
    std::erase_if(expected, [&](const UsageSample& s) { return sessions.contains(s.sessionID); });
    expected.insert(expected.end(), batch.begin(), batch.end());
    expected = dedupeUsageSamples(expected);
    std::erase_if(expected, [&](const UsageSample& s) {
      return s.timestamp < kNow - UsageHistory::kRetention || s.timestamp > kNow;
    });
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

    ASSERT_EQ(history.merge(batch, kNow), expected) << "round " << round;
  }
}

// The file is parsed a piece at a time, cut at "},{"; cuts inside strings or nested values must
// never change what is read.
TEST_F(UsageHistoryTest, PiecewiseReadingMatchesTheWholeFile) {
  std::vector<UsageSample> expected;
  for (int i = 0; i < 30; ++i) {
    UsageSample s = sample("id},{" + std::to_string(100 + i), "S", kNow - std::chrono::minutes(i));
    if (i % 3 == 0) s.model = "odd},{\"model\":[{";
    expected.push_back(s);
  }
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::string compact = encodeJson(expected);
  // A foreign writer: unknown keys holding nested objects, and blanks around the array.
  std::string nested = compact;
  for (std::size_t at = 0; (at = nested.find("{\"id\"", at)) != std::string::npos; at += 40) {
    nested.insert(at + 1, "\"extra\":[{\"a\":1},{\"b\":[{}]}],");
  }
  nested = "  " + nested + "\n";

  for (const std::string& text : {compact, nested}) {
    for (std::size_t batch : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{150}, std::size_t{1000},
                              UsageHistory::kParseBatchBytes}) {
      writeFile(history.file(), text);
      UsageHistory pieces(history.file(), batch);
      EXPECT_EQ(pieces.merge({}, kNow), expected) << "batch " << batch;
    }
  }

  // One bad record, or a broken tail, costs that record alone however the file is cut.
  std::string badRecord = compact;
  badRecord.replace(badRecord.rfind("\"tokensIn\":10"), 13, "\"tokensIn\":\"x\"");
  std::string brokenTail = compact.substr(0, compact.size() - 1) + ",{";
  for (const std::string& text : {badRecord, brokenTail}) {
    for (std::size_t batch : {std::size_t{1}, std::size_t{150}, UsageHistory::kParseBatchBytes}) {
      writeFile(history.file(), text);
      std::optional<UsageHistory::Recovery> recovery;
      auto merged = UsageHistory(history.file(), batch).merge({}, kNow, &recovery);
      EXPECT_EQ(merged.size(), expected.size() - (text == badRecord ? 1 : 0)) << "batch " << batch;
      ASSERT_TRUE(recovery) << "batch " << batch;
      EXPECT_EQ(readFile(recovery->savedAs), text);
    }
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

// Merging from memory starts from the file only when its bytes are exactly what merge writes;
// any other layout of the same records must go through the file merge, which rewrites it.
TEST_F(UsageHistoryTest, ReadsExactlyOnlyAFileAsMergeWritesIt) {
  EXPECT_FALSE(history.readExact()) << "no file";
  auto merged = history.merge({sample("b", "S", kNow), sample("a", "S", kNow - std::chrono::hours(1))}, kNow);
  std::string exact = readFile(history.file());
  auto stored = history.readExact();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->samples, merged);
  ASSERT_EQ(stored->recordLengths.size(), 2u);
  EXPECT_EQ(stored->recordLengths[0] + stored->recordLengths[1] + 3, exact.size());

  std::string a = exact.substr(1, stored->recordLengths[0]);
  std::string b = exact.substr(2 + stored->recordLengths[0], stored->recordLengths[1]);
  std::string reordered = a;  // the same record with its first two keys swapped
  std::size_t comma = reordered.find(",\"");
  std::string firstKey = reordered.substr(1, comma - 1);
  reordered = "{" + reordered.substr(comma + 1, reordered.size() - comma - 2) + "," + firstKey + "}";
  for (const std::string& other :
       {" " + exact, exact + "\n", "[" + b + "," + a + "]", "[" + a + "," + a + "]", "[" + reordered + "," + b + "]",
        std::string("[ ]"), std::string("[1]"), std::string("not json")}) {
    writeFile(history.file(), other);
    EXPECT_FALSE(history.readExact()) << other;
  }
  writeFile(history.file(), "[]");
  ASSERT_TRUE(history.readExact());
  EXPECT_TRUE(history.readExact()->samples.empty());
}

// The exact reader works through the file in pieces; small pieces must give the same answer as
// one piece, also when a record is longer than a piece or a string looks like a cut.
TEST_F(UsageHistoryTest, ReadsExactlyInPieces) {
  std::vector<UsageSample> many;
  for (int i = 0; i < 40; ++i)
    many.push_back(
        sample("id-" + std::to_string(100 + i), "S" + std::to_string(i % 3), kNow - std::chrono::minutes(i)));
  many[7].model = std::string(300, 'm');  // longer than a piece
  (void)history.merge(many, kNow);
  UsageHistory pieces(history.file(), 64);
  auto whole = history.readExact();
  auto cut = pieces.readExact();
  ASSERT_TRUE(whole && cut);
  EXPECT_EQ(cut->samples, whole->samples);
  EXPECT_EQ(cut->recordLengths, whole->recordLengths);

  // Cut into runs read side by side, the file reads the same, whatever the number of runs.
  for (std::size_t count : {2u, 3u, 7u}) {
    std::vector<UsageHistory::Replacements*> parts(count, nullptr);
    auto runs = pieces.readExact(parts);
    ASSERT_TRUE(runs) << count;
    EXPECT_EQ(runs->samples, whole->samples) << count;
    EXPECT_EQ(runs->recordLengths, whole->recordLengths) << count;
    ASSERT_EQ(runs->partStarts.size(), count);
    EXPECT_EQ(runs->partStarts.front(), 0u);
    EXPECT_TRUE(std::is_sorted(runs->partStarts.begin(), runs->partStarts.end()));
    EXPECT_GT(runs->partStarts[1], 0u) << "the file is long enough to be cut";
  }
  // Runs whose ids do not rise across the join spoil the read: the file's halves swapped, with
  // the swap where the reader cuts.
  std::string text = readFile(history.file());
  std::string swapped;
  for (std::size_t at = text.find("},{"); at != std::string::npos && swapped.empty(); at = text.find("},{", at + 1)) {
    std::string candidate = "[" + text.substr(at + 2, text.size() - at - 3) + "," + text.substr(1, at) + "]";
    if (candidate.find("},{", candidate.size() / 2) + 1 == text.size() - at - 2) swapped = candidate;
  }
  ASSERT_FALSE(swapped.empty());
  writeFile(history.file(), swapped);
  std::vector<UsageHistory::Replacements*> two(2, nullptr);
  EXPECT_FALSE(pieces.readExact(two));

  many[20].model = "x},{\"id\":\"y";  // a cut inside a string must not be trusted
  (void)history.merge(many, kNow);
  whole = history.readExact();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->samples.size(), 40u);
  if (auto doubtful = pieces.readExact()) {
    EXPECT_EQ(doubtful->samples, whole->samples);
  }
  // The cut between two runs falls all over the records near the middle, the string among them.
  int doubts = 0;
  for (int shift = 0; shift < 80; ++shift) {
    many[0].model = std::string(static_cast<std::size_t>(shift) * 5, 'p');
    (void)history.merge(many, kNow);
    whole = history.readExact();
    ASSERT_TRUE(whole);
    if (auto doubtful = pieces.readExact(two)) {
      EXPECT_EQ(doubtful->samples, whole->samples) << shift;
      EXPECT_EQ(doubtful->recordLengths, whole->recordLengths) << shift;
    } else {
      ++doubts;
    }
  }
  EXPECT_GT(doubts, 0) << "a cut inside the string must come up";
}

// A reader told which records a batch replaces keeps only the others, still checks every record,
// and does not decode a record whose bytes are those of its replacement.
TEST_F(UsageHistoryTest, ReadsExactlyWithoutTheReplacedRecords) {
  std::vector<UsageSample> samples{sample("a", "A", kNow), sample("b1", "B", kNow), sample("b2", "B", kNow),
                                   sample("c", "C", kNow)};
  (void)history.merge(samples, kNow);
  // "b1" comes back unchanged and "b2" changed; "c" would change too, but C is no batch session.
  struct Batch : UsageHistory::Replacements {
    std::map<std::string, UsageSample> byID;
    std::string bytes;
    std::vector<std::string> decoded;
    std::string_view replacement(std::string_view id) override {
      auto found = byID.find(std::string(id));
      bytes = found == byID.end() ? std::string() : encodeJson(found->second);
      return bytes;
    }
    bool replaces(const UsageSample& record) override {
      decoded.push_back(record.id);
      return record.sessionID == "B";
    }
  } batch;
  batch.byID["b1"] = samples[1];
  batch.byID["b2"] = sample("b2", "B", kNow, 99);
  batch.byID["c"] = sample("c", "C", kNow, 99);
  std::optional<UsageHistory::Stored> stored = history.readExact(&batch);
  ASSERT_TRUE(stored);
  EXPECT_EQ(ids(stored->samples), (std::vector<std::string>{"a", "c"}));
  using Fate = UsageHistory::Fate;
  EXPECT_EQ(stored->fates, (std::vector<Fate>{Fate::kept, Fate::replacedByItsEqual, Fate::replaced, Fate::kept}));
  EXPECT_EQ(batch.decoded, (std::vector<std::string>{"a", "b2", "c"}));
  EXPECT_EQ(stored->recordLengths, history.readExact()->recordLengths);

  // A replaced record is checked all the same: one laid out otherwise spoils the read.
  std::string text = readFile(history.file());
  text.insert(text.find('}', text.find("\"b2\"")), " ");
  writeFile(history.file(), text);
  EXPECT_FALSE(history.readExact(&batch));
}

}  // namespace
}  // namespace ravelind
