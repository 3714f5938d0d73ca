#include "cloud/embedded_record_store.h"

#include <array>
#include <chrono>
#include <map>
#include <system_error>
#include <thread>

#include "cloud/crypto_random.h"
#include "cloud/record_store_error.h"
#include "cloud/sqlite_connection.h"
#include "platform/atomic_file.h"
#include "platform/read_only_file.h"

namespace ravelind {
namespace {

// The file's marks: SQLite's application id ("RVRS") says the file is a record store, the user
// version which format it has. docs/record-store.md describes format 1.
constexpr std::int64_t kApplicationId = 0x52565253;
constexpr std::int64_t kFormatVersion = 1;
constexpr std::string_view kUserRecordKey = "userRecordName";
// The start of an SQLite file's header, up to its page size (bytes 16 and 17).
constexpr std::string_view kMagic("SQLite format 3\0", 16);
constexpr std::size_t kHeaderBytesRead = 18;
constexpr std::int64_t kSqliteBusy = 5;  // SQLITE_BUSY, the primary code under its extended ones

constexpr std::string_view kSchema = R"sql(
CREATE TABLE store (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
);
CREATE TABLE zones (
  name TEXT PRIMARY KEY NOT NULL CHECK (length(name) > 0)
);
CREATE TABLE records (
  zone TEXT NOT NULL,
  name TEXT NOT NULL CHECK (length(name) > 0),
  type TEXT NOT NULL CHECK (length(type) > 0),
  changeTag TEXT NOT NULL CHECK (length(changeTag) > 0),
  PRIMARY KEY (zone, name)
);
CREATE TABLE fields (
  zone TEXT NOT NULL,
  record TEXT NOT NULL,
  name TEXT NOT NULL CHECK (length(name) > 0),
  kind TEXT NOT NULL,
  value NOT NULL,
  PRIMARY KEY (zone, record, name),
  CHECK ((kind = 'string' AND typeof(value) = 'text') OR (kind = 'bytes' AND typeof(value) = 'blob') OR
         (kind = 'date' AND typeof(value) = 'integer') OR (kind = 'attachment' AND typeof(value) = 'blob'))
);
PRAGMA application_id = 1381388883;
PRAGMA user_version = 1;
)sql";
static_assert(kApplicationId == 1381388883 && kFormatVersion == 1, "kSchema sets these marks");

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Random bytes as lowercase hexadecimal digits.
std::string randomHex(std::size_t byteCount) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::uint8_t> bytes(byteCount);
  fillRandom(bytes);
  std::string text;
  text.reserve(byteCount * 2);
  for (std::uint8_t byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

std::int64_t singleInteger(SqliteConnection& connection, std::string_view sql) {
  SqliteStatement statement(connection, sql);
  return statement.step() ? statement.integer(0) : 0;
}

enum class FileState : std::uint8_t { fresh, store, foreign };

// What the file holds: nothing yet, a record store of a format this program reads, or something
// else (refused before anything is written to it).
FileState examine(SqliteConnection& connection) {
  std::int64_t application = singleInteger(connection, "PRAGMA application_id");
  std::int64_t version = singleInteger(connection, "PRAGMA user_version");
  if (application == kApplicationId && version == kFormatVersion) return FileState::store;
  if (application == kApplicationId && version > kFormatVersion) {
    throw recordStoreError(RecordStoreErrorCode::incompatibleVersion,
                           connection.file().string() + " is a record store of format " + std::to_string(version) +
                               "; this program reads format " + std::to_string(kFormatVersion) + ".");
  }
  if (application == 0 && version == 0 && singleInteger(connection, "SELECT count(*) FROM sqlite_schema") == 0) {
    return FileState::fresh;
  }
  return FileState::foreign;
}

Error foreignDatabase(const SqliteConnection& connection) {
  return recordStoreError(RecordStoreErrorCode::badDatabase,
                          connection.file().string() + " is a database of another program, not a record store.");
}

// SQLite keeps its file in whole pages and reads a page cut short as if the missing bytes were
// zeros, which would hand out records with their last bytes wrong (a file cut at a page boundary
// SQLite catches itself: the missing page reads as an invalid one). The check is made only while
// no log or journal is beside the file, before SQLite adds one: while one is there another process
// may be writing pages into the file, which grows by less than a page at a time meanwhile.
void requireWholePages(const std::filesystem::path& file) {
  auto inUse = [&] {
    for (const char* suffix : {"-wal", "-journal"}) {
      std::error_code error;
      if (std::filesystem::symlink_status(file.string() + suffix, error).type() !=
          std::filesystem::file_type::not_found) {
        return true;
      }
    }
    return false;
  };
  if (inUse()) return;
  std::array<char, kHeaderBytesRead> header{};
  std::uint64_t size = 0;
  try {
    ReadOnlyFile input(file);
    size = input.size();
    // Too short for a header: SQLite says what is wrong.
    if (input.readFully(0, header.data(), header.size()) < header.size()) return;
  } catch (const Error&) {
    return;  // missing or unreadable: the opening reports it
  }
  if (std::string_view(header.data(), kMagic.size()) != kMagic || inUse()) return;
  // Big-endian at offset 16; 1 stands for 65,536.
  std::uint64_t pageSize = (static_cast<std::uint64_t>(static_cast<unsigned char>(header[16])) << 8) |
                           static_cast<unsigned char>(header[17]);
  if (pageSize == 1) pageSize = 65'536;
  if (pageSize < 512 || size % pageSize == 0) return;
  throw recordStoreError(RecordStoreErrorCode::badDatabase, file.string() + " is damaged: it ends within a page (" +
                                                                std::to_string(size) + " bytes in pages of " +
                                                                std::to_string(pageSize) + "), so it was cut short.");
}

// The journal mode after asking for write-ahead logging. The switch of a new file takes an
// exclusive lock without SQLite's busy handler, so a second process setting up the same file at
// that moment meets SQLITE_BUSY at once; it waits here instead, as long as the busy timeout.
std::string switchToWriteAheadLog(SqliteConnection& connection) {
  constexpr int kPauseMilliseconds = 5;
  for (int waited = 0;; waited += kPauseMilliseconds) {
    try {
      SqliteStatement journal(connection, "PRAGMA journal_mode = WAL");
      return journal.step() ? std::string(journal.text(0)) : std::string();
    } catch (const Error& error) {
      bool busy = error.domain() == kSqliteErrorDomain && (error.code() & 0xFF) == kSqliteBusy;
      if (!busy || waited >= kEmbeddedStoreBusyMilliseconds) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMilliseconds));
  }
}

FieldValue decodeField(const SqliteStatement& row, std::string_view record) {
  std::string_view field = row.text(0);
  std::string_view kind = row.text(1);
  SqliteStatement::Type type = row.type(2);
  if (kind == "string" && type == SqliteStatement::Type::text) return std::string(row.text(2));
  if (kind == "date" && type == SqliteStatement::Type::integer) {
    return Date(std::chrono::microseconds(row.integer(2)));
  }
  if ((kind == "bytes" || kind == "attachment") && type == SqliteStatement::Type::blob) {
    auto blob = row.blob(2);
    RecordBytes bytes(blob.begin(), blob.end());
    if (kind == "bytes") return bytes;
    return FileAttachment::fromBytes(std::move(bytes));
  }
  throw recordStoreError(RecordStoreErrorCode::incompatibleVersion,
                         "Field " + inQuotes(field) + " of record " + inQuotes(record) + " holds a value of kind " +
                             inQuotes(kind) + " that this program does not read.");
}

void requireName(std::string_view name, std::string_view what) {
  if (name.empty()) throw recordStoreError(RecordStoreErrorCode::invalidArguments, std::string(what) + " is empty.");
}

}  // namespace

