// A collector that starts next to an existing history reads it without holding the records its
// batch replaces; what it returns, the file it leaves and whether it writes at all must still be
// exactly those of the plain file merge.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <random>

#include "collect/usage_history.h"
#include "collect/usage_history_cache.h"
#include "platform/error.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using SessionPtr = UsageHistoryCache::SessionPtr;

ino_t inodeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::vector<UsageSample> labelledBatch(const std::vector<SessionPtr>& batch) {
  std::vector<UsageSample> labelled;
  for (const SessionPtr& session : batch) appendLabelledUsage(labelled, *session);
  return labelled;
}

// Random sessions whose samples share ids now and then (within one session and across sessions),
// sit at the edges of the retention window with fractions of seconds the file drops, and change
// only sometimes, so that most records of the file are equal to the samples replacing them.
class RandomSessions {
 public:
  explicit RandomSessions(unsigned seed) : random_(seed) {
    for (int i = 0; i < 10; ++i) sessions_.push_back(make(i));
  }

  Date now() const { return now_; }

  // The next collection's batch, in session-id order; a session is now and then missing.
  std::vector<SessionPtr> next() {
    if (random_() % 3 == 0) sessions_[random_() % sessions_.size()] = make(static_cast<int>(random_() % 10));
    now_ += std::chrono::seconds(random_() % 3 == 0 ? 0 : 1 + random_() % 20);
    std::map<std::string, SessionPtr> byID;
    for (const SessionPtr& session : sessions_) {
      if (random_() % 8 != 0) byID[session->session.id] = session;
    }
    std::vector<SessionPtr> batch;
    for (const auto& [id, session] : byID) batch.push_back(session);
    return batch;
  }

