#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <array>
#include <string>
#include <string_view>

#include "platform/short_time.h"

namespace ravelind {
namespace {

// The time format with its shorthands spelled out, so the seconds can be found.
std::string expandedTimeFormat(std::string_view format, std::string_view ampm) {
  std::string expanded;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      expanded += format[i];
      continue;
    }
    char conversion = format[++i];
    if (conversion == 'T') {
      expanded += "%H:%M:%S";
    } else if (conversion == 'r') {
      expanded += ampm.empty() ? std::string_view("%I:%M:%S %p") : ampm;
    } else if (conversion == 'X') {
      // The format naming itself would loop; the 24-hour form is what it stands for.
      expanded += "%H:%M:%S";
    } else {
      expanded += '%';
      expanded += conversion;
    }
  }
  return expanded;
}

bool isSecondsAt(std::string_view format, std::size_t i) {
  if (format.compare(i, 2, "%S") == 0) return true;
  return format.compare(i, 3, "%OS") == 0 || format.compare(i, 3, "%ES") == 0;
}

// Drops the seconds and what only belongs to them: the separator before them when it is ":" or
// "." ("%I:%M:%S %p"), otherwise the unit word after them ("%H時%M分%S秒").
std::string withoutSeconds(std::string_view format) {
  std::string out;
  for (std::size_t i = 0; i < format.size();) {
    if (!isSecondsAt(format, i)) {
      if (format[i] == '%' && i + 1 < format.size()) {
        out += format.substr(i, 2);
        i += 2;
      } else {
        out += format[i++];
      }
      continue;
    }
    i += format[i + 1] == 'S' ? 2 : 3;
    if (!out.empty() && (out.back() == ':' || out.back() == '.')) {
      out.pop_back();
    } else {
      while (i < format.size() && format[i] != '%' && format[i] != ' ') ++i;
    }
  }
  return out;
}

}  // namespace

std::string shortTimeFormat(std::string_view timeFormat, std::string_view ampmFormat) {
  return withoutSeconds(expandedTimeFormat(timeFormat, ampmFormat));
}

std::string shortLocalTime(std::chrono::sys_time<std::chrono::microseconds> instant) {
  locale_t locale = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) locale = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) locale = LC_GLOBAL_LOCALE;
  std::string format = shortTimeFormat(::nl_langinfo_l(T_FMT, locale), ::nl_langinfo_l(T_FMT_AMPM, locale));

  std::time_t seconds =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count());
  std::tm local{};
  ::tzset();
  ::localtime_r(&seconds, &local);
  std::array<char, 128> text{};
  std::size_t length = ::strftime_l(text.data(), text.size(), format.c_str(), &local, locale);
  if (locale != LC_GLOBAL_LOCALE) ::freelocale(locale);
  if (length == 0) {
    // Only a format that writes nothing or more than fits; the plain form says the same.
    length = ::strftime(text.data(), text.size(), "%H:%M", &local);
  }
  return std::string(text.data(), length);
}

}  // namespace ravelind
