// Provider accounts with their quota readings, and the quota snapshot the Claude status line
// leaves behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"
#include "model/harness_kind.h"

namespace ravelind {

enum class Provider : std::uint8_t { anthropic, openai, moonshot, google, xai, deepseek, local };
template <>
struct EnumNames<Provider> {
  static constexpr std::array<std::string_view, 7> names{"anthropic", "openai",   "moonshot", "google",
                                                         "xai",       "deepseek", "local"};
};

enum class QuotaWindow { rollingWindow, billingCycle, quotaCycle, unmetered };
template <>
struct EnumNames<QuotaWindow> {
  static constexpr std::array<std::string_view, 4> names{"rollingWindow", "billingCycle", "quotaCycle", "unmetered"};
};

// One quota window reading.
struct QuotaPeriod {
  std::optional<std::int64_t> minutes;  // 300 for five hours, 10080 for a week
  double remaining = 0;                 // share left, 0 to 1
  Date resetsAt;
  bool operator==(const QuotaPeriod&) const = default;
};

// Which harness on which computer uses an account.
struct HarnessMapping {
  HarnessKind harness = HarnessKind::claudeCode;
  std::string deviceID;
  bool isSecondary = false;
  bool operator==(const HarnessMapping&) const = default;
};

struct ProviderAccount {
  std::string id;
  Provider provider = Provider::anthropic;
  std::string plan;
  std::string shortPlan;
  std::string handle;
  std::optional<double> remaining;
  std::optional<Date> resetsAt;
  QuotaWindow window = QuotaWindow::rollingWindow;
  std::int64_t burnRatePerHour = 0;
  bool isFavorite = false;
  std::optional<std::string> autoPauseNote;
  std::vector<HarnessMapping> mappings;
  Date lastUpdatedAt;
  // When present, `remaining` and `resetsAt` mirror its first entry.
  std::optional<std::vector<QuotaPeriod>> quotaPeriods;

  bool operator==(const ProviderAccount&) const = default;

  // The quota windows still running at `now` (a window ending exactly at `now` has expired).
  [[nodiscard]] std::vector<QuotaPeriod> activeQuotaPeriods(Date now) const;
  // Forgets the readings of windows that ended at or before `now`.
  void dropExpiredQuota(Date now);
};

// A quota snapshot taken from the Claude status line.
struct ClaudeUsage {
  std::string sessionID;
  Date observedAt;
  std::vector<QuotaPeriod> periods;
};

template <>
struct JsonCodec<QuotaPeriod> {
  static void encode(JsonWriter& w, const QuotaPeriod& v);
  static QuotaPeriod decode(JsonElement e);
};
template <>
struct JsonCodec<HarnessMapping> {
  static void encode(JsonWriter& w, const HarnessMapping& v);
  static HarnessMapping decode(JsonElement e);
};
template <>
struct JsonCodec<ProviderAccount> {
  static void encode(JsonWriter& w, const ProviderAccount& v);
  static ProviderAccount decode(JsonElement e);
};
template <>
struct JsonCodec<ClaudeUsage> {
  static void encode(JsonWriter& w, const ClaudeUsage& v);
  static ClaudeUsage decode(JsonElement e);
};

}  // namespace ravelind
