/*
 * Checks the conversions between dates and text or Unix seconds against instants built directly
 * from microseconds. The record format is strict and holds whole seconds, whereas the harness
 * timestamp parser also takes fractions and zone offsets. Conversion from floating-point seconds
 * must clamp values too large to represent.
 */
#include "json/date.h"

#include <gtest/gtest.h>

namespace ravelind {
namespace {

using std::chrono::microseconds;

// The microseconds are added, also for negative seconds: at(-1, 500000) is half a second before
// 1970.
Date at(long long unixSecondsValue, long long micros = 0) {
  return Date(microseconds(unixSecondsValue * 1000000 + micros));
}

// In the last case, rounding toward zero would give 1970-01-01T00:00:00Z.
TEST(RecordDate, WritesWholeSecondsDroppingTheFraction) {
  EXPECT_EQ(formatRecordDate(at(1740821405)), "2025-03-01T09:30:05Z");
  EXPECT_EQ(formatRecordDate(at(1740821405, 999999)), "2025-03-01T09:30:05Z");
  EXPECT_EQ(formatRecordDate(at(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatRecordDate(at(-1, 500000)), "1969-12-31T23:59:59Z");  // toward the past
}

// Impossible dates such as February 30 are refused rather than rolled over. The last string starts
// with a full-width digit, which is not ASCII.
TEST(RecordDate, ReadsOnlyTheExactForm) {
  EXPECT_EQ(parseRecordDate("2025-03-01T09:30:05Z"), at(1740821405));
  EXPECT_EQ(parseRecordDate("2024-02-29T23:59:59Z"), at(1709251199));
  const char* rejected[] = {
      "2025-03-01T09:30:05.123Z",  "2025-03-01T09:30:05",
      "2025-03-01T09:30:05+00:00", "2025-03-01 09:30:05Z",
      "2025-02-30T00:00:00Z",      "2025-03-01T24:00:00Z",
      "2025-03-01T09:60:00Z",      "2025-13-01T00:00:00Z",
      "2025-3-01T09:30:05Z",       "",
      "2025-03-01T09:30:05Zjunk",  "２025-03-01T09:30:05Z",
  };
  for (const char* text : rejected) EXPECT_FALSE(parseRecordDate(text)) << text;
}

// 9.0e12 seconds are 9.0e18 microseconds, just below the signed 64-bit maximum of about 9.22e18.
TEST(UnixSeconds, ConvertsAndSaturatesInsteadOfOverflowing) {
  EXPECT_EQ(dateFromUnixSeconds(1740821405.25), at(1740821405, 250000));
  EXPECT_EQ(dateFromUnixSeconds(1e300), dateFromUnixSeconds(9.0e12));
  EXPECT_EQ(dateFromUnixSeconds(-1e300), dateFromUnixSeconds(-9.0e12));
  EXPECT_GT(dateFromUnixSeconds(1.8e19), dateFromUnixSeconds(64060588800.0));  // past year 4001
}

// Offsets are subtracted to reach UTC: 11:30:05+02:00 is 09:30:05Z. Digits beyond microseconds are
// cut off, not rounded.
TEST(HarnessTimestamp, AcceptsFractionsAndOffsets) {
  struct Case {
    const char* text;
    Date expected;
  } cases[] = {
      {"2025-03-01T09:30:05Z", at(1740821405)},
      {"2025-03-01T09:30:05.5Z", at(1740821405, 500000)},
      {"2025-03-01T09:30:05.123456789Z", at(1740821405, 123456)},
      {"2025-03-01T11:30:05+02:00", at(1740821405)},
      {"2025-03-01T04:00:05.250-0530", at(1740821405, 250000)},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTimestamp(c.text), c.expected) << c.text;
  // A zone is required, a decimal point needs a digit after it, and offset hours need two digits.
  for (const char* text : {"2025-03-01T09:30:05", "2025-03-01T09:30:05.Z", "2025-03-01T09:30:05+2:00", "yesterday"}) {
    EXPECT_FALSE(parseTimestamp(text)) << text;
  }
}

}  // namespace
}  // namespace ravelind