EmbeddedRecordStore::EmbeddedRecordStore(const std::filesystem::path& file) {
  createDirectories(file.parent_path());
  std::error_code error;
  bool existed = std::filesystem::symlink_status(file, error).type() != std::filesystem::file_type::not_found;
  requireWholePages(file);
  connection_ = std::make_unique<SqliteConnection>(file, kEmbeddedStoreBusyMilliseconds);
  if (!existed) {
    // SQLite makes a new file readable by everyone; it is made private before anything is
    // written into it, and the "-wal" and "-shm" files SQLite adds later take this mode.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
    if (error) throw systemError(error.value(), "set permissions of " + file.string());
  }
  setUp();
}

EmbeddedRecordStore::~EmbeddedRecordStore() = default;

void EmbeddedRecordStore::setUp() {
  FileState state = FileState::fresh;
  {
    // One snapshot: another process setting the file up meanwhile must not be seen half done.
    SqliteTransaction snapshot(*connection_, SqliteTransaction::Mode::read);
    state = examine(*connection_);
    if (state == FileState::foreign) throw foreignDatabase(*connection_);
    snapshot.commit();
  }
  // Large pages: a 10 MiB attachment takes 160 of them instead of 2,560 of SQLite's usual size,
  // which makes its save several times faster. Only a file without pages takes the setting.
  if (state == FileState::fresh) connection_->execute("PRAGMA page_size = 65536");
  {
    std::string mode = switchToWriteAheadLog(*connection_);
    if (mode != "wal") {
      throw recordStoreError(
          RecordStoreErrorCode::badDatabase,
          connection_->file().string() + " cannot keep a write-ahead log (journal mode \"" + mode + "\").");
    }
  }
  // A save is confirmed only once it is on disk.
  connection_->execute("PRAGMA synchronous = FULL");
  if (state == FileState::fresh) {
    SqliteTransaction transaction(*connection_, SqliteTransaction::Mode::write);
    // Another process may have set the file up since it was examined.
    state = examine(*connection_);
    if (state == FileState::foreign) throw foreignDatabase(*connection_);
    if (state == FileState::fresh) {
      connection_->execute(kSchema);
      SqliteStatement user(*connection_, "INSERT INTO store (key, value) VALUES (?1, ?2)");
      user.bind(1, kUserRecordKey);
      std::string name = "_" + randomHex(16);
      user.bind(2, name);
      user.run();
    }
    transaction.commit();
  }
}

