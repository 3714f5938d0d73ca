/*
 * Checks the formatting of a time as hours and minutes in the user's locale and time zone. Two
 * fixed instants, morning and evening, go through shortLocalTime under chosen LC_ALL and TZ
 * values, while shortTimeFormat is tested on format strings directly, so those cases need no
 * installed locale. Scoped guards set the variables and restore them afterwards.
 */
#include <gtest/gtest.h>

#include <locale.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/short_time.h"

namespace ravelind {
namespace {

// Sets an environment variable for the test's length.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied, since the setenv below may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Tries to load the locale's time category; a null handle means it is not installed. A loaded
// handle has to be freed again.
bool localeExists(const char* name) {
  locale_t locale = newlocale(LC_TIME_MASK, name, static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return false;
  freelocale(locale);
  return true;
}

// 2027-01-15 10:42:37 UTC, and 22:42:37 twelve hours later.
const auto kMorning = std::chrono::sys_time<std::chrono::microseconds>(std::chrono::seconds(1'800'009'757));
const auto kEvening = kMorning + std::chrono::hours(12);

TEST(ShortLocalTime, HoursAndMinutesAsTheLocaleWritesThem) {
  ScopedVariable zone("TZ", "UTC");
  struct Case {
    const char* locale;
    std::string morning, evening;
  } cases[] = {
      {"C", "10:42", "22:42"},
      {"an-unknown-locale", "10:42", "22:42"},
      {"en_US.UTF-8", "10:42 AM", "10:42 PM"},
      {"de_DE.UTF-8", "10:42", "22:42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    // A locale that is not installed would give the fallback form and fail for no good reason. The
    // unknown name is exempt because that fallback is what it tests.
    if (std::string(c.locale) != "an-unknown-locale" && !localeExists(c.locale)) continue;  // not installed here
    // LC_ALL overrides both LC_TIME and LANG, so the machine's own settings cannot interfere.
    ScopedVariable all("LC_ALL", c.locale);
    EXPECT_EQ(shortLocalTime(kMorning), c.morning);
    EXPECT_EQ(shortLocalTime(kEvening), c.evening);
  }
}

TEST(ShortLocalTime, TheSecondsLeaveEveryFormWithTheirSeparatorOrUnit) {
  // The second column is the form that %r stands for; when it is empty, %I:%M:%S %p is assumed.
  // Compound forms are expanded first: %T becomes %H:%M:%S and then loses ":%S". In "%%S" the
  // percent sign is literal, so that S is text and stays.
  struct Case {
    const char* format;
    const char* ampm;
    const char* shortened;
  } cases[] = {
      {"%H:%M:%S", "", "%H:%M"},
      {"%T", "", "%H:%M"},
      {"%r", "%I:%M:%S %p", "%I:%M %p"},
      {"%r", "", "%I:%M %p"},
      {"%l:%M:%S %p %Z", "", "%l:%M %p %Z"},
      {"%H.%M.%S", "", "%H.%M"},
      {"%H\u6642%M\u5206%S\u79D2", "", "%H\u6642%M\u5206"},
      {"%Hh%Mm%OSs", "", "%Hh%Mm"},
      {"%X", "", "%H:%M"},
      {"%H:%M", "", "%H:%M"},
      {"%%S %H:%M", "", "%%S %H:%M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(shortTimeFormat(c.format, c.ampm), c.shortened);
  }
}

TEST(ShortLocalTime, TheTimeZoneIsTheUsers) {
  ScopedVariable all("LC_ALL", "C");
  ScopedVariable zone("TZ", "Asia/Kolkata");  // UTC+5:30 all year
  // 10:42 UTC plus 5:30 is 16:12; the half hour also shows that minutes are shifted and not just
  // hours.
  EXPECT_EQ(shortLocalTime(kMorning), "16:12");
}

}  // namespace
}  // namespace ravelind
