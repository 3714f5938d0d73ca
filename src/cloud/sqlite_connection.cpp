/*
 * Wraps SQLite's C handles in objects that release them on destruction and turn failing result
 * codes into thrown errors. A statement is prepared on a connection, bound, stepped and read
 * column by column, then reset before it is bound again. Statements and transactions keep a
 * reference to their connection, which also words their errors. A transaction left without a
 * successful commit is rolled back when it goes out of scope, so an exception in between undoes
 * its writes.
 */
#include "cloud/sqlite_connection.h"

#include <sqlite3.h>

#include "cloud/record_store_error.h"

namespace ravelind {

SqliteConnection::SqliteConnection(const std::filesystem::path& file, int busyTimeoutMilliseconds) : file_(file) {
  // NOMUTEX leaves out SQLite's own locking of the connection, so callers must keep to one thread
  // at a time.
  int status = sqlite3_open_v2(file.c_str(), &connection_,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                               nullptr);
  if (status != SQLITE_OK) {
    // A failed open usually still leaves a handle, which holds the detailed message. The error is
    // built first because closing frees that message, and the handle is closed here because a
    // throwing constructor never reaches the destructor.
    Error failure = connection_ != nullptr ? error(status)
                                           : Error(std::string(kSqliteErrorDomain), status,
                                                   file_.string() + ": " + sqlite3_errstr(status));
    sqlite3_close_v2(connection_);
    connection_ = nullptr;
    throw failure;
  }
  sqlite3_extended_result_codes(connection_, 1);
  sqlite3_busy_timeout(connection_, busyTimeoutMilliseconds);
}

SqliteConnection::~SqliteConnection() { sqlite3_close_v2(connection_); }

void SqliteConnection::execute(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a view does not promise.
  std::string text(sql);
  int status = sqlite3_exec(connection_, text.c_str(), nullptr, nullptr, nullptr);
  if (status != SQLITE_OK) throw error(status);
}

Error SqliteConnection::error(int status) const {
  // The connection's code is the extended one of its latest failure; `status` stands in when the
  // connection has none (an out-of-memory open).
  int code = connection_ != nullptr ? sqlite3_extended_errcode(connection_) : status;
  if (code == SQLITE_OK) code = status;
  std::string message = connection_ != nullptr ? sqlite3_errmsg(connection_) : sqlite3_errstr(status);
  return Error(std::string(kSqliteErrorDomain), code, file_.string() + ": " + message);
}

std::int64_t SqliteConnection::changes() const { return sqlite3_changes64(connection_); }

SqliteStatement::SqliteStatement(SqliteConnection& connection, std::string_view sql) : connection_(connection) {
  // The length is passed, so the text needs no terminating NUL. Only the first statement in it is
  // compiled, whereas execute() runs them all.
  int status = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &statement_, nullptr);
  if (status != SQLITE_OK) throw connection.error(status);
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

// SQLite refuses a new binding on a statement that has been stepped but not reset, and that
// refusal is thrown too.
void SqliteStatement::bind(int index, std::string_view text) {
  // An empty view may have no data pointer, which SQLite would take for NULL.
  const char* data = text.data() != nullptr ? text.data() : "";
  int status = sqlite3_bind_text64(statement_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (status != SQLITE_OK) throw connection_.error(status);
}

void SqliteStatement::bind(int index, std::span<const std::uint8_t> blob) {
  // A blob without a data pointer would be bound as NULL; an empty one is a zero-length blob.
  int status = blob.empty() ? sqlite3_bind_zeroblob(statement_, index, 0)
                            : sqlite3_bind_blob64(statement_, index, blob.data(), blob.size(), SQLITE_STATIC);
  if (status != SQLITE_OK) throw connection_.error(status);
}

void SqliteStatement::bind(int index, std::int64_t value) {
  int status = sqlite3_bind_int64(statement_, index, value);
  if (status != SQLITE_OK) throw connection_.error(status);
}

// A statement prepared with the v2 call returns the specific error from the step itself, so no
// reset is needed to learn it.
bool SqliteStatement::step() {
  int status = sqlite3_step(statement_);
  if (status == SQLITE_ROW) return true;
  if (status == SQLITE_DONE) return false;
  throw connection_.error(status);
}

void SqliteStatement::run() {
  while (step()) {
  }
}

void SqliteStatement::reset() {
  // The result is ignored because it only repeats the failure of the last step, which step() has
  // already thrown. A reset alone keeps the old bindings, whose text and blobs may be gone by now;
  // once cleared, parameters read as NULL until bound again.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

// Ask for the type before reading the value: text() and blob() may convert the column, after which
// SQLite leaves its reported type undefined.
SqliteStatement::Type SqliteStatement::type(int column) const {
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER:
      return Type::integer;
    case SQLITE_FLOAT:
      return Type::real;
    case SQLITE_TEXT:
      return Type::text;
    case SQLITE_BLOB:
      return Type::blob;
    default:
      return Type::null;
  }
}

// SQL NULL reads as 0 here, so type() is needed to tell it from a stored zero.
std::int64_t SqliteStatement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::string_view SqliteStatement::text(int column) const {
  // The pointer first, then the length: the length is that of the converted value.
  const unsigned char* data = sqlite3_column_text(statement_, column);
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
  if (data == nullptr) return {};
  return {reinterpret_cast<const char*>(data), size};
}

std::span<const std::uint8_t> SqliteStatement::blob(int column) const {
  const void* data = sqlite3_column_blob(statement_, column);
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
  // SQL NULL and a zero-length blob both come out as an empty span; only type() tells them apart.
  if (data == nullptr) return {};
  return {static_cast<const std::uint8_t*>(data), size};
}

SqliteTransaction::SqliteTransaction(SqliteConnection& connection, Mode mode) : connection_(connection) {
  // If BEGIN fails, the constructor throws and the destructor does not run, so no ROLLBACK is sent
  // for a transaction that never started.
  connection_.execute(mode == Mode::write ? "BEGIN IMMEDIATE" : "BEGIN");
}

SqliteTransaction::~SqliteTransaction() {
  if (!open_) return;
  // Nothing to report from here: a failed rollback leaves SQLite to roll back when the
  // connection closes or the next transaction begins.
  sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteTransaction::commit() {
  connection_.execute("COMMIT");
  // Cleared only after COMMIT succeeds: when it throws, for example because the database is busy,
  // the destructor still rolls back.
  open_ = false;
}

}  // namespace ravelind
