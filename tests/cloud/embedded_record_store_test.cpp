// The embedded record store on its own: what it keeps, how change tags guard a save, what it
// refuses, and that its file can be read and written by a program that knows only the format.
#include <gtest/gtest.h>

#include <regex>

#include "cloud/embedded_record_store.h"
#include "cloud/record_store_test_support.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::expectStoreError;
using testing::kZone;
using testing::onlyError;
using testing::pairingRecord;
using testing::RawDatabase;
using testing::TempDir;
using testing::thrownError;

// Used with regex_match, which must match the whole string: exactly 32 digits, lowercase.
const std::regex kHex32("[0-9a-f]{32}");

// The order of the members matters. The file path is built from the folder and the store opens
// that path; in destruction the store goes first, so it is closed before the folder object is
// destroyed.
struct StoreFixture : ::testing::Test {
  TempDir dir;
  fs::path file = dir.path() / "cloud" / "records.sqlite3";
  EmbeddedRecordStore store{file};
  // Saving into a zone that does not exist is refused, so each test starts with the zone in place.
  StoreFixture() { store.saveZone(kZone); }

  // Saves and returns the change tag, failing the test when the save was refused.
  std::string save(const Record& record) {
    auto results = store.saveRecord(kZone, record);
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front().name, record.name);
    if (results.front().error) ADD_FAILURE() << results.front().error->description();
    // A refused save has been reported above and yields an empty tag here, so the calling test
    // carries on.
    return results.front().changeTag.value_or("");
  }
};

