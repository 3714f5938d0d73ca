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
//
// The harness's folder is left as it was found where SQLite allows it. A read-only connection to a
// database in WAL mode creates the "-wal" and "-shm" files when they are missing, and cannot
// remove them again (that takes a write lock). When the database is in WAL mode and has no "-wal"
// file, everything it holds is in the main file, and no process has it open in WAL mode (the
// first such connection creates the log): the connection then reads the main file as immutable,
// without locks and without the two files. Without locks nothing keeps a writer that comes along
// meanwhile from checkpointing into the main file under the read; `unchangedSinceOpen` tells
// whether the file kept its stamp, and a caller reads again with `SideFiles::allow` when not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_stamp.h"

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

  // avoid: leave the harness's folder as found where possible (above); allow: the ordinary
  // read-only connection, which takes SQLite's locks and may create the "-wal" and "-shm" files.
  enum class SideFiles : std::uint8_t { avoid, allow };

  explicit ReadOnlySessionDatabase(const std::filesystem::path& file, SideFiles sideFiles = SideFiles::avoid);
  ~ReadOnlySessionDatabase();
  ReadOnlySessionDatabase(const ReadOnlySessionDatabase&) = delete;
  ReadOnlySessionDatabase& operator=(const ReadOnlySessionDatabase&) = delete;

  // Runs one statement to its end, binding `parameter` (when given) to ?1 as a 64-bit integer,
  // and hands every row to visit. Whatever visit throws passes through.
  void forEachRow(std::string_view sql, std::optional<std::int64_t> parameter,
                  const std::function<void(const RowView&)>& visit);
  // The same, collecting the rows.
  [[nodiscard]] std::vector<Row> query(std::string_view sql, std::optional<std::int64_t> parameter = std::nullopt);

  // Whether the rows read so far come from one state of the database: always for a connection
  // that locks; for one that reads the main file without locks, whether the file still has the
  // stamp (size, modification time, identity) it had when it was opened.
  [[nodiscard]] bool unchangedSinceOpen() const;
  // Whether this connection reads the main file without locks (see above).
  [[nodiscard]] bool readsWithoutLocks() const { return openedStamp_.has_value(); }

 private:
  [[noreturn]] void fail() const;
  sqlite3* connection_ = nullptr;
  std::filesystem::path file_;
  std::optional<SessionFileStamp> openedStamp_;  // present for a connection without locks
};

}  // namespace ravelind
