// Store files and folders the embedded store cannot use: each gives a clear error, and nothing
// that was stored is changed or lost.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cloud/embedded_record_store.h"
#include "cloud/record_store_test_support.h"
#include "support/in_child.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::expectStoreError;
using testing::kZone;
using testing::pairingRecord;
using testing::RawDatabase;
using testing::readFile;
using testing::TempDir;
using testing::thrownError;
using testing::writeFile;

// A store with a few records, one of them spread over many pages, closed again.
std::vector<Record> fillStore(const fs::path& file) {
  EmbeddedRecordStore store(file);
  store.saveZone(kZone);
  std::vector<Record> saved;
  for (int i = 0; i < 4; ++i) {
    Record record = pairingRecord("pair-" + std::to_string(i));
    record.fields["payload"] =
        FileAttachment::fromBytes(RecordBytes(i == 2 ? 200'000 : 10, static_cast<std::uint8_t>(i)));
    auto results = store.saveRecord(kZone, record);
    if (results.front().error) throw *results.front().error;
    record.changeTag = results.front().changeTag;
    saved.push_back(record);
  }
  return saved;
}

TEST(RecordStoreBadInput, AFileThatIsNotADatabaseIsLeftAsItWas) {
  TempDir dir;
  fs::path file = dir.path() / "records.sqlite3";
  std::string text;
  for (int i = 0; i < 200; ++i) text += "these are my notes, not a database\n";
  writeFile(file, text);
  Error error = thrownError([&] { EmbeddedRecordStore store(file); });
  EXPECT_EQ(error.domain(), "SQLite");
  EXPECT_EQ(error.code(), 26);  // SQLITE_NOTADB
  EXPECT_EQ(error.description(), file.string() + ": file is not a database");
  EXPECT_EQ(readFile(file), text);
  EXPECT_FALSE(fs::exists(file.string() + "-wal"));
}

TEST(RecordStoreBadInput, DatabasesOfOtherProgramsAndNewerFormatsAreRefusedUnchanged) {
  TempDir dir;
  fs::path foreign = dir.path() / "foreign.sqlite3";
  RawDatabase(foreign).execute("CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('keep me');");
  std::string before = readFile(foreign);
  expectStoreError(thrownError([&] { EmbeddedRecordStore store(foreign); }), RecordStoreErrorCode::badDatabase);
  EXPECT_EQ(readFile(foreign), before);  // still in its own journal mode, nothing added

  fs::path newer = dir.path() / "newer.sqlite3";
  fillStore(newer);
  RawDatabase(newer).execute("PRAGMA user_version = 2");
  Error error = thrownError([&] { EmbeddedRecordStore store(newer); });
  expectStoreError(error, RecordStoreErrorCode::incompatibleVersion);
  EXPECT_EQ(error.description(), newer.string() + " is a record store of format 2; this program reads format 1.");
}

TEST(RecordStoreBadInput, ATruncatedStoreNeverGivesWrongRecords) {
  TempDir dir;
  fs::path original = dir.path() / "original.sqlite3";
  std::vector<Record> saved = fillStore(original);
  std::string bytes = readFile(original);
  ASSERT_GT(bytes.size(), 50'000u);
  int failures = 0;
  // Cut within the header, at page boundaries, and within a page (which SQLite itself would read
  // as zeros).
  for (std::size_t length : {std::size_t{50}, std::size_t{4096}, bytes.size() / 2, bytes.size() / 2 + 512,
                             bytes.size() - 4096, bytes.size() - 1}) {
    SCOPED_TRACE(length);
    fs::path file = dir.path() / ("truncated-" + std::to_string(length) + ".sqlite3");
    writeFile(file, bytes.substr(0, length));
    // Every operation either works or fails with an error that names the file; a record that
    // comes back is the one that was saved.
    try {
      EmbeddedRecordStore store(file);
      for (const Record& record : saved) {
        try {
          EXPECT_EQ(store.fetchRecord(kZone, record.name), record);
        } catch (const Error& error) {
          ++failures;
          EXPECT_TRUE(error.domain() == "SQLite" || error.domain() == kRecordStoreErrorDomain) << error.domain();
          EXPECT_FALSE(error.description().empty());
        }
      }
    } catch (const Error& error) {
      ++failures;
      EXPECT_TRUE(error.domain() == "SQLite" || error.domain() == kRecordStoreErrorDomain) << error.domain();
      EXPECT_TRUE(error.description().starts_with(file.string())) << error.description();
    }
  }
  EXPECT_GT(failures, 0);
}

TEST(RecordStoreBadInput, AFieldOfAKindThisProgramDoesNotKnow) {
  TempDir dir;
  fs::path file = dir.path() / "records.sqlite3";
  std::vector<Record> saved = fillStore(file);
  {
    // A newer program's field, written past the file's own check.
    RawDatabase peer(file);
    peer.execute("PRAGMA ignore_check_constraints = 1");
    peer.query(
        "INSERT INTO fields (zone, record, name, kind, value) VALUES ('Ravelind-v1', 'pair-1', 'where', "
        "'location', '52.5,13.4')");
  }
  EmbeddedRecordStore store(file);
  Error error = thrownError([&] { (void)store.fetchRecord(kZone, "pair-1"); });
  expectStoreError(error, RecordStoreErrorCode::incompatibleVersion);
  EXPECT_EQ(error.description(),
            "Field \"where\" of record \"pair-1\" holds a value of kind \"location\" that this program does not read.");
  EXPECT_EQ(store.fetchRecord(kZone, "pair-0"), saved[0]);
  EXPECT_EQ(store.fetchRecord(kZone, "pair-3"), saved[3]);
}

TEST(RecordStoreBadInput, AFolderThatCannotBeWritten) {
  TempDir dir;
  // The child, unprivileged, needs a folder it may write into first.
  fs::permissions(dir.path(), fs::perms::all);
  fs::path folder = dir.path() / "cloud";
  fs::path file = folder / "records.sqlite3";
  int status = testing::runUnprivileged([&] {
    std::vector<Record> saved = fillStore(file);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    // Without its log beside it the store can neither be opened for use nor written.
    Error opened = thrownError([&] {
      EmbeddedRecordStore store(file);
      store.saveZone("Other");
    });
    if (opened.domain() != "SQLite" || !opened.description().starts_with(file.string() + ": ")) return 1;
    // A store whose folder cannot be made.
    Error created = thrownError([&] { EmbeddedRecordStore store(folder / "inner" / "records.sqlite3"); });
    if (created.domain() != "system" || created.code() != EACCES) return 2;
    fs::permissions(folder, fs::perms::owner_all);
    EmbeddedRecordStore store(file);
    for (const Record& record : saved) {
      if (store.fetchRecord(kZone, record.name) != record) return 3;
    }
    return ::testing::Test::HasFailure() ? 4 : 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ravelind
