// Helpers for the harness-log tests: a parser fed from lines, and a cursor over a temp file.
#pragma once

#include <string>
#include <vector>

#include "ingest/harness_log_cursor.h"
#include "ingest/log_parser.h"
#include "support/test_support.h"

namespace ravelind::testing {

inline Date utc(int year, unsigned month, unsigned day, int hour, int minute, int second, int millis = 0) {
  return Date(std::chrono::sys_days(std::chrono::year(year) / month / day)) + std::chrono::hours(hour) +
         std::chrono::minutes(minute) + std::chrono::seconds(second) + std::chrono::milliseconds(millis);
}

inline const std::string kDevice = "DEV";

inline LogParser parserFor(HarnessKind harness, const std::string& fallbackID, const std::vector<std::string>& lines) {
  LogParser parser(kDevice, utc(2030, 1, 1, 0, 0, 0), harness, fallbackID);
  for (const auto& line : lines) parser.handleLine(line);
  return parser;
}

inline std::filesystem::path fixture(const std::string& relative) { return sourceDir() / "tests/fixtures" / relative; }

// Advances a fresh cursor over a whole file, at a reference time long after the log.
inline std::optional<ParsedHarnessSession> readLog(HarnessKind harness, const std::filesystem::path& file,
                                                   const CodexTitles& titles = {},
                                                   Date reference = utc(2030, 1, 1, 0, 0, 0)) {
  HarnessLogCursor cursor(harness, kDevice, file.stem().string(), reference);
  return cursor.advance(file, reference, std::nullopt, titles);
}

}  // namespace ravelind::testing
