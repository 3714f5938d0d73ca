// Numbers as the OpenCode and ZCode databases store them: counts and costs read from column text
// or from JSON values inside message data. Pure functions; nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <simdjson.h>

namespace ravelind {

// A token count stored as text: a decimal integer with an optional "+" or "-" sign and nothing
// else, clamped to 0 … 10^12 (longer digit runs clamp too). Anything else, fractions included,
// gives 0.
[[nodiscard]] std::int64_t storedCount(std::optional<std::string_view> text);
// A token count in JSON: a number's integer part, clamped to 0 … 10^12; a string is read as text
// above; anything else (booleans included) gives 0.
[[nodiscard]] std::int64_t storedCount(std::optional<simdjson::dom::element> value);

// A cost stored as text: the whole text a decimal floating-point number, finite and above 0.
[[nodiscard]] std::optional<double> storedCost(std::optional<std::string_view> text);

}  // namespace ravelind
