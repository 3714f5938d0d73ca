/*
 * Builds status-line JSON by hand, parses it at a fixed moment and follows the resulting reading
 * into a file and an account. Small helpers splice raw JSON fragments into a valid frame, so that
 * a case can spoil one part and leave the rest acceptable. The parser tests cover percentages,
 * reset times, session ids and input size. The later tests write a reading and load it again, then
 * turn one into an account at several collection times to show windows dropping out as they renew.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ingest/status_line_usage.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// 2025-06-15T15:06:40Z, the moment that appears as observedAt in the file test. The clock is
// passed in, so no result depends on when the tests run.
constexpr std::int64_t kNowSeconds = 1'750'000'000;
const Date kNow = Date(std::chrono::seconds(kNowSeconds));
// Upper and lower case are mixed on purpose: a parser that changed the case of the id would fail
// the comparisons.
constexpr const char* kSession = "5a8cE2f0-1b2c-4d3e-8f90-0123456789AB";

// Both arguments are inserted as raw JSON, so a case can pass true, null, 1e300 or a string with
// its own quotes.
std::string window(const std::string& used, const std::string& resets) {
  return "{\"used_percentage\":" + used + ",\"resets_at\":" + resets + "}";
}

// The session is raw JSON too and must bring its quotes; that lets a case pass the number 42.
std::string input(const std::string& limits, const std::string& session = std::string("\"") + kSession + "\"") {
  return "{\"session_id\":" + session + ",\"model\":{\"id\":\"claude\"},\"rate_limits\":" + limits + "}";
}

std::string fiveHour(const std::string& used, const std::string& resets) {
  return "{\"five_hour\":" + window(used, resets) + "}";
}

// One hour and six days ahead, each inside the length of its window, so both are still running at
// kNow.
const std::string kLater = std::to_string(kNowSeconds + 3600);
const std::string kNextWeek = std::to_string(kNowSeconds + 6 * 86400);

// The seven-day window comes first in the input, yet the five-hour one must come first in the
// result. Used percentages become remaining fractions: 37.5 gives 0.625 and 12 gives 0.88. Lengths
// are in minutes, 7 * 24 * 60 = 10080.
TEST(StatusLineUsage, BothWindowsInOrder) {
  auto usage = parseStatusLineUsage(
      input("{\"seven_day\":" + window("12", kNextWeek) + ",\"five_hour\":" + window("37.5", kLater) + "}"), kNow);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->sessionID, kSession);  // as written, not normalised
  EXPECT_EQ(usage->observedAt, kNow);
  ASSERT_EQ(usage->periods.size(), 2u);
  EXPECT_EQ(usage->periods[0], (QuotaPeriod{300, 0.625, kNow + std::chrono::hours(1)}));
  EXPECT_EQ(usage->periods[1], (QuotaPeriod{10080, 0.88, kNow + std::chrono::days(6)}));
}

// The accepted range is 0 to 100 with both ends included, and the value must be a JSON number. 1e2
// is another spelling of 100 and leaves 0.0.
TEST(StatusLineUsage, UsedPercentage) {
  struct Case {
    const char* used;
    std::optional<double> remaining;  // absent: the window is dropped
  } cases[] = {
      {"37.5", 0.625}, {"0", 1.0},    {"100", 0.0},   {"100.0", 0.0}, {"100.5", {}}, {"-1", {}},
      {"true", {}},    {"false", {}}, {"\"50\"", {}}, {"null", {}},   {"1e2", 0.0},
  };
  for (const auto& c : cases) {
    auto usage = parseStatusLineUsage(input(fiveHour(c.used, kLater)), kNow);
    if (!c.remaining) {
      // The input holds just this one window, so dropping it leaves no periods, and the whole
      // reading is absent rather than empty.
      EXPECT_EQ(usage, std::nullopt) << c.used;
      continue;
    }
    ASSERT_TRUE(usage) << c.used;
    ASSERT_EQ(usage->periods.size(), 1u);
    EXPECT_DOUBLE_EQ(usage->periods[0].remaining, *c.remaining) << c.used;
  }
}

// A reset must lie strictly after now and before the year 4001. Half a second ahead is enough, so
// the fraction must survive until the comparison.
TEST(StatusLineUsage, ResetTimes) {
  struct Case {
    std::string resets;
    bool kept;
  } cases[] = {
      {kLater, true},
      {std::to_string(kNowSeconds) + ".5", true},
      {std::to_string(kNowSeconds), false},                 // renews right now
      {std::to_string(kNowSeconds - 60), false},            // already renewed
      {std::to_string(kNowSeconds + 3600) + "000", false},  // milliseconds: beyond the year 4000
      {"64092211199", true},                                // 4000-12-31T23:59:59Z
      {"64092211200", false},                               // 4001-01-01T00:00:00Z
      {"1e300", false},
      {"-1e300", false},
      {"true", false},
      {"\"1750003600\"", false},
  };
  for (const auto& c : cases) {
    auto usage = parseStatusLineUsage(input(fiveHour("10", c.resets)), kNow);
    EXPECT_EQ(usage.has_value(), c.kept) << c.resets;
  }
}

// The five-hour window has no resets_at. It is dropped alone and does not take the valid seven-day
// window with it.
TEST(StatusLineUsage, OnlySevenDay) {
  auto usage = parseStatusLineUsage(
      input("{\"five_hour\":{\"used_percentage\":5},\"seven_day\":" + window("50", kNextWeek) + "}"), kNow);
  ASSERT_TRUE(usage);
  ASSERT_EQ(usage->periods.size(), 1u);
  EXPECT_EQ(usage->periods[0].minutes, 10080);
  EXPECT_DOUBLE_EQ(usage->periods[0].remaining, 0.5);
}

TEST(StatusLineUsage, NoReading) {
  // Valid limits are reused for the session id cases, so only the id can be the reason for
  // rejection.
  std::string limits = fiveHour("10", kLater);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty session id", input(limits, "\"\"")},
      {"not a UUID", input(limits, "\"5a8ce2f0-1b2c-4d3e-8f90-0123456789abc\"")},
      {"no hyphens", input(limits, "\"5a8ce2f01b2c4d3e8f900123456789ab\"")},
      {"braced", input(limits, "\"{5a8ce2f0-1b2c-4d3e-8f90-0123456789ab}\"")},
      {"number id", input(limits, "42")},
      {"no session id", "{\"rate_limits\":" + limits + "}"},
      {"rate_limits not an object", input("[1]")},
      {"no windows", input("{}")},
      {"windows not objects", input("{\"five_hour\":1,\"seven_day\":\"x\"}")},
      {"not JSON", "session_id: x"},
      {"array root", "[" + input(limits) + "]"},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseStatusLineUsage(c.text, kNow), std::nullopt) << c.name;
}

TEST(StatusLineUsage, SizeLimit) {
  std::string valid = input(fiveHour("10", kLater));
  // Trailing spaces are legal JSON whitespace, so the two inputs differ in length alone: exactly
  // the limit passes, one byte more does not.
  std::string atLimit = valid + std::string(kLargestStatusLineInput - valid.size(), ' ');
  EXPECT_TRUE(parseStatusLineUsage(atLimit, kNow).has_value());
  EXPECT_EQ(parseStatusLineUsage(atLimit + " ", kNow), std::nullopt);  // 1,048,577 bytes
}

TEST(ClaudeUsageFile, WrittenAtomicallyAndReadBack) {
  TempDir dir;
  fs::path file = claudeUsageFile(dir.path() / "claude-home");
  EXPECT_EQ(file.filename(), "ravelind-usage.json");
  // A file that does not exist yet reads as no reading, not as an error.
  EXPECT_EQ(readClaudeUsageFile(file), std::nullopt);

  // The extra 250 ms must vanish in the file, which is why observedAt reads back as kNow and not
  // as usage->observedAt.
  auto usage = parseStatusLineUsage(input(fiveHour("37.5", "1750003600")), kNow + std::chrono::milliseconds(250));
  ASSERT_TRUE(usage);
  writeClaudeUsageFile(file, *usage);
  EXPECT_EQ(readFile(file),
            "{\"observedAt\":\"2025-06-15T15:06:40Z\",\"periods\":[{\"minutes\":300,\"remaining\":0.625,"
            "\"resetsAt\":\"2025-06-15T16:06:40Z\"}],\"sessionID\":\"5a8cE2f0-1b2c-4d3e-8f90-0123456789AB\"}");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask keeps the permission, set-id and sticky bits and drops the file type. What remains
  // must be read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  auto back = readClaudeUsageFile(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sessionID, usage->sessionID);
  EXPECT_EQ(back->observedAt, kNow);  // whole seconds in the file
  EXPECT_EQ(back->periods, usage->periods);

  // Valid JSON without the other fields counts as no reading.
  writeFile(file, "{\"sessionID\":\"x\"}");
  EXPECT_EQ(readClaudeUsageFile(file), std::nullopt);
  // A regular file stands where the directory would have to be, so the write must throw instead of
  // failing silently.
  writeFile(dir.path() / "blocker", "x");
  EXPECT_ANY_THROW(writeClaudeUsageFile(claudeUsageFile(dir.path() / "blocker"), *usage));
}

TEST(ClaudeAccount, BuiltFromTheReadingWithRenewedWindowsDropped) {
  Device device;
  device.id = "0f8e2a4c-1111-4222-8333-444455556666";
  device.shortName = "Ada's Workstation";
  ClaudeUsage usage{
      kSession,
      kNow,
      {QuotaPeriod{300, 0.625, kNow + std::chrono::hours(1)}, QuotaPeriod{10080, 0.4, kNow + std::chrono::days(6)}}};

  ProviderAccount fresh = claudeAccount(usage, device, kNow);
  EXPECT_EQ(fresh.id, "anthropic:local:0f8e2a4c-1111-4222-8333-444455556666");
  EXPECT_EQ(fresh.provider, Provider::anthropic);
  EXPECT_EQ(fresh.plan, "Claude Code");
  EXPECT_EQ(fresh.shortPlan, "Claude Code");
  EXPECT_EQ(fresh.handle, "Ada's Workstation");
  EXPECT_EQ(fresh.window, QuotaWindow::rollingWindow);
  EXPECT_EQ(fresh.burnRatePerHour, 0);
  EXPECT_FALSE(fresh.isFavorite);
  EXPECT_EQ(fresh.autoPauseNote, std::nullopt);
  EXPECT_EQ(fresh.mappings, (std::vector<HarnessMapping>{{HarnessKind::claudeCode, device.id, false}}));
  EXPECT_EQ(fresh.lastUpdatedAt, kNow);
  EXPECT_EQ(fresh.quotaPeriods, usage.periods);
  // The headline figures come from the five-hour window even though the weekly one has less left,
  // 0.4: remaining is not the minimum over the periods.
  EXPECT_EQ(fresh.remaining, 0.625);
  EXPECT_EQ(fresh.resetsAt, kNow + std::chrono::hours(1));

  // By the collection two hours later the five-hour window has renewed.
  ProviderAccount later = claudeAccount(usage, device, kNow + std::chrono::hours(2));
  ASSERT_TRUE(later.quotaPeriods);
  ASSERT_EQ(later.quotaPeriods->size(), 1u);
  EXPECT_EQ(later.quotaPeriods->front().minutes, 10080);
  EXPECT_EQ(later.remaining, 0.4);
  EXPECT_EQ(later.resetsAt, kNow + std::chrono::days(6));
  // Still the time of the observation, not of the later collection, so an old reading does not
  // look fresh.
  EXPECT_EQ(later.lastUpdatedAt, kNow);

  ProviderAccount expired = claudeAccount(usage, device, kNow + std::chrono::days(7));
  // After seven days both windows have renewed. The list is then present but empty, while
  // remaining and resetsAt are absent.
  EXPECT_EQ(expired.quotaPeriods, std::vector<QuotaPeriod>{});
  EXPECT_EQ(expired.remaining, std::nullopt);
  EXPECT_EQ(expired.resetsAt, std::nullopt);
}

}  // namespace
}  // namespace ravelind
