// Tolerant access to the fields of one parsed harness line. A key that is missing or holds the
// wrong JSON type reads as absent; nothing here throws. The views point into the parsed line and
// live only as long as the parser that produced them is not reused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <simdjson.h>

namespace ravelind::line {

using Object = simdjson::dom::object;
using Element = simdjson::dom::element;

[[nodiscard]] std::optional<Element> field(Object object, std::string_view key);
[[nodiscard]] std::optional<std::string_view> string(Object object, std::string_view key);
[[nodiscard]] std::optional<bool> boolean(Object object, std::string_view key);
// The object under key, or an empty object when missing or not an object.
[[nodiscard]] Object objectOrEmpty(Object object, std::string_view key);
[[nodiscard]] std::optional<Object> object(Object object, std::string_view key);
[[nodiscard]] bool has(Object object, std::string_view key);
// A JSON number (not a boolean) as a double.
[[nodiscard]] std::optional<double> number(Object object, std::string_view key);

inline constexpr std::int64_t kMaxTokenCount = 1'000'000'000'000;

// A token figure: a number's integer part (booleans count as 1 and 0), clamped to 0 … 10^12;
// missing, null or text give 0.
[[nodiscard]] std::int64_t tokenCount(std::optional<Element> value);
[[nodiscard]] inline std::int64_t tokenCount(Object object, std::string_view key) {
  return tokenCount(field(object, key));
}

}  // namespace ravelind::line