TEST_F(StoreFixture, FieldsOfEveryKindComeBackAsSaved) {
  Record record = pairingRecord("pair-1");
  fs::path payload = dir.path() / "payload.bin";
  std::string bytes(70'000, '\0');
  // Because 31 is odd, i * 31 runs through all 256 byte values before repeating. The payload thus
  // contains zero bytes, which would cut it short if it were handled as a C string.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  testing::writeFile(payload, bytes);
  record.fields["payload"] = FileAttachment::fromFile(payload);
  // An attachment of no bytes must come back as an attachment, not as a missing field.
  record.fields["emptyPayload"] = FileAttachment::fromBytes({});
  std::string tag = save(record);
  EXPECT_TRUE(std::regex_match(tag, kHex32)) << tag;
  // The attachment lives in the store: the caller's file may go.
  fs::remove(payload);

  Record fetched = store.fetchRecord(kZone, "pair-1");
  Record expected = record;
  // The caller's record does not receive the new tag, so the expected record takes it from the
  // result. Its payload is rebuilt from bytes, since a fetched attachment carries contents rather
  // than a path.
  expected.changeTag = tag;
  expected.fields["payload"] = FileAttachment::fromBytes(RecordBytes(bytes.begin(), bytes.end()));
  EXPECT_EQ(fetched, expected);
  // A second store on the same file, opened while the first is still open, must see the same
  // record, so the data cannot be held just in the first one's memory.
  EXPECT_EQ(EmbeddedRecordStore(file).fetchRecord(kZone, "pair-1"), expected);
}

TEST_F(StoreFixture, ASaveNeedsTheChangeTagItWasFetchedWith) {
  std::string first = save(pairingRecord("pair-1"));
  Record fetched = store.fetchRecord(kZone, "pair-1");
  fetched.fields["role"] = std::string("phone");
  std::string second = save(fetched);
  EXPECT_NE(second, first);

  // A save from the same fetch again, and a new record under the taken name, are both refused
  // and change nothing.
  Record stale = fetched;
  // This copy still carries the first tag, because saving did not update the fetched record, while
  // the store has moved on to the second.
  stale.fields["role"] = std::string("stale");
  expectStoreError(onlyError(store.saveRecord(kZone, stale)), RecordStoreErrorCode::serverRecordChanged);
  expectStoreError(onlyError(store.saveRecord(kZone, pairingRecord("pair-1", "new"))),
                   RecordStoreErrorCode::serverRecordChanged);
  Record stored = store.fetchRecord(kZone, "pair-1");
  EXPECT_EQ(stored.changeTag, second);
  EXPECT_EQ(*stored.get<std::string>("role"), "phone");

  // A record deleted since it was fetched is not brought back.
  ASSERT_FALSE(onlyError(store.deleteRecords(kZone, std::vector<std::string>{"pair-1"})));
  // The tag was current until the delete, yet the answer is unknownItem rather than
  // serverRecordChanged: with the record gone there is no tag left to compare.
  expectStoreError(onlyError(store.saveRecord(kZone, stored)), RecordStoreErrorCode::unknownItem);
  expectStoreError(thrownError([&] { (void)store.fetchRecord(kZone, "pair-1"); }), RecordStoreErrorCode::unknownItem);
}

TEST_F(StoreFixture, RefusedSavesLeaveTheStoredRecordAsItWas) {
  Record original = pairingRecord("mirror-1");
  original.type = "FleetMirror";
  original.fields["payload"] = FileAttachment::fromBytes({1, 2, 3});
  save(original);
  const Record stored = store.fetchRecord(kZone, "mirror-1");

  fs::path tooLarge = dir.path() / "large.bin";
  testing::writeFile(tooLarge, "");
  // Grows the empty file to one byte above the limit without the test having to write the contents
  // itself.
  fs::resize_file(tooLarge, kMaxAttachmentBytes + 1);

  // Each case makes one change that must be refused, with the error code expected for it.
  struct Case {
    const char* name;
    std::function<void(Record&)> change;
    RecordStoreErrorCode code;
  } cases[] = {
      {"another record type under the name", [](Record& r) { r.type = "FleetPairing"; },
       RecordStoreErrorCode::invalidArguments},
      {"a field of another kind", [](Record& r) { r.fields["payload"] = std::string("text"); },
       RecordStoreErrorCode::invalidArguments},
      {"an empty field name", [](Record& r) { r.fields[""] = std::string("x"); },
       RecordStoreErrorCode::invalidArguments},
      {"an attachment above 50 MiB", [&](Record& r) { r.fields["payload"] = FileAttachment::fromFile(tooLarge); },
       RecordStoreErrorCode::limitExceeded},
      {"an attachment whose file is missing",
       [&](Record& r) { r.fields["payload"] = FileAttachment::fromFile(dir.path() / "missing.bin"); },
       RecordStoreErrorCode::assetFileNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the stored record with its current tag, so the refusal comes from the change
    // under test and not from an outdated tag.
    Record changed = stored;
    // A valid change goes along with the bad one. If a refused save were applied in part, the new
    // role would show up in the comparison below.
    changed.fields["role"] = std::string("changed");
    c.change(changed);
    expectStoreError(onlyError(store.saveRecord(kZone, changed)), c.code);
    // Compares the whole record, including the change tag, which a refused save must not renew.
    // The following cases rely on this, since they reuse the same tag.
    EXPECT_EQ(store.fetchRecord(kZone, "mirror-1"), stored);
  }
  // A field removed in one save may come back as another kind in the next.
  Record removed = stored;
  removed.fields.erase("payload");
  // The next save needs the tag from this one; keeping the old tag would get it refused as a
  // changed record.
  removed.changeTag = save(removed);
  removed.fields["payload"] = std::string("text now");
  save(removed);
}

// Counterpart to the case of one byte too many in the test before: the limit itself is still
// allowed.
TEST_F(StoreFixture, AnAttachmentOfExactlyTheLimitIsTaken) {
  fs::path largest = dir.path() / "largest.bin";
  testing::writeFile(largest, "");
  fs::resize_file(largest, kMaxAttachmentBytes);
  Record record = pairingRecord("mirror-1");
  record.fields["payload"] = FileAttachment::fromFile(largest);
  save(record);
  Record fetched = store.fetchRecord(kZone, "mirror-1");
  const RecordBytes* bytes = fetched.get<FileAttachment>("payload")->bytes();
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes->size(), kMaxAttachmentBytes);
}

TEST_F(StoreFixture, DeletesReportEachRecord) {
  save(pairingRecord("a"));
  save(pairingRecord("c"));
  // The name "b" was not saved. Results follow the order of the names, and the failure in the
  // middle must not keep "c" from being deleted.
  std::vector<std::string> names{"a", "b", "c"};
  auto results = store.deleteRecords(kZone, names);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].name, "a");
  EXPECT_FALSE(results[0].error);
  expectStoreError(results[1].error, RecordStoreErrorCode::unknownItem);
  EXPECT_FALSE(results[2].error);
  // Nothing of the deleted records is left behind for a reader of the file.
  EXPECT_EQ(RawDatabase(file).query("SELECT count(*) FROM records")[0][0], "0");
  // The field rows live in a table of their own and must go together with their records.
  EXPECT_EQ(RawDatabase(file).query("SELECT count(*) FROM fields")[0][0], "0");
}

