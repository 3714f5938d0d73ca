// A writable SQLite connection for building harness databases in tests, and the OpenCode / ZCode
// schemas in the versions the readers must handle.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace ravelind::testing {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// Owns one SQLite connection from construction to destruction. SQLite errors in opening, preparing
// and stepping become non-fatal test failures, so a broken schema or insert is reported with its
// SQL while the calling test runs on.
class TestDatabase {
 public:
  explicit TestDatabase(const std::filesystem::path& file) {
    // ADD_FAILURE is used because gtest's fatal assertions return from the function and cannot be
    // used in a constructor.
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open " << file << ": " << sqlite3_errmsg(db_);
    exec("PRAGMA synchronous = OFF");  // test data need not survive a power cut
  }
  // SQLite refuses to close a connection that still has unfinalized statements, which is why run()
  // finalizes its own. Copying is deleted below because two owners would close the same handle
  // twice.
  ~TestDatabase() { sqlite3_close(db_); }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Lent for direct sqlite3 calls; the connection stays owned by this object and must not be
  // closed by the caller.
  sqlite3* handle() const { return db_; }

  // Takes several statements separated by semicolons, as the table constants below need, but binds
  // no values.
  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "?");
    }
    // SQLite allocates the message, so it has to be released with sqlite3_free; a null pointer, as
    // after success, is allowed.
    sqlite3_free(message);
  }

  // Runs one statement with its values bound to ?1, ?2, ...
  void run(const std::string& sql, const std::vector<SqlValue>& values) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      // A failed prepare leaves the statement null, so there is nothing to finalize.
      return;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      // SQLite numbers parameters from 1, the vector from 0: values[0] goes to ?1.
      int index = static_cast<int>(i) + 1;
      std::visit(
          [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            // Picks the bind call by the variant's type at compile time. Text is passed with its
            // byte length, so embedded NUL bytes are kept, and SQLITE_TRANSIENT makes SQLite take
            // its own copy.
            if constexpr (std::is_same_v<T, std::nullptr_t>)
              sqlite3_bind_null(statement, index);
            else if constexpr (std::is_same_v<T, std::int64_t>)
              sqlite3_bind_int64(statement, index, value);
            else if constexpr (std::is_same_v<T, double>)
              sqlite3_bind_double(statement, index, value);
            else
              sqlite3_bind_text(statement, index, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
          },
          values[i]);
    }
    // One step must complete the statement, which suits inserts and updates; a query that yields a
    // row returns SQLITE_ROW and counts as a failure.
    if (sqlite3_step(statement) != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The core tables in their newest form; `part` and `message` are the same in both harnesses.
inline const std::string kMessageAndPartTables =
    "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, time_updated INTEGER,"
    " data TEXT);"
    "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, time_created INTEGER,"
    " time_updated INTEGER, data TEXT);";

// Beyond what the older form's comment lists, project_id and parent_id also exist only here.
inline const std::string kSessionTableFull =
    "CREATE TABLE session (id TEXT PRIMARY KEY, project_id TEXT, parent_id TEXT, directory TEXT, title TEXT,"
    " version TEXT, time_created INTEGER, time_updated INTEGER, time_deleted INTEGER, model TEXT, cost REAL,"
    " tokens_input INTEGER, tokens_output INTEGER, tokens_reasoning INTEGER, tokens_cache_read INTEGER,"
    " tokens_cache_write INTEGER);";

// An older form: no deletion time, no model, cost or reasoning tokens.
inline const std::string kSessionTableOld =
    "CREATE TABLE session (id TEXT PRIMARY KEY, directory TEXT, title TEXT, version TEXT, time_created INTEGER,"
    " time_updated INTEGER, tokens_input INTEGER, tokens_output INTEGER, tokens_cache_read INTEGER,"
    " tokens_cache_write INTEGER);";

inline const std::string kModelUsageTableFull =
    "CREATE TABLE model_usage (id INTEGER PRIMARY KEY, session_id TEXT, model_id TEXT, started_at INTEGER,"
    " input_tokens INTEGER, output_tokens INTEGER, reasoning_tokens INTEGER, cache_creation_input_tokens INTEGER,"
    " cache_read_input_tokens INTEGER, computed_total_tokens INTEGER);";

// Lacks started_at and computed_total_tokens, so a query naming either column fails on this form.
inline const std::string kModelUsageTableOld =
    "CREATE TABLE model_usage (id INTEGER PRIMARY KEY, session_id TEXT, model_id TEXT, input_tokens INTEGER,"
    " output_tokens INTEGER, reasoning_tokens INTEGER, cache_creation_input_tokens INTEGER,"
    " cache_read_input_tokens INTEGER);";

}  // namespace ravelind::testing