 private:
  SessionPtr make(int index) {
    auto parsed = std::make_shared<ParsedHarnessSession>();
    parsed->session.id = "DEV:claude:s" + std::to_string(index);
    parsed->session.deviceID = "DEV";
    if (index % 4 == 0) parsed->account = ProviderAccount{};
    int count = static_cast<int>(random_() % 6);
    for (int k = 0; k < count; ++k) {
      UsageSample sample;
      sample.id = random_() % 6 == 0 ? "shared-" + std::to_string(random_() % 3)
                                     : parsed->session.id + ":" + std::to_string(random_() % 4);
      sample.sessionID = parsed->session.id;
      std::int64_t ageMicros = random_() % 5 == 0
                                   ? 31'622'400'000'000 - static_cast<std::int64_t>(random_() % 3'000'000)
                                   : static_cast<std::int64_t>(random_() % 86'400'000'000);
      sample.timestamp =
          now_ - std::chrono::microseconds(ageMicros) + std::chrono::seconds(random_() % 10 == 0 ? 30 : 0);
      sample.tokensIn = static_cast<std::int64_t>(random_() % 3);
      sample.tokensOut = static_cast<std::int64_t>(random_() % 2);
      if (random_() % 2) sample.cacheRead = 1;
      if (random_() % 3 == 0) sample.model = "claude-opus-4-6";
      parsed->usage.push_back(sample);
    }
    // Half the sessions carry their labels already, as the collector's do: the cache refers to
    // their samples and holds labelled copies of the others'.
    if (index % 2 == 1) labelUsage(*parsed);
    return parsed;
  }

  std::mt19937 random_;
  Date now_ = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  std::vector<SessionPtr> sessions_;
};

// Each step starts a new cache (a collector starting) next to a copy of the plain merge's file,
// reading it in one run or, in small pieces, in runs side by side.
class UsageHistoryCacheStartTest : public ::testing::TestWithParam<unsigned> {};
INSTANTIATE_TEST_SUITE_P(Threads, UsageHistoryCacheStartTest, ::testing::Values(1u, 3u));

TEST_P(UsageHistoryCacheStartTest, MatchesTheFileMergeOverAnExistingHistory) {
  const unsigned threads = GetParam();
  TempDir dir;
  fs::path cachedFile = dir.path() / "a/usage-history-v1.json";
  fs::path plainFile = dir.path() / "b/usage-history-v1.json";
  UsageHistory plain(plainFile);
  RandomSessions sessions(5);
  int unwritten = 0;
  for (int step = 0; step < 300; ++step) {
    std::vector<SessionPtr> batch = sessions.next();
    if (step > 0) writeFile(cachedFile, readFile(plainFile));
    ino_t plainBefore = inodeOf(plainFile), cachedBefore = inodeOf(cachedFile);

    std::vector<UsageSample> expected = plain.merge(labelledBatch(batch), sessions.now());
    UsageHistoryCache cache(threads == 1 ? UsageHistory::kParseBatchBytes : 64);
    cache.setThreads(threads);
    ASSERT_EQ(cache.merge(cachedFile, batch, sessions.now()).items(), expected) << "step " << step;
    ASSERT_EQ(readFile(cachedFile), readFile(plainFile)) << "step " << step;
    EXPECT_EQ(cache.lastPath(), UsageHistoryCache::Path::inMemory) << "step " << step;
    bool plainWrote = inodeOf(plainFile) != plainBefore, cacheWrote = inodeOf(cachedFile) != cachedBefore;
    ASSERT_EQ(cacheWrote, plainWrote) << "step " << step;
    if (!plainWrote) ++unwritten;

    // The cache goes on from the list it made of that file.
    std::vector<SessionPtr> again = sessions.next();
    expected = plain.merge(labelledBatch(again), sessions.now());
    ASSERT_EQ(cache.merge(cachedFile, again, sessions.now()).items(), expected) << "step " << step << ", again";
    ASSERT_EQ(readFile(cachedFile), readFile(plainFile)) << "step " << step << ", again";
  }
  EXPECT_GT(unwritten, 30);  // the case the byte comparison is for must come up
}

// With one record a block, the failing sample is encoded by the writing thread itself (one thread)
// or by a helper (three).
TEST(UsageHistoryCacheEncodingTest, EncodingFailureOfAReplacingSampleLeavesTheFile) {
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    TempDir dir;
    fs::path file = dir.path() / "usage-history-v1.json";
    auto session = std::make_shared<ParsedHarnessSession>();
    session->session.id = "DEV:claude:s";
    session->session.deviceID = "DEV";
    Date now = Date(std::chrono::seconds(1'740'821'405));
    for (const char* id : {"a", "b", "c"}) {
      UsageSample sample;
      sample.id = id;
      sample.sessionID = session->session.id;
      sample.timestamp = now;
      session->usage.push_back(sample);
    }
    (void)UsageHistory(file).merge(labelledBatch({session}), now);
    std::string before = readFile(file);

    auto bad = std::make_shared<ParsedHarnessSession>(*session);
    bad->usage[1].reportedUSD = std::numeric_limits<double>::infinity();
    UsageHistoryCache cache(64);
    cache.setThreads(threads);
    EXPECT_THROW((void)cache.merge(file, {bad}, now), Error);
    EXPECT_EQ(readFile(file), before);
    // The next start merges the untouched file as the file merge does.
    EXPECT_EQ(UsageHistoryCache().merge(file, {session}, now).items(),
              UsageHistory(file).merge(labelledBatch({session}), now));
  }
}

// The list refers to the samples of a session that carries its labels, holds labelled copies of
// any other's, and keeps what it refers to alive after the sessions and the cache are gone.
TEST(UsageHistoryCacheListTest, RefersToLabelledSamplesAndOutlivesTheSessions) {
  TempDir dir;
  fs::path file = dir.path() / "usage-history-v1.json";
  Date now = Date(std::chrono::seconds(1'740'821'405));
  auto makeSession = [&](const std::string& name, bool labelled) {
    auto parsed = std::make_shared<ParsedHarnessSession>();
    parsed->session.id = "DEV:codex:" + name;
    parsed->session.deviceID = "DEV";
    parsed->session.harness = HarnessKind::codexCLI;
    parsed->account = ProviderAccount{};
    parsed->account->provider = Provider::openai;
    for (int k = 0; k < 3; ++k) {
      UsageSample sample;
      sample.id = parsed->session.id + ":" + std::to_string(k);
      sample.sessionID = parsed->session.id;
      sample.timestamp = now - std::chrono::minutes(k);
      sample.tokensIn = 10 + k;
      parsed->usage.push_back(sample);
    }
    if (labelled) labelUsage(*parsed);
    return parsed;
  };
  std::optional<UsageHistoryCache> cache(std::in_place);
  auto labelled = makeSession("a", true);
  auto bare = makeSession("b", false);
  UsageList list = cache->merge(file, {labelled, bare}, now);
  std::vector<UsageSample> expected = labelledBatch({labelled, bare});
  std::sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  ASSERT_EQ(list.items(), expected);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(&list[k], &labelled->usage[k]);
    EXPECT_NE(&list[3 + k], &bare->usage[k]);
    EXPECT_EQ(list[3 + k].deviceID, "DEV");
    EXPECT_EQ(list[3 + k].provider, Provider::openai);
  }

  // A later merge that changes everything, then no cache and no sessions: the list reads the same.
  (void)cache->merge(file, {makeSession("c", true)}, now + std::chrono::hours(1));
  UsageList kept = list.without([](const UsageSample& sample) { return sample.tokensIn == 11; });
  labelled.reset();
  bare.reset();
  cache.reset();
  list = {};
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0], expected[0]);
  EXPECT_EQ(kept[3], expected[5]);
}

}  // namespace
}  // namespace ravelind