AccountStatus EmbeddedRecordStore::accountStatus() { return AccountStatus::available; }

std::string EmbeddedRecordStore::userRecordName() {
  auto read = [&]() -> std::optional<std::string> {
    SqliteStatement select(*connection_, "SELECT value FROM store WHERE key = ?1");
    select.bind(1, kUserRecordKey);
    if (!select.step()) return std::nullopt;
    return std::string(select.text(0));
  };
  if (auto name = read()) return *name;
  // A file set up by another program without one: made here, once, whoever comes first.
  SqliteTransaction transaction(*connection_, SqliteTransaction::Mode::write);
  SqliteStatement insert(*connection_, "INSERT OR IGNORE INTO store (key, value) VALUES (?1, ?2)");
  insert.bind(1, kUserRecordKey);
  std::string fresh = "_" + randomHex(16);
  insert.bind(2, fresh);
  insert.run();
  std::string name = read().value_or(fresh);
  transaction.commit();
  return name;
}

std::vector<std::string> EmbeddedRecordStore::zoneNames() {
  SqliteStatement select(*connection_, "SELECT name FROM zones ORDER BY name");
  std::vector<std::string> names;
  while (select.step()) names.emplace_back(select.text(0));
  return names;
}

void EmbeddedRecordStore::saveZone(std::string_view zone) {
  requireName(zone, "The zone name");
  SqliteStatement insert(*connection_, "INSERT OR IGNORE INTO zones (name) VALUES (?1)");
  insert.bind(1, zone);
  insert.run();
}

