// A read-write SQLite connection, its statements and its transactions, with every failure as an
// Error of the domain "SQLite": the extended result code, and the file's path followed by SQLite's
// message ("/home/u/.local/share/Ravelind/cloud/records.sqlite3: file is not a database").
//
// Values reach SQLite only as bound parameters. Bound text and blobs are not copied: they must
// stay alive until the statement has been stepped. A connection, and everything made from it, is
// used by one thread at a time; statements and transactions must not outlive their connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ravelind {

class SqliteConnection {
 public:
  // Opens the file for reading and writing, creating it when missing (its folder must exist), and
  // waits up to `busyTimeoutMilliseconds` whenever another connection holds a lock it needs.
  SqliteConnection(const std::filesystem::path& file, int busyTimeoutMilliseconds);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Runs statements without parameters whose rows, if any, are not needed.
  void execute(std::string_view sql);
  // The error for the connection's latest failure, whose result code was `status`.
  [[nodiscard]] Error error(int status) const;
  // Rows changed by the latest INSERT, UPDATE or DELETE.
  [[nodiscard]] std::int64_t changes() const;

  [[nodiscard]] sqlite3* handle() const { return connection_; }
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  sqlite3* connection_ = nullptr;
  std::filesystem::path file_;
};

class SqliteStatement {
 public:
  SqliteStatement(SqliteConnection& connection, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Parameters count from 1.
  void bind(int index, std::string_view text);
  void bind(int index, std::span<const std::uint8_t> blob);
  void bind(int index, std::int64_t value);
  // One step: true when it produced a row, false when the statement is done.
  [[nodiscard]] bool step();
  // Steps to the end, for statements that return no rows.
  void run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  // Columns of the current row count from 0. Views are valid until the next step or reset.
  enum class Type : std::uint8_t { integer, real, text, blob, null };
  [[nodiscard]] Type type(int column) const;
  [[nodiscard]] std::int64_t integer(int column) const;
  [[nodiscard]] std::string_view text(int column) const;
  [[nodiscard]] std::span<const std::uint8_t> blob(int column) const;

 private:
  SqliteConnection& connection_;
  sqlite3_stmt* statement_ = nullptr;
};

// BEGIN on construction (IMMEDIATE takes the write lock at once, waiting for it within the busy
// timeout, so a read-check-write sequence cannot be overtaken); ROLLBACK on destruction unless
// committed.
class SqliteTransaction {
 public:
  enum class Mode : std::uint8_t { read, write };
  SqliteTransaction(SqliteConnection& connection, Mode mode);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  void commit();

 private:
  SqliteConnection& connection_;
  bool open_ = true;
};

}  // namespace ravelind
