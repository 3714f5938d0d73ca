/*
 * Finds a local midnight by splitting the instant into local date fields, clearing the time and
 * letting mktime turn them back.
 */
#include <ctime>

#include "platform/local_calendar.h"

namespace ravelind {
namespace {

LocalInstant localMidnight(LocalInstant instant, int dayOffset) {
  std::time_t seconds =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count());
  std::tm local{};
  ::tzset();
  ::localtime_r(&seconds, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // Steps by calendar day, not by 24 hours. mktime normalises the result: day 1 minus 1 is day 0,
  // the last day of the previous month.
  local.tm_mday += dayOffset;
  local.tm_isdst = -1;  // let mktime decide for that date
  std::time_t midnight = ::mktime(&local);
  return LocalInstant(std::chrono::seconds(midnight));
}

}  // namespace

LocalInstant startOfLocalDay(LocalInstant instant) { return localMidnight(instant, 0); }
LocalInstant startOfPreviousLocalDay(LocalInstant instant) { return localMidnight(instant, -1); }

}  // namespace ravelind
