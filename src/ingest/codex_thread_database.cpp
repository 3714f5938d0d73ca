#include "ingest/codex_thread_database.h"

#include <string>
#include <system_error>

#include "ingest/read_only_session_database.h"
#include "platform/error.h"

namespace ravelind {
namespace {

using RowView = ReadOnlySessionDatabase::RowView;

CodexTitles readTitles(ReadOnlySessionDatabase& database) {
  bool id = false, name = false, title = false;
  database.forEachRow("PRAGMA table_info(threads)", std::nullopt, [&](const RowView& row) {
    auto column = row[1];
    if (!column) return;
    id = id || *column == "id";
    name = name || *column == "name";
    title = title || *column == "title";
  });
  CodexTitles titles;
  if (!id || (!name && !title)) return titles;
  // Only the fixed names above are written into the query, and only once the table reported them.
  std::string sql = "SELECT id, ";
  sql += name ? "name" : "NULL";
  sql += ", ";
  sql += title ? "title" : "NULL";
  sql += " FROM threads";
  database.forEachRow(sql, std::nullopt, [&](const RowView& row) {
    auto threadID = row[0];
    if (!threadID || threadID->empty()) return;
    std::optional<std::string_view> text;
    if (auto renamed = row[1]) text = codexTitleText(*renamed);
    if (!text) {
      if (auto generated = row[2]) text = codexTitleText(*generated);
    }
    if (text) titles.insert_or_assign(std::string(*threadID), std::string(*text));
  });
  return titles;
}

}  // namespace

CodexTitles readCodexThreadTitles(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error))) return {};
  {
    ReadOnlySessionDatabase database(file);
    if (!database.readsWithoutLocks()) return readTitles(database);
    try {
      CodexTitles titles = readTitles(database);
      if (database.unchangedSinceOpen()) return titles;
    } catch (const Error&) {
      if (database.unchangedSinceOpen()) throw;
    }
  }
  // The file changed under a read without locks: read again with the locks that keep a writer out.
  ReadOnlySessionDatabase database(file, ReadOnlySessionDatabase::SideFiles::allow);
  return readTitles(database);
}

}  // namespace ravelind
