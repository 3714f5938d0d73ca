// Two processes collecting at once (the tray app's loop and a `summary` in a terminal) must each
// merge into what the other wrote: the history stays one complete file holding both batches.
#include <gtest/gtest.h>

#include <set>

#include "collect/usage_history.h"
#include "collect/usage_history_cache.h"
#include "json/codec.h"
#include "support/in_child.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using SessionPtr = UsageHistoryCache::SessionPtr;

const Date kNow = Date(std::chrono::seconds(1740821405));

UsageSample sample(const std::string& id, const std::string& session, int age) {
  UsageSample s;
  s.id = id;
  s.sessionID = session;
  s.deviceID = "DEV";
  s.timestamp = kNow - std::chrono::seconds(age);
  s.tokensIn = 100 + age % 7;
  s.tokensOut = 3;
  s.model = "claude-opus-4-6";
  return s;
}

SessionPtr session(const std::string& id, int samples) {
  auto parsed = std::make_shared<ParsedHarnessSession>();
  parsed->session.id = id;
  parsed->session.deviceID = "DEV";
  for (int k = 0; k < samples; ++k) parsed->usage.push_back(sample(id + ":" + std::to_string(k), id, k * 60));
  labelUsage(*parsed);
  return parsed;
}

TEST(UsageHistoryConcurrencyTest, TwoProcessesMergingAtOnceKeepBothBatches) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "usage-history-v1.json";
  // Thousands of stored samples of older sessions: most of every write is copied from the file.
  std::vector<UsageSample> stored;
  std::set<std::string> expected;
  for (int s = 0; s < 40; ++s) {
    for (int k = 0; k < 100; ++k) {
      std::string id = "old" + std::to_string(s);
      stored.push_back(sample(id + ":" + std::to_string(k), id, 3600 + k));
      expected.insert(stored.back().id);
    }
  }
  (void)UsageHistory(file).merge(stored, kNow);

  for (int round = 0; round < 12; ++round) {
    std::vector<pid_t> children;
    for (int process = 0; process < 2; ++process) {
      std::vector<SessionPtr> batch;
      for (int s = 0; s < 3; ++s) {
        batch.push_back(
            session("r" + std::to_string(round) + "p" + std::to_string(process) + "s" + std::to_string(s), 20));
        for (const UsageSample& own : batch.back()->usage) expected.insert(own.id);
      }
      // Alternately a collector's cache (reading in runs, writing on threads) and the plain merge.
      children.push_back(testing::startChild([&, batch, process] {
        if ((round + process) % 2 == 0) {
          UsageHistoryCache cache(64 * 1024);
          cache.setThreads(2);
          (void)cache.merge(file, batch, kNow);
        } else {
          std::vector<UsageSample> labelled;
          for (const SessionPtr& one : batch) appendLabelledUsage(labelled, *one);
          (void)UsageHistory(file).merge(labelled, kNow);
        }
        return 0;
      }));
    }
    for (pid_t child : children) ASSERT_EQ(testing::waitForChild(child), 0) << "round " << round;
    // The file is whole (exactly as a merge writes it) and holds every sample merged so far.
    auto exact = UsageHistory(file).readExact();
    ASSERT_TRUE(exact) << "round " << round << ": the history is not one merge's file";
    std::set<std::string> found;
    for (const UsageSample& one : exact->samples) found.insert(one.id);
    ASSERT_EQ(found, expected) << "round " << round;
  }
}

}  // namespace
}  // namespace ravelind
