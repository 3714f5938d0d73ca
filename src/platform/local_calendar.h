// Calendar days in the user's time zone (the TZ environment variable, else the system's).
#pragma once

#include <chrono>

namespace ravelind {

using LocalInstant = std::chrono::sys_time<std::chrono::microseconds>;

// Midnight at the start of the local calendar day that contains `instant`.
[[nodiscard]] LocalInstant startOfLocalDay(LocalInstant instant);
// Midnight at the start of the local calendar day before the one that contains `instant` (a day
// may be 23 or 25 hours long across a daylight-saving change).
[[nodiscard]] LocalInstant startOfPreviousLocalDay(LocalInstant instant);

}  // namespace ravelind
