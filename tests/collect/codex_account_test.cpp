// The Codex login's account in a collection: sessions whose header names no account are put under
// it, so its rate-limit windows reach the mirror's accounts.
#include <gtest/gtest.h>

#include "collect/harness_home_test.h"
#include "collect/local_harness_collector.h"
#include "ingest/codex_login.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;

// Writes one Codex rollout log under a temporary home and collects it twice with the same
// collector, first without a login file and then with one. The log stays untouched between the two
// runs, so the account can only come from `auth.json`. The fixed `now_` dates the log's lines, its
// file time and both collections, which keeps the result independent of the day the test runs.
class CodexAccountTest : public testing::HarnessHomeTest {
 protected:
  const Date now_ = Date(std::chrono::sys_days(std::chrono::year(2026) / 3 / 10) + std::chrono::hours(12));

  void writeRollout() const {
    fs::path file = home() / ".codex/sessions/2026/03/10/rollout-2026-03-10T11-00-00-a.jsonl";
    std::string stamp = formatRecordDate(now_ - std::chrono::minutes(5));
    // The log gives reset times as whole Unix seconds. Both windows share this one, 14:00 UTC, so
    // neither has expired at `now_`.
    std::string resets = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>((now_ + std::chrono::hours(2)).time_since_epoch()).count());
    testing::writeFile(
        file,
        R"({"timestamp":")" + stamp +
            R"(","type":"session_meta","payload":{"id":"a","cwd":"/w","model_provider":"openai"}})"
            "\n"
            R"({"timestamp":")" +
            stamp +
            R"(","type":"event_msg","payload":{"type":"token_count","rate_limits":{"limit_id":"codex","primary":{"used_percent":40,"window_minutes":300,"resets_at":)" +
            resets + R"(},"secondary":{"used_percent":10,"window_minutes":10080,"resets_at":)" + resets + "}}}}\n");
    // Must follow the write, which stamps the file with the real clock; this puts its age at five
    // minutes before `now_`.
    fs::last_write_time(file, std::chrono::file_clock::from_sys(now_ - std::chrono::minutes(5)));
  }
};

TEST_F(CodexAccountTest, LoginAccountCarriesTheRateLimitWindows) {
  writeRollout();
  LocalHarnessCollector collector([] { return std::string("DEV"); }, home());
  DeviceMirror without = collector.collect(now_, 30, 90);
  ASSERT_EQ(without.sessions.size(), 1u);
  EXPECT_FALSE(without.sessions[0].accountID);
  // With no account on the session, the windows in its log have no account to appear under.
  EXPECT_TRUE(without.accounts.empty());

  // A login made after the first collection applies to the unchanged log at the next.
  testing::writeFile(
      home() / ".codex/auth.json",
      R"({"OPENAI_API_KEY":null,"tokens":{"id_token":"x","access_token":"y","refresh_token":"z","account_id":"acct-1"}})");
  DeviceMirror with = collector.collect(now_, 30, 90);
  ASSERT_EQ(with.sessions.size(), 1u);
  EXPECT_EQ(with.sessions[0].accountID, codexAccountID("acct-1"));
  ASSERT_EQ(with.accounts.size(), 1u);
  EXPECT_EQ(with.accounts[0].id, codexAccountID("acct-1"));
  ASSERT_TRUE(with.accounts[0].quotaPeriods);
  ASSERT_EQ(with.accounts[0].quotaPeriods->size(), 2u);
  // The log holds the percentage used and the mirror the fraction left: 40 used gives 0.6, and 10
  // used gives 0.9 below.
  EXPECT_DOUBLE_EQ(with.accounts[0].quotaPeriods->at(0).remaining, 0.6);
  EXPECT_DOUBLE_EQ(with.accounts[0].quotaPeriods->at(1).remaining, 0.9);
}

}  // namespace
}  // namespace ravelind
