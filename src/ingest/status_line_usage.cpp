#include "ingest/status_line_usage.h"

#include <array>
#include <chrono>
#include <cmath>
#include <string>

#include <simdjson.h>

#include "json/codec.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/read_only_file.h"

namespace ravelind {
namespace {

// 4001-01-01T00:00:00Z, the latest reset time taken as real.
constexpr Date kDistantFuture = std::chrono::sys_days(std::chrono::year(4001) / 1 / 1);
constexpr double kDistantFutureSeconds =
    static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(kDistantFuture.time_since_epoch()).count());

// A usage file is a few hundred bytes; anything larger is not one of ours.
constexpr std::size_t kLargestUsageFile = 1'048'576;

struct Window {
  std::string_view key;
  std::int64_t minutes;
};
constexpr std::array<Window, 2> kWindows{{{"five_hour", 300}, {"seven_day", 10080}}};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hex digits with hyphens, either letter case.
bool isCanonicalUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !isHex(text[i])) return false;
  }
  return true;
}

// A JSON number; booleans are not numbers here.
std::optional<double> number(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::element value;
  if (object.at_key(key).get(value) != simdjson::SUCCESS || !value.is_number()) return std::nullopt;
  double result = 0;
  if (value.get_double().get(result) != simdjson::SUCCESS) return std::nullopt;
  return result;
}

std::optional<QuotaPeriod> readWindow(simdjson::dom::object limits, const Window& window, Date now) {
  simdjson::dom::object object;
  if (limits.at_key(window.key).get(object) != simdjson::SUCCESS) return std::nullopt;
  auto used = number(object, "used_percentage");
  if (!used || !(*used >= 0 && *used <= 100)) return std::nullopt;
  auto resets = number(object, "resets_at");
  // Checked in seconds first so that no value outside the date range is ever converted.
  if (!resets || !std::isfinite(*resets) || !(*resets<kDistantFutureSeconds&& * resets> - kDistantFutureSeconds)) {
    return std::nullopt;
  }
  Date resetsAt = dateFromUnixSeconds(*resets);
  if (resetsAt <= now || resetsAt >= kDistantFuture) return std::nullopt;
  return QuotaPeriod{window.minutes, 1 - *used / 100, resetsAt};
}

}  // namespace

std::optional<ClaudeUsage> parseStatusLineUsage(std::string_view input, Date now) {
  if (input.size() > kLargestStatusLineInput) return std::nullopt;
  simdjson::dom::parser parser;
  simdjson::dom::object root;
  if (parser.parse(input.data(), input.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
  std::string_view sessionID;
  if (root.at_key("session_id").get(sessionID) != simdjson::SUCCESS || !isCanonicalUUID(sessionID)) return std::nullopt;
  simdjson::dom::object limits;
  if (root.at_key("rate_limits").get(limits) != simdjson::SUCCESS) return std::nullopt;
  ClaudeUsage usage;
  for (const Window& window : kWindows) {
    if (auto period = readWindow(limits, window, now)) usage.periods.push_back(*period);
  }
  if (usage.periods.empty()) return std::nullopt;
  usage.sessionID = std::string(sessionID);
  usage.observedAt = now;
  return usage;
}

std::filesystem::path claudeUsageFile(const std::filesystem::path& claudeHome) {
  return claudeHome / std::string(kClaudeUsageFileName);
}

void writeClaudeUsageFile(const std::filesystem::path& file, const ClaudeUsage& usage) {
  writeFileAtomically(file, encodeJson(usage));
}

std::optional<ClaudeUsage> readClaudeUsageFile(const std::filesystem::path& file) {
  try {
    // Our own file, always replaced whole by a rename: a link, FIFO or device in its place was put
    // there by something else and is not read (a FIFO would block the collection for good).
    auto bytes = readSideFile(file, kLargestUsageFile, ReadOnlyFile::Links::refuse);
    if (!bytes) return std::nullopt;
    return decodeJson<ClaudeUsage>(*bytes);
  } catch (const Error&) {
    return std::nullopt;
  }
}

ProviderAccount claudeAccount(const ClaudeUsage& usage, const Device& device, Date now) {
  ProviderAccount account;
  account.id = "anthropic:local:" + device.id;
  account.provider = Provider::anthropic;
  account.plan = "Claude Code";
  account.shortPlan = "Claude Code";
  account.handle = device.shortName;
  account.window = QuotaWindow::rollingWindow;
  account.burnRatePerHour = 0;
  account.isFavorite = false;
  account.mappings = {HarnessMapping{HarnessKind::claudeCode, device.id, false}};
  account.lastUpdatedAt = usage.observedAt;
  account.quotaPeriods = usage.periods;
  account.dropExpiredQuota(now);
  return account;
}

}  // namespace ravelind
