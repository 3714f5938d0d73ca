// EmbeddedRecordStore: the record store kept in one SQLite file on this computer.
//
// It stands in for the user's cloud database when there is none: every command works on a fresh
// computer with no account. Several processes may use one file at once (the sync loop, a `pair`
// in another terminal, a phone-role peer on this computer): the file is in write-ahead-log mode,
// readers never wait for writers, and a writer waits up to kEmbeddedStoreBusyMilliseconds for
// another writer to finish. The file's format is an interface of its own, described in
// docs/record-store.md, so that another program can read and write records with plain SQLite.
//
// Guarantees: the account is always available; the user record name is made once per file (a
// random name) and never changes; a save is one transaction that checks the change tag and
// replaces the record and all its fields, so a process killed in the middle leaves the record as
// it was; every save draws a new random change tag; attachments are stored in the file.
//
// Opening creates the file when missing (missing folders 0700, the file 0600, and so its "-wal"
// and "-shm" files, which SQLite makes with the file's permissions), and sets up its tables. A file
// that is not a database, a database of another program, or a store of a newer format is refused
// without being changed. Failures: SQLite-domain Errors, store errors (record_store_error.h), and
// system Errors for folders and attachment files.
//
// Owns its connection. One thread at a time; after a fork, a child opens a store of its own.
#pragma once

#include <filesystem>
#include <memory>

#include "cloud/record_store.h"

namespace ravelind {

class SqliteConnection;

inline constexpr int kEmbeddedStoreBusyMilliseconds = 10'000;

class EmbeddedRecordStore final : public RecordStore {
 public:
  explicit EmbeddedRecordStore(const std::filesystem::path& file);
  ~EmbeddedRecordStore() override;
  EmbeddedRecordStore(const EmbeddedRecordStore&) = delete;
  EmbeddedRecordStore& operator=(const EmbeddedRecordStore&) = delete;

  [[nodiscard]] AccountStatus accountStatus() override;
  [[nodiscard]] std::string userRecordName() override;
  [[nodiscard]] std::vector<std::string> zoneNames() override;
  void saveZone(std::string_view zone) override;
  [[nodiscard]] Record fetchRecord(std::string_view zone, std::string_view name) override;
  [[nodiscard]] std::vector<RecordResult> saveRecord(std::string_view zone, const Record& record) override;
  [[nodiscard]] std::vector<RecordResult> deleteRecords(std::string_view zone,
                                                        std::span<const std::string> names) override;

 private:
  void setUp();
  void requireZone(std::string_view zone);
  std::string changeRecord(std::string_view zone, const Record& record,
                           const std::vector<std::pair<std::string, RecordBytes>>& attachments);
  std::unique_ptr<SqliteConnection> connection_;
};

}  // namespace ravelind
