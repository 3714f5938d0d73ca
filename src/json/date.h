// Instants and their text forms.
//
// `Date` keeps microseconds in memory. Records are written with whole seconds in UTC
// ("2025-03-01T09:30:05Z") and read back only from exactly that form. Harness logs are read
// leniently: fractional seconds and numeric offsets ("+02:00") are accepted and applied.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ravelind {

using Date = std::chrono::sys_time<std::chrono::microseconds>;

// The system clock's time now, to the microsecond.
[[nodiscard]] inline Date currentTime() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Builds a Date from seconds (with fraction) since 1970-01-01T00:00:00Z; values beyond about
// ±285,000 years saturate there.
[[nodiscard]] Date dateFromUnixSeconds(double seconds);
[[nodiscard]] double unixSeconds(Date date);

// The record form: whole seconds (any fraction dropped, rounding toward the past), UTC, "Z".
[[nodiscard]] std::string formatRecordDate(Date date);
void appendRecordDate(std::string& out, Date date);

// Reads the record form only: "YYYY-MM-DDTHH:MM:SSZ" with a valid calendar date and time.
[[nodiscard]] std::optional<Date> parseRecordDate(std::string_view text);

// Reads a harness timestamp: "YYYY-MM-DDTHH:MM:SS", optional fraction of any length (kept to the
// microsecond), then "Z" or an offset "+HH:MM" / "-HH:MM" / "+HHMM" (applied).
[[nodiscard]] std::optional<Date> parseTimestamp(std::string_view text);

}  // namespace ravelind
