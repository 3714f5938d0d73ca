/*
 * Converts instants to and from Unix seconds and text. Both parsers take the first 19 characters
 * through readDateTime and differ in what may follow: a single "Z", or an optional fraction and a
 * zone. Text that does not fit gives an empty optional, not an exception. Writing splits the
 * instant into calendar parts and fills fixed positions of a buffer.
 */
#include "json/date.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ravelind {
namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::seconds;

// Accepts exactly count ASCII digits, with no sign or space. On false, value may hold a partial
// result, so callers must not use it.
bool readDigits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t k = pos; k < pos + count; ++k) {
    char c = text[k];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// Reads "YYYY-MM-DDTHH:MM:SS" at the start of text.
std::optional<Date> readDateTime(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The length test comes first so that the direct indexing after it stays in range. Anything
  // beyond the 19 characters is left for the caller to judge.
  if (text.size() < 19 || !readDigits(text, 0, 4, year) || text[4] != '-' || !readDigits(text, 5, 2, month) ||
      text[7] != '-' || !readDigits(text, 8, 2, day) || text[10] != 'T' || !readDigits(text, 11, 2, hour) ||
      text[13] != ':' || !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // Must come before the conversion to sys_days, which would turn February 30 into a day in March.
  // A leap second written as 60 is refused.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return Date(std::chrono::sys_days(ymd)) + std::chrono::hours(hour) + std::chrono::minutes(minute) + seconds(second);
}

}  // namespace

Date dateFromUnixSeconds(double value) {
  // Saturate far outside any real date (about ±285,000 years) instead of overflowing the clock.
  constexpr double kLimit = 9.0e12;
  // std::clamp would let NaN through, and casting NaN to an integer is undefined, so NaN becomes
  // the epoch.
  if (std::isnan(value)) value = 0;
  value = std::clamp(value, -kLimit, kLimit);
  // Floor rounds toward the past before 1970 too: -1.5 microseconds becomes -2, where the cast
  // alone would give -1. The clamp keeps the product within 9.0e18, below the int64 limit of about
  // 9.22e18.
  return Date(microseconds(static_cast<std::int64_t>(std::floor(value * 1e6))));
}

// Counts beyond 2^53 microseconds, about 285 years from 1970, are rounded to the nearest double.
double unixSeconds(Date date) { return static_cast<double>(date.time_since_epoch().count()) / 1e6; }

void appendRecordDate(std::string& out, Date date) {
  // Floor, unlike a duration cast, keeps the time of day non-negative before 1970: half a second
  // before the epoch gives 1969-12-31T23:59:59.
  auto whole = floor<seconds>(date);
  auto day = floor<days>(whole);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss<seconds> time(whole - day);
  char buffer[32];
  int year = static_cast<int>(ymd.year());
  // Four-digit years are the only ones the record form can read back; clamp the rest.
  if (year < 0) year = 0;
  if (year > 9999) year = 9999;
  buffer[0] = static_cast<char>('0' + year / 1000);
  buffer[1] = static_cast<char>('0' + year / 100 % 10);
  buffer[2] = static_cast<char>('0' + year / 10 % 10);
  buffer[3] = static_cast<char>('0' + year % 10);
  auto two = [&](int at, unsigned v) {
    buffer[at] = static_cast<char>('0' + v / 10);
    buffer[at + 1] = static_cast<char>('0' + v % 10);
  };
  buffer[4] = '-';
  two(5, static_cast<unsigned>(ymd.month()));
  buffer[7] = '-';
  two(8, static_cast<unsigned>(ymd.day()));
  buffer[10] = 'T';
  two(11, static_cast<unsigned>(time.hours().count()));
  buffer[13] = ':';
  two(14, static_cast<unsigned>(time.minutes().count()));
  buffer[16] = ':';
  two(17, static_cast<unsigned>(time.seconds().count()));
  buffer[19] = 'Z';
  out.append(buffer, 20);
}

std::string formatRecordDate(Date date) {
  std::string out;
  appendRecordDate(out, date);
  return out;
}

std::optional<Date> parseRecordDate(std::string_view text) {
  if (text.size() != 20 || text[19] != 'Z') return std::nullopt;
  return readDateTime(text);
}

std::optional<Date> parseTimestamp(std::string_view text) {
  std::optional<Date> base = readDateTime(text);
  if (!base) return std::nullopt;
  std::size_t pos = 19;
  microseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t micros = 0;
    int kept = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the sixth are checked but dropped, so ".1234567" gives 123456 and micros
      // cannot overflow.
      if (kept < 6) {
        micros = micros * 10 + (text[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales a short fraction up to microseconds: ".5" reads as 5 and becomes 500000.
    while (kept < 6) {
      micros *= 10;
      ++kept;
    }
    fraction = microseconds(micros);
  }
  // A zone is required; a time without one is rejected.
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    if (pos + 1 != text.size()) return std::nullopt;
    return *base + fraction;
  }
  if (text[pos] != '+' && text[pos] != '-') return std::nullopt;
  // For 09:30:05+02:00 the sign is 1, so two hours are subtracted, giving 07:30:05Z.
  int sign = text[pos] == '+' ? 1 : -1;
  int hours, minutes;
  std::string_view rest = text.substr(pos + 1);
  if (rest.size() == 5 && rest[2] == ':') {
    if (!readDigits(rest, 0, 2, hours) || !readDigits(rest, 3, 2, minutes)) return std::nullopt;
  } else if (rest.size() == 4) {
    if (!readDigits(rest, 0, 2, hours) || !readDigits(rest, 2, 2, minutes)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (hours > 23 || minutes > 59) return std::nullopt;
  // Local time = UTC + offset, so UTC = local time - offset.
  return *base + fraction - sign * (std::chrono::hours(hours) + std::chrono::minutes(minutes));
}

}  // namespace ravelind