void EmbeddedRecordStore::requireZone(std::string_view zone) {
  SqliteStatement select(*connection_, "SELECT 1 FROM zones WHERE name = ?1");
  select.bind(1, zone);
  if (!select.step()) {
    throw recordStoreError(RecordStoreErrorCode::zoneNotFound, "The zone " + inQuotes(zone) + " does not exist.");
  }
}

Record EmbeddedRecordStore::fetchRecord(std::string_view zone, std::string_view name) {
  // One read transaction, so that the record and its fields come from one save.
  SqliteTransaction transaction(*connection_, SqliteTransaction::Mode::read);
  Record record;
  {
    SqliteStatement select(*connection_, "SELECT type, changeTag FROM records WHERE zone = ?1 AND name = ?2");
    select.bind(1, zone);
    select.bind(2, name);
    if (!select.step()) {
      requireZone(zone);
      throw recordStoreError(RecordStoreErrorCode::unknownItem,
                             "Record " + inQuotes(name) + " does not exist in zone " + inQuotes(zone) + ".");
    }
    record.type = select.text(0);
    record.changeTag = std::string(select.text(1));
    record.name = name;
  }
  SqliteStatement fields(*connection_, "SELECT name, kind, value FROM fields WHERE zone = ?1 AND record = ?2");
  fields.bind(1, zone);
  fields.bind(2, name);
  while (fields.step()) record.fields.emplace(std::string(fields.text(0)), decodeField(fields, name));
  transaction.commit();
  return record;
}

std::vector<RecordResult> EmbeddedRecordStore::saveRecord(std::string_view zone, const Record& record) {
  try {
    requireName(record.type, "The record type");
    requireName(record.name, "The record name");
    // Attachment files are read before the write lock is taken, so that other writers do not
    // wait for the disk of a large file.
    std::vector<std::pair<std::string, RecordBytes>> attachments;
    for (const auto& [field, value] : record.fields) {
      requireName(field, "A field name of record " + inQuotes(record.name));
      if (const auto* attachment = std::get_if<FileAttachment>(&value)) {
        attachments.emplace_back(field, attachmentBytes(*attachment, record.name, field));
      }
    }
    std::string changeTag = changeRecord(zone, record, attachments);
    return {RecordResult{record.name, std::nullopt, std::move(changeTag)}};
  } catch (const Error& error) {
    // A store error concerns this record and is its result; anything else failed the call.
    if (error.domain() != kRecordStoreErrorDomain) throw;
    return {RecordResult{record.name, error, std::nullopt}};
  }
}

