// SQLiteHarnessReader: the sessions of OpenCode or ZCode, read from the harness's SQLite database.
//
// Both harnesses keep `session`, `message` and `part` tables (ZCode adds `model_usage`). A read
// opens the database read-only, takes one snapshot for all its queries, and returns one
// ParsedHarnessSession per session updated since the cutoff: the session row, its text parts as
// timeline entries (the newest 400) and its token usage (OpenCode: per assistant message, else the
// session's own totals; ZCode: per model request). Session ids are deviceID + ":openCode:" or
// ":zcode:" + the row id.
//
// A plain value; reads keep no state between them (caching is the collector's business). A read
// fails with FleetError invalidData when the database cannot be opened or any query fails
// (SQLite's message); rows with missing ids or times, or unusable message data, are skipped.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "json/date.h"
#include "model/agent_session.h"

namespace ravelind {

struct SQLiteHarnessReader {
  HarnessKind kind = HarnessKind::openCode;  // openCode or zcode
  std::filesystem::path file;

  // cutoff: sessions updated (and parts and usage made) before it are not read; the collector
  // passes the start of the day that holds its own cutoff.
  [[nodiscard]] std::vector<ParsedHarnessSession> read(std::string_view deviceID, Date cutoff) const;
};

}  // namespace ravelind
