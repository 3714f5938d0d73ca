// The record store: what the cloud transport needs of a private cloud database, and nothing more.
//
// A store holds, for one user, named zones of records. A record has a type, a name that is unique
// within its zone, a change tag that the store replaces on every save, and fields of four kinds:
// a string, bytes, a date or a file attachment. The operations:
//   - the account check and the signed-in user's record name;
//   - the zones that exist, and saving a new one;
//   - fetching one record by name: a missing record is the store error unknownItem, which no
//     other failure uses;
//   - saving one record only if the stored record is unchanged since it was fetched (its change
//     tag still matches; a record without a change tag may only be created), confirmed per record;
//   - deleting records by name, with a result per record.
//
// Two implementations: EmbeddedRecordStore (one SQLite file on this computer, the default) and
// CloudKitWebRecordStore (the user's CloudKit database over HTTPS). The transport (cloudkit_transport.h) is the
// only user; it reaches a store only through this interface.
//
// Failures: a failure of a whole call is thrown (an Error of the store's domain, see
// record_store_error.h, or the backend's own: SQLite, system, network); a failure that concerns
// one record of a save or delete is that record's result instead. Nothing is retried inside a
// store. A store object is used by one thread at a time (the transport serialises its calls).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/date.h"
#include "platform/error.h"

namespace ravelind {

using RecordBytes = std::vector<std::uint8_t>;

// The largest file attachment a store takes.
inline constexpr std::uint64_t kMaxAttachmentBytes = 50ull * 1024 * 1024;

// A file attachment. One built by a caller names a file, which the store reads once while it saves
// the record (the caller may remove the file afterwards); a fetched one holds the stored bytes.
class FileAttachment {
 public:
  static FileAttachment fromFile(std::filesystem::path file) { return FileAttachment(std::move(file)); }
  static FileAttachment fromBytes(RecordBytes bytes) { return FileAttachment(std::move(bytes)); }

  // The file to read, for an attachment built from one.
  [[nodiscard]] const std::filesystem::path* file() const { return std::get_if<std::filesystem::path>(&source_); }
  // The bytes, for a fetched attachment.
  [[nodiscard]] const RecordBytes* bytes() const { return std::get_if<RecordBytes>(&source_); }

  friend bool operator==(const FileAttachment&, const FileAttachment&) = default;

 private:
  explicit FileAttachment(std::variant<std::filesystem::path, RecordBytes> source) : source_(std::move(source)) {}
  std::variant<std::filesystem::path, RecordBytes> source_;
};

// The four kinds of field, in the order of FieldValue's alternatives.
enum class FieldKind : std::uint8_t { string, bytes, date, attachment };
using FieldValue = std::variant<std::string, RecordBytes, Date, FileAttachment>;

[[nodiscard]] inline FieldKind kindOf(const FieldValue& value) { return static_cast<FieldKind>(value.index()); }
// "string", "bytes", "date", "attachment": the names the embedded store's file uses.
[[nodiscard]] std::string_view fieldKindName(FieldKind kind);

struct Record {
  std::string type;                      // for example "FleetMirror"
  std::string name;                      // unique within the zone
  std::optional<std::string> changeTag;  // as fetched; absent for a record never saved
  std::map<std::string, FieldValue, std::less<>> fields;

  // The field's value when it is present and of kind T, otherwise null.
  template <class T>
  [[nodiscard]] const T* get(std::string_view field) const {
    auto found = fields.find(field);
    return found == fields.end() ? nullptr : std::get_if<T>(&found->second);
  }

  friend bool operator==(const Record&, const Record&) = default;
};

// The signed-in account as the store sees it.
enum class AccountStatus : std::uint8_t { couldNotDetermine, available, restricted, noAccount, temporarilyUnavailable };

// The outcome for one record of a save or delete: no error means done. A successful save carries
// the record's new change tag.
struct RecordResult {
  std::string name;
  std::optional<Error> error;
  std::optional<std::string> changeTag;
};

class RecordStore {
 public:
  virtual ~RecordStore() = default;

  [[nodiscard]] virtual AccountStatus accountStatus() = 0;
  // The record name of the signed-in user's user record; the same for the store's whole life.
  [[nodiscard]] virtual std::string userRecordName() = 0;

  [[nodiscard]] virtual std::vector<std::string> zoneNames() = 0;
  // Creates the zone; saving one that exists changes nothing.
  virtual void saveZone(std::string_view zone) = 0;

  // The record, or the store error unknownItem when the zone holds none of that name.
  [[nodiscard]] virtual Record fetchRecord(std::string_view zone, std::string_view name) = 0;
  // Saves `record` only if the stored record still has `record.changeTag` (a record without one
  // only if none of that name exists). Results per record: a store that answered without one for
  // this record returns a list that lacks it.
  [[nodiscard]] virtual std::vector<RecordResult> saveRecord(std::string_view zone, const Record& record) = 0;
  // Deletes each named record on its own (one missing is unknownItem in its result, the others
  // are still deleted).
  [[nodiscard]] virtual std::vector<RecordResult> deleteRecords(std::string_view zone,
                                                                std::span<const std::string> names) = 0;
};

// The bytes a save stores for `attachment`: a fetched one's bytes, or the named file read once
// through one descriptor (regular files only). Fails with the store errors assetFileNotFound
// (no such file) and limitExceeded (more than kMaxAttachmentBytes), otherwise a system Error.
[[nodiscard]] RecordBytes attachmentBytes(const FileAttachment& attachment, std::string_view recordName,
                                          std::string_view field);

}  // namespace ravelind
