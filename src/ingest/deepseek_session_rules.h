// Rules shared by the DeepSeek Harness reader and the SQLite readers: reading the harnesses' epoch
// times and deriving a session's token totals from its usage samples. Pure functions; nothing here
// throws.
#pragma once

#include <optional>
#include <string_view>

#include <simdjson.h>

#include "json/date.h"
#include "model/agent_session.h"

namespace ravelind {

// Times above this count milliseconds, not seconds (10^10 s lies in the year 2286).
inline constexpr double kEpochMillisecondsThreshold = 10'000'000'000.0;

// A harness time value: a JSON number (not a boolean) or a string holding a decimal number, greater
// than 0 and finite, in seconds since 1970 or in milliseconds when above 10^10. Values that land
// after 9999-12-31T23:59:59Z give no time: the record form cannot write them and the in-memory
// date would overflow.
[[nodiscard]] std::optional<Date> epochTime(std::optional<simdjson::dom::element> value);
// The same for a value stored as text (an SQLite column, a JSON string).
[[nodiscard]] std::optional<Date> epochTime(std::optional<std::string_view> text);

// The session with tokensIn / tokensOut set to the sums over its usage and its model set to the
// model of the last sample that has one (unchanged when none has).
[[nodiscard]] ParsedHarnessSession completeSessionTotals(ParsedHarnessSession parsed);

}  // namespace ravelind
