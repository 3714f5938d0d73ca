#include "ingest/read_only_session_database.h"

#include <array>
#include <memory>
#include <system_error>

#include <sqlite3.h>

#include "model/fleet_error.h"
#include "platform/error.h"
#include "platform/percent_encoding.h"
#include "platform/read_only_file.h"

namespace ravelind {
namespace {

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// The start of the database header: the magic text, and at byte 19 the read version, which is 2
// for a database in WAL mode.
constexpr std::string_view kMagic("SQLite format 3\0", 16);
constexpr std::size_t kReadVersionAt = 19;
constexpr std::size_t kHeaderBytesRead = 20;

// The stamp of the main file, taken before its header is read, when it is a database in WAL mode
// with no "-wal" file beside it; otherwise nothing, and the ordinary connection opens it (and
// reports whatever is wrong with it).
std::optional<SessionFileStamp> walDatabaseWithoutLog(const std::filesystem::path& file) {
  try {
    ReadOnlyFile main(file);
    SessionFileStamp stamp = main.stamp();
    std::array<char, kHeaderBytesRead> header{};
    if (main.readFully(0, header.data(), header.size()) < header.size()) return std::nullopt;
    if (std::string_view(header.data(), kMagic.size()) != kMagic || header[kReadVersionAt] != 2) return std::nullopt;
    std::error_code error;
    auto log = std::filesystem::symlink_status(file.string() + "-wal", error);
    if (log.type() != std::filesystem::file_type::not_found) return std::nullopt;
    return stamp;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// A "file:" URI naming the file, with every byte but the unreserved ones percent-encoded so that
// nothing in the path reads as URI syntax.
std::string fileURI(const std::filesystem::path& file, std::string_view query) {
  std::string uri = "file://" + percentEncodedPath(std::filesystem::absolute(file).string());
  uri += '?';
  uri += query;
  return uri;
}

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

ReadOnlySessionDatabase::ReadOnlySessionDatabase(const std::filesystem::path& file, SideFiles sideFiles) : file_(file) {
  if (sideFiles == SideFiles::avoid) openedStamp_ = walDatabaseWithoutLog(file);
  int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  // Without SQLITE_OPEN_URI and with an absolute path, the name is never read as a URI.
  std::string name = file.string();
  if (openedStamp_) {
    // Immutable: no locks, no "-wal" or "-shm" (SQLite's way to read a WAL database it must not
    // add files to); unchangedSinceOpen stands in for the locks.
    name = fileURI(file, "immutable=1");
    flags |= SQLITE_OPEN_URI;
  }
  int status = sqlite3_open_v2(name.c_str(), &connection_, flags, nullptr);
  if (status != SQLITE_OK) {
    sqlite3_close_v2(connection_);
    connection_ = nullptr;
    throw FleetError::invalidData("Could not open " + file.filename().string() + " for reading.");
  }
  sqlite3_busy_timeout(connection_, kDatabaseBusyTimeoutMilliseconds);
}

ReadOnlySessionDatabase::~ReadOnlySessionDatabase() { sqlite3_close_v2(connection_); }

bool ReadOnlySessionDatabase::unchangedSinceOpen() const {
  if (!openedStamp_) return true;
  try {
    return ReadOnlyFile(file_).stamp() == *openedStamp_;
  } catch (const Error&) {
    return false;
  }
}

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
