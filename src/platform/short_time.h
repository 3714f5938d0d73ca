// The time of day as the user's locale writes it briefly: hours and minutes without seconds and
// without a date ("10:42 AM" in en_US, "10:42" in de_DE and in the C locale). For messages that
// say when something happened today.
//
// The locale is the one the environment names for LC_TIME (LC_ALL, LC_TIME, LANG), read on every
// call without touching the process's global locale; a name the system does not know means the C
// locale. The time zone is TZ, else the system's. Never fails.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace ravelind {

[[nodiscard]] std::string shortLocalTime(std::chrono::sys_time<std::chrono::microseconds> instant);

// The strftime format of a locale's time of day (its T_FMT, with T_FMT_AMPM for "%r") turned into
// hours and minutes only: "%r" with "%I:%M:%S %p" gives "%I:%M %p", "%H時%M分%S秒" gives "%H時%M分".
[[nodiscard]] std::string shortTimeFormat(std::string_view timeFormat, std::string_view ampmFormat);

}  // namespace ravelind