TEST_F(StoreFixture, ZonesMustExist) {
  EXPECT_EQ(store.zoneNames(), std::vector<std::string>{std::string(kZone)});
  // Saving an existing zone again is allowed and must not add a second entry.
  store.saveZone(kZone);
  EXPECT_EQ(store.zoneNames().size(), 1u);
  // The same error arrives in two ways: a fetch throws it, while a save returns it in the result
  // for the record.
  expectStoreError(thrownError([&] { (void)store.fetchRecord("Other", "x"); }), RecordStoreErrorCode::zoneNotFound);
  expectStoreError(onlyError(store.saveRecord("Other", pairingRecord("x"))), RecordStoreErrorCode::zoneNotFound);
}

TEST(EmbeddedRecordStore, UserRecordNameIsMadeOncePerFile) {
  TempDir dir;
  // The temporary store is destroyed at the end of the statement, so the second opening below has
  // to read the name from the file.
  std::string name = EmbeddedRecordStore(dir.path() / "a.sqlite3").userRecordName();
  EXPECT_TRUE(std::regex_match(name, std::regex("_[0-9a-f]{32}"))) << name;
  EXPECT_EQ(EmbeddedRecordStore(dir.path() / "a.sqlite3").userRecordName(), name);
  // The name belongs to the file: another file in the same folder gets its own.
  EXPECT_NE(EmbeddedRecordStore(dir.path() / "b.sqlite3").userRecordName(), name);
  EXPECT_EQ(EmbeddedRecordStore(dir.path() / "b.sqlite3").accountStatus(), AccountStatus::available);
}

TEST(EmbeddedRecordStore, FolderAndFilesAreTheOwnersAlone) {
  TempDir dir;
  // Two folder levels below the temporary one, so that the modes of both are checked, not just
  // that of the file's direct parent.
  fs::path file = dir.path() / "data" / "cloud" / "records.sqlite3";
  EmbeddedRecordStore store(file);
  store.saveZone(kZone);
  // Writes a record first, so that the log has something in it when the modes are read.
  ASSERT_FALSE(store.saveRecord(kZone, pairingRecord("x")).front().error);
  EXPECT_EQ(testing::modeOf(dir.path() / "data"), 0700u);
  EXPECT_EQ(testing::modeOf(file.parent_path()), 0700u);
  // While the store is open its log and shared-memory files exist beside it.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(testing::modeOf(file.string() + suffix), 0600u);
  }
}

