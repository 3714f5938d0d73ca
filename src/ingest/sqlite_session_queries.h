// The SQL texts the OpenCode and ZCode readers run, adapted to the schema version at hand.
//
// The harnesses add columns over time, so the queries are built from the column names that
// "PRAGMA table_info" reports. Only names from the fixed lists below are ever written into a
// query, and only after the database reported them; any other name the database reports is
// ignored. Values never appear in the texts: the cutoff is always the bound parameter ?1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/harness_kind.h"

namespace ravelind {

// Column names of one table, as "PRAGMA table_info(<table>)" lists them (its second column).
class TableColumns {
 public:
  TableColumns() = default;
  explicit TableColumns(std::vector<std::string> names) : names_(std::move(names)) {}
  [[nodiscard]] bool has(std::string_view name) const;

 private:
  std::vector<std::string> names_;
};

inline constexpr std::string_view kSnapshotQuery = "BEGIN";
inline constexpr std::string_view kSessionColumnsQuery = "PRAGMA table_info(session)";
inline constexpr std::string_view kModelUsageColumnsQuery = "PRAGMA table_info(model_usage)";
inline constexpr std::string_view kOpenCodeMessagesQuery =
    "SELECT session_id, id, time_created, data FROM message\n"
    "WHERE time_created >= ?1 AND json_valid(data) AND json_extract(data, '$.role') = 'assistant'\n"
    "ORDER BY time_created";

// Columns 0-5: id, directory, title, version, time_created, time_updated; 6-12: model, cost,
// tokens_input, tokens_output, tokens_reasoning, tokens_cache_read, tokens_cache_write (NULL where
// the table lacks them). Deleted sessions are left out where the table records deletion.
[[nodiscard]] std::string sessionsQuery(const TableColumns& session);

// Columns: session id, part id, time created, message role, text. ZCode also leaves out parts
// meant for the model only, synthetic ones and ignored ones.
[[nodiscard]] std::string textPartsQuery(HarnessKind kind);

struct ModelUsageQuery {
  std::string sql;
  bool bindsCutoff = false;  // whether the text holds ?1 (only with a started_at column)
};
// Columns: session id, row id, model id, time, input, output, reasoning, cache creation, cache
// read, computed total (time and computed total NULL where the table lacks them).
[[nodiscard]] ModelUsageQuery modelUsageQuery(const TableColumns& modelUsage);

}  // namespace ravelind
