/*
 * Builds the SELECT texts that read sessions, text parts and model usage. The caller loads a
 * TableColumns with a table's reported names, and the builders ask it which columns they may name.
 * A missing optional column is selected as NULL, so result positions stay the same for every
 * schema and row-reading code can use fixed indexes.
 */
#include "ingest/sqlite_session_queries.h"

#include <algorithm>
#include <array>

namespace ravelind {
namespace {

constexpr std::array<std::string_view, 7> kOptionalSessionColumns{
    "model", "cost", "tokens_input", "tokens_output", "tokens_reasoning", "tokens_cache_read", "tokens_cache_write"};

}  // namespace

bool TableColumns::has(std::string_view name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::string sessionsQuery(const TableColumns& session) {
  std::string sql = "SELECT id, directory, title, version, time_created, time_updated, ";
  bool first = true;
  for (std::string_view column : kOptionalSessionColumns) {
    if (!first) sql += ", ";
    // With cost present but model absent, the list begins "NULL, cost", so cost keeps index 7.
    sql += session.has(column) ? column : std::string_view("NULL");
    first = false;
  }
  sql += "\nFROM session WHERE time_updated >= ?1";
  // Naming a column the table lacks would make SQLite reject the whole statement.
  if (session.has("time_deleted")) sql += " AND time_deleted IS NULL";
  return sql;
}

std::string textPartsQuery(HarnessKind kind) {
  std::string sql =
      "SELECT p.session_id, p.id, p.time_created, json_extract(m.data, '$.role'), json_extract(p.data, '$.text')\n"
      "FROM part p JOIN message m ON p.message_id = m.id\n"
      "WHERE p.time_created >= ?1 AND json_valid(p.data) AND json_valid(m.data)\n"
      "  AND json_extract(p.data, '$.type') = 'text'\n"
      "  AND json_extract(m.data, '$.role') IN ('user', 'assistant')\n";
  if (kind == HarnessKind::zcode) {
    // IS NOT treats a missing visibility (NULL) as different from 'model-only' and keeps the row,
    // where <> would yield NULL and drop it. COALESCE does the same for absent flags.
    sql +=
        "  AND json_extract(m.data, '$.visibility') IS NOT 'model-only'\n"
        "  AND json_extract(p.data, '$.visibility') IS NOT 'model-only'\n"
        "  AND COALESCE(json_extract(m.data, '$.synthetic'), 0) = 0\n"
        "  AND COALESCE(json_extract(p.data, '$.synthetic'), 0) = 0\n"
        "  AND COALESCE(json_extract(p.data, '$.ignored'), 0) = 0";
  }
  // The rowid settles the order of parts that share a creation time.
  sql += "\nORDER BY p.time_created, p.rowid";
  return sql;
}

ModelUsageQuery modelUsageQuery(const TableColumns& modelUsage) {
  bool started = modelUsage.has("started_at");
  std::string_view time = started ? "started_at" : "NULL";
  std::string_view computed = modelUsage.has("computed_total_tokens") ? "computed_total_tokens" : "NULL";
  ModelUsageQuery query;
  query.sql = "SELECT session_id, id, model_id, ";
  query.sql += time;
  query.sql +=
      ", input_tokens, output_tokens, reasoning_tokens,\n  cache_creation_input_tokens, cache_read_input_tokens, ";
  query.sql += computed;
  query.sql += "\nFROM model_usage WHERE (input_tokens > 0 OR output_tokens > 0)";
  if (started) query.sql += " AND started_at >= ?1";
  // Without started_at this becomes "ORDER BY NULL, id", so id alone decides.
  query.sql += " ORDER BY ";
  query.sql += time;
  query.sql += ", id";
  // Must agree with the text, as SQLite reports a range error when a parameter the statement lacks
  // is bound.
  query.bindsCutoff = started;
  return query;
}

}  // namespace ravelind
