// ReadOnlySessionDatabase: one read-only SQLite connection to a harness's session database.
//
// The database belongs to a running harness that may be writing. The connection never writes,
// waits up to 1,000 ms for a lock and then gives up. Callers that need one consistent state over
// several queries run "BEGIN" first: the read transaction it opens lasts until the connection is
// closed, and no commit is needed since nothing is written.
//
// Every column is read as text; SQL NULL reads as absent. Values reach SQLite only as bound
// parameters. Owns the connection and closes it on destruction. One thread at a time.
//
// Failures are FleetError invalidData: "Could not open <file name> for reading." when the file
// cannot be opened, otherwise SQLite's own message (a lock held past the timeout, a missing table,
// a damaged file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ravelind {

inline constexpr int kDatabaseBusyTimeoutMilliseconds = 1'000;

class ReadOnlySessionDatabase {
 public:
  using Row = std::vector<std::optional<std::string>>;

  // The current row of a running query; its views point into SQLite's buffers and are valid only
  // until the visitor returns.
  class RowView {
   public:
    explicit RowView(sqlite3_stmt* statement);
    std::size_t size() const { return columns_; }
    // Column i (from 0) as text, absent for NULL or past the last column.
    std::optional<std::string_view> operator[](std::size_t i) const;

   private:
    sqlite3_stmt* statement_;
    std::size_t columns_;
  };

  explicit ReadOnlySessionDatabase(const std::filesystem::path& file);
  ~ReadOnlySessionDatabase();
  ReadOnlySessionDatabase(const ReadOnlySessionDatabase&) = delete;
  ReadOnlySessionDatabase& operator=(const ReadOnlySessionDatabase&) = delete;

  // Runs one statement to its end, binding `parameter` (when given) to ?1 as a 64-bit integer,
  // and hands every row to visit. Whatever visit throws passes through.
  void forEachRow(std::string_view sql, std::optional<std::int64_t> parameter,
                  const std::function<void(const RowView&)>& visit);
  // The same, collecting the rows.
  [[nodiscard]] std::vector<Row> query(std::string_view sql, std::optional<std::int64_t> parameter = std::nullopt);

 private:
  [[noreturn]] void fail() const;
  sqlite3* connection_ = nullptr;
};

}  // namespace ravelind