// What docs/record-store.md tells another program to do, done with plain SQLite.
TEST_F(StoreFixture, AnotherProgramReadsAndWritesWithPlainSqlite) {
  Record record = pairingRecord("pair-1");
  record.fields["payload"] = FileAttachment::fromBytes({9, 8, 7});
  std::string tag = save(record);

  // A second connection, opened while the store still holds the file.
  RawDatabase peer(file);
  // SQLite keeps both numbers in the file header, so another program can check them before it
  // touches a table.
  EXPECT_EQ(peer.query("PRAGMA application_id")[0][0], "1381388883");
  EXPECT_EQ(peer.query("PRAGMA user_version")[0][0], "1");
  EXPECT_EQ(peer.query("SELECT type, changeTag FROM records WHERE zone = ?1 AND name = ?2", {"Ravelind-v1", "pair-1"}),
            (std::vector<std::vector<std::string>>{{"FleetPairing", tag}}));
  // Blobs are turned into hex because the helper returns text. Sorted by name, the rows are
  // expiresAt, payload, publicKey and role. Dates are stored as whole microseconds:
  // 1750000600123456 is 1750000600.123456 seconds.
  EXPECT_EQ(peer.query("SELECT kind, typeof(value), CASE typeof(value) WHEN 'blob' THEN hex(value) ELSE value END "
                       "FROM fields WHERE zone = ?1 AND record = ?2 AND name IN "
                       "('role', 'expiresAt', 'payload', 'publicKey') ORDER BY name",
                       {"Ravelind-v1", "pair-1"}),
            (std::vector<std::vector<std::string>>{{"date", "integer", "1750000600123456"},
                                                   {"attachment", "blob", "090807"},
                                                   {"bytes", "blob", "0400FF7F"},
                                                   {"string", "text", "computer"}}));

  // The peer's conditional save: in one write transaction, check the tag, put a new one, replace
  // the fields.
  peer.execute("BEGIN IMMEDIATE");
  // BEGIN IMMEDIATE has already taken the write lock, so no other writer can change the tag
  // between this check and the update.
  ASSERT_EQ(peer.query("SELECT changeTag FROM records WHERE zone = ?1 AND name = ?2", {"Ravelind-v1", "pair-1"})[0][0],
            tag);
  peer.query("UPDATE records SET changeTag = ?3 WHERE zone = ?1 AND name = ?2",
             {"Ravelind-v1", "pair-1", "0123456789abcdef0123456789abcdef"});
  // Clears the old fields first; those missing from the new version, such as role, would otherwise
  // stay in the record.
  peer.query("DELETE FROM fields WHERE zone = ?1 AND record = ?2", {"Ravelind-v1", "pair-1"});
  peer.query("INSERT INTO fields (zone, record, name, kind, value) VALUES (?1, ?2, 'state', 'string', 'claimed')",
             {"Ravelind-v1", "pair-1"});
  // The date is a plain number in the SQL text, in microseconds, while the zone and the record
  // name are bound as strings.
  peer.query("INSERT INTO fields (zone, record, name, kind, value) VALUES (?1, ?2, 'at', 'date', 1000000)",
             {"Ravelind-v1", "pair-1"});
  peer.execute("COMMIT");
  // A value that does not fit its kind is refused by the file itself.
  EXPECT_THROW(peer.query("INSERT INTO fields (zone, record, name, kind, value) VALUES (?1, ?2, 'n', 'date', 'soon')",
                          {"Ravelind-v1", "pair-1"}),
               std::runtime_error);

  // The store did not make this change itself, so it has to read the file again to see the new tag
  // and fields.
  Record seen = store.fetchRecord(kZone, "pair-1");
  EXPECT_EQ(seen.changeTag, "0123456789abcdef0123456789abcdef");
  // Just state and at: the fields of the first save are gone, and the refused insert of n left
  // nothing behind.
  EXPECT_EQ(seen.fields.size(), 2u);
  EXPECT_EQ(*seen.get<std::string>("state"), "claimed");
  // 1000000 microseconds are one second.
  EXPECT_EQ(*seen.get<Date>("at"), Date(std::chrono::seconds(1)));
  Record stale = record;
  // The tag from before the peer's write. The store must refuse it just as it would after a save
  // of its own, so both programs are held to the same rule.
  stale.changeTag = tag;
  expectStoreError(onlyError(store.saveRecord(kZone, stale)), RecordStoreErrorCode::serverRecordChanged);
}

}  // namespace
}  // namespace ravelind