std::string EmbeddedRecordStore::changeRecord(std::string_view zone, const Record& record,
                                              const std::vector<std::pair<std::string, RecordBytes>>& attachments) {
  SqliteTransaction transaction(*connection_, SqliteTransaction::Mode::write);
  requireZone(zone);
  std::optional<std::string> storedTag;
  {
    SqliteStatement select(*connection_, "SELECT type, changeTag FROM records WHERE zone = ?1 AND name = ?2");
    select.bind(1, zone);
    select.bind(2, record.name);
    if (select.step()) {
      if (select.text(0) != record.type) {
        throw recordStoreError(RecordStoreErrorCode::invalidArguments,
                               "Record " + inQuotes(record.name) + " is a " + std::string(select.text(0)) +
                                   " record; a " + record.type + " record cannot be saved under its name.");
      }
      storedTag = std::string(select.text(1));
    }
  }
  if (storedTag && !record.changeTag) {
    throw recordStoreError(RecordStoreErrorCode::serverRecordChanged,
                           "Record " + inQuotes(record.name) + " already exists.");
  }
  if (storedTag && *storedTag != *record.changeTag) {
    throw recordStoreError(RecordStoreErrorCode::serverRecordChanged,
                           "Record " + inQuotes(record.name) + " changed since it was fetched.");
  }
  if (!storedTag && record.changeTag) {
    throw recordStoreError(RecordStoreErrorCode::unknownItem,
                           "Record " + inQuotes(record.name) + " was deleted since it was fetched.");
  }
  if (storedTag) {
    SqliteStatement kinds(*connection_, "SELECT name, kind FROM fields WHERE zone = ?1 AND record = ?2");
    kinds.bind(1, zone);
    kinds.bind(2, record.name);
    while (kinds.step()) {
      auto field = record.fields.find(kinds.text(0));
      if (field == record.fields.end()) continue;
      std::string_view saved = fieldKindName(kindOf(field->second));
      if (kinds.text(1) != saved) {
        throw recordStoreError(RecordStoreErrorCode::invalidArguments,
                               "Field " + inQuotes(field->first) + " of record " + inQuotes(record.name) + " holds a " +
                                   std::string(kinds.text(1)) + " value; a " + std::string(saved) +
                                   " value cannot replace it.");
      }
    }
  }

  std::string changeTag = randomHex(16);
  {
    SqliteStatement write(*connection_,
                          storedTag ? "UPDATE records SET changeTag = ?4 WHERE zone = ?1 AND name = ?2"
                                    : "INSERT INTO records (zone, name, type, changeTag) VALUES (?1, ?2, ?3, ?4)");
    write.bind(1, zone);
    write.bind(2, record.name);
    if (!storedTag) write.bind(3, record.type);
    write.bind(4, changeTag);
    write.run();
  }
  {
    SqliteStatement clear(*connection_, "DELETE FROM fields WHERE zone = ?1 AND record = ?2");
    clear.bind(1, zone);
    clear.bind(2, record.name);
    clear.run();
  }
  SqliteStatement insert(*connection_,
                         "INSERT INTO fields (zone, record, name, kind, value) VALUES (?1, ?2, ?3, ?4, ?5)");
  auto attachment = attachments.begin();
  for (const auto& [field, value] : record.fields) {
    insert.reset();
    insert.bind(1, zone);
    insert.bind(2, record.name);
    insert.bind(3, field);
    insert.bind(4, fieldKindName(kindOf(value)));
    if (const auto* text = std::get_if<std::string>(&value)) {
      insert.bind(5, std::string_view(*text));
    } else if (const auto* bytes = std::get_if<RecordBytes>(&value)) {
      insert.bind(5, std::span<const std::uint8_t>(*bytes));
    } else if (const auto* date = std::get_if<Date>(&value)) {
      insert.bind(5, static_cast<std::int64_t>(date->time_since_epoch().count()));
    } else {
      // Attachments were read in the order of the fields.
      insert.bind(5, std::span<const std::uint8_t>(attachment->second));
      ++attachment;
    }
    insert.run();
  }
  transaction.commit();
  return changeTag;
}

std::vector<RecordResult> EmbeddedRecordStore::deleteRecords(std::string_view zone,
                                                             std::span<const std::string> names) {
  std::vector<RecordResult> results;
  SqliteTransaction transaction(*connection_, SqliteTransaction::Mode::write);
  std::optional<Error> zoneMissing;
  try {
    requireZone(zone);
  } catch (const Error& error) {
    zoneMissing = error;
  }
  SqliteStatement removeRecord(*connection_, "DELETE FROM records WHERE zone = ?1 AND name = ?2");
  SqliteStatement removeFields(*connection_, "DELETE FROM fields WHERE zone = ?1 AND record = ?2");
  for (const std::string& name : names) {
    RecordResult& result = results.emplace_back(RecordResult{name, zoneMissing, std::nullopt});
    if (zoneMissing) continue;
    removeRecord.reset();
    removeRecord.bind(1, zone);
    removeRecord.bind(2, name);
    removeRecord.run();
    if (connection_->changes() == 0) {
      result.error = recordStoreError(RecordStoreErrorCode::unknownItem,
                                      "Record " + inQuotes(name) + " does not exist in zone " + inQuotes(zone) + ".");
      continue;
    }
    removeFields.reset();
    removeFields.bind(1, zone);
    removeFields.bind(2, name);
    removeFields.run();
  }
  transaction.commit();
  return results;
}

}  // namespace ravelind
