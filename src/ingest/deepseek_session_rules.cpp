/*
 * Turns harness time values of several JSON types into dates and folds a session's usage samples
 * into its totals. Both epochTime overloads end in dateFromEpochValue, which picks the unit and
 * checks the range; a JSON string goes through the text overload first. A value that cannot be
 * used gives an empty optional. completeSessionTotals works apart from them.
 */
#include "ingest/deepseek_session_rules.h"

#include <charconv>
#include <cmath>

namespace ravelind {
namespace {

// 10000-01-01T00:00:00Z in seconds since 1970.
constexpr double kEndOfRecordDates = 253'402'300'800.0;

std::optional<Date> dateFromEpochValue(double value) {
  if (!std::isfinite(value) || !(value > 0)) return std::nullopt;
  double seconds = value > kEpochMillisecondsThreshold ? value / 1000.0 : value;
  // Compared after the division, so 253'402'300'800'000 ms is the first millisecond value refused.
  if (seconds >= kEndOfRecordDates) return std::nullopt;
  return dateFromUnixSeconds(seconds);
}

}  // namespace

std::optional<Date> epochTime(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits = *text;
  // from_chars refuses a leading "+", which a decimal number may carry.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  double value = 0;
  const char* end = digits.data() + digits.size();
  auto [stop, error] = std::from_chars(digits.data(), end, value, std::chars_format::general);
  // The number must fill the whole text: "12s" stops early and gives no time. "inf" and "nan" do
  // parse, and dateFromEpochValue refuses them.
  if (error != std::errc() || stop != end) return std::nullopt;
  return dateFromEpochValue(value);
}

std::optional<Date> epochTime(std::optional<simdjson::dom::element> value) {
  if (!value) return std::nullopt;
  // Matching the type first is what makes each value_unsafe call valid.
  switch (value->type()) {
    case simdjson::dom::element_type::INT64:
      return dateFromEpochValue(static_cast<double>(value->get_int64().value_unsafe()));
    case simdjson::dom::element_type::UINT64:
      return dateFromEpochValue(static_cast<double>(value->get_uint64().value_unsafe()));
    case simdjson::dom::element_type::DOUBLE:
      return dateFromEpochValue(value->get_double().value_unsafe());
    case simdjson::dom::element_type::STRING:
      return epochTime(std::optional<std::string_view>(value->get_string().value_unsafe()));
    default:
      return std::nullopt;
  }
}

ParsedHarnessSession completeSessionTotals(ParsedHarnessSession parsed) {
  std::int64_t in = 0;
  std::int64_t out = 0;
  const std::string* model = nullptr;
  for (const UsageSample& sample : parsed.usage) {
    in = addTokens(in, sample.tokensIn);
    out = addTokens(out, sample.tokensOut);
    // Points into parsed.usage, which must stay unchanged until the copy below.
    if (sample.model) model = &*sample.model;
  }
  parsed.session.tokensIn = in;
  parsed.session.tokensOut = out;
  if (model != nullptr) parsed.session.model = *model;
  return parsed;
}

}  // namespace ravelind
