#include "ingest/read_only_session_database.h"

#include <memory>

#include <sqlite3.h>

#include "model/fleet_error.h"

namespace ravelind {
namespace {

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

}  // namespace

ReadOnlySessionDatabase::RowView::RowView(sqlite3_stmt* statement)
    : statement_(statement), columns_(static_cast<std::size_t>(sqlite3_column_count(statement))) {}

std::optional<std::string_view> ReadOnlySessionDatabase::RowView::operator[](std::size_t i) const {
  if (i >= columns_) return std::nullopt;
  int column = static_cast<int>(i);
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  // Text first, then its length: the length is that of the converted value.
  const unsigned char* text = sqlite3_column_text(statement_, column);
  int length = sqlite3_column_bytes(statement_, column);
  if (text == nullptr) return std::string_view();  // an empty value or memory trouble, not NULL
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

ReadOnlySessionDatabase::ReadOnlySessionDatabase(const std::filesystem::path& file) {
  // Without SQLITE_OPEN_URI and with an absolute path, the name is never read as a URI.
  int status = sqlite3_open_v2(file.c_str(), &connection_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (status != SQLITE_OK) {
    sqlite3_close_v2(connection_);
    connection_ = nullptr;
    throw FleetError::invalidData("Could not open " + file.filename().string() + " for reading.");
  }
  sqlite3_busy_timeout(connection_, kDatabaseBusyTimeoutMilliseconds);
}

ReadOnlySessionDatabase::~ReadOnlySessionDatabase() { sqlite3_close_v2(connection_); }

void ReadOnlySessionDatabase::fail() const { throw FleetError::invalidData(sqlite3_errmsg(connection_)); }

void ReadOnlySessionDatabase::forEachRow(std::string_view sql, std::optional<std::int64_t> parameter,
                                         const std::function<void(const RowView&)>& visit) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(connection_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) fail();
  std::unique_ptr<sqlite3_stmt, StatementDeleter> statement(raw);
  if (!statement) return;  // nothing but white space or comments
  if (parameter && sqlite3_bind_int64(statement.get(), 1, *parameter) != SQLITE_OK) fail();
  RowView row(statement.get());
  for (;;) {
    int status = sqlite3_step(statement.get());
    if (status == SQLITE_DONE) return;
    if (status != SQLITE_ROW) fail();
    visit(row);
  }
}

std::vector<ReadOnlySessionDatabase::Row> ReadOnlySessionDatabase::query(std::string_view sql,
                                                                         std::optional<std::int64_t> parameter) {
  std::vector<Row> rows;
  forEachRow(sql, parameter, [&](const RowView& view) {
    Row& row = rows.emplace_back();
    row.reserve(view.size());
    for (std::size_t i = 0; i < view.size(); ++i) {
      auto value = view[i];
      row.push_back(value ? std::optional<std::string>(*value) : std::nullopt);
    }
  });
  return rows;
}

}  // namespace ravelind
