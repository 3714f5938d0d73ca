/*
 * Turns stored counts and costs into numbers that callers can use without further range checks.
 * JSON strings go through the same text rules as column text, so "42" counts alike in both places.
 * Unusable counts become 0, whereas an unusable cost becomes absent.
 */
#include "ingest/sqlite_stored_values.h"

#include <charconv>
#include <cmath>

#include "ingest/line_fields.h"

namespace ravelind {

std::int64_t storedCount(std::optional<std::string_view> text) {
  if (!text || text->empty()) return 0;
  std::string_view digits = *text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone sign has no digits left here.
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  if (negative) return 0;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Only digits remain, so overflow means a huge count: twenty-five nines give the cap, not 0.
  if (error == std::errc::result_out_of_range) return line::kMaxTokenCount;
  return value > line::kMaxTokenCount ? line::kMaxTokenCount : value;
}

std::int64_t storedCount(std::optional<simdjson::dom::element> value) {
  if (!value) return 0;
  switch (value->type()) {
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      return line::tokenCount(value);
    case simdjson::dom::element_type::STRING:
      // The explicit optional selects the text overload; value_unsafe relies on the STRING case
      // just matched.
      return storedCount(std::optional<std::string_view>(value->get_string().value_unsafe()));
    default:
      return 0;
  }
}

std::optional<double> storedCost(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view number = *text;
  if (number.front() == '+') number.remove_prefix(1);  // from_chars refuses the sign, a decimal number may have it
  double value = 0;
  const char* end = number.data() + number.size();
  auto [stop, error] = std::from_chars(number.data(), end, value, std::chars_format::general);
  // Requiring stop == end rejects "1.5x", and isfinite rejects "inf", which from_chars accepts.
  if (error != std::errc() || stop != end || !std::isfinite(value) || !(value > 0)) return std::nullopt;
  return value;
}

}  // namespace ravelind
