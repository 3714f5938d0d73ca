#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <set>

#include "ingest/read_only_session_database.h"
#include "ingest/sqlite_harness_reader.h"
#include "ingest/sqlite_test_database.h"
#include "model/fleet_error.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

using testing::TempDir;
using testing::TestDatabase;

constexpr std::int64_t kMs = 1'750'000'000'000;
const Date kCutoff = Date(std::chrono::milliseconds(kMs - 86'400'000));

// The FleetError a call throws; fails the test when it throws nothing or something else.
template <class F>
FleetError fleetErrorOf(F&& call) {
  try {
    call();
  } catch (const FleetError& error) {
    return error;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "unexpected exception: " << other.what();
    throw;
  }
  ADD_FAILURE() << "no exception";
  throw std::logic_error("no exception");
}

void expectInvalidData(const FleetError& error, const std::string& text) {
  EXPECT_EQ(error.kase(), FleetError::Case::invalidData);
  EXPECT_NE(error.carried().find(text), std::string::npos) << "\"" << error.carried() << "\" lacks \"" << text << "\"";
}

void openCodeSchema(TestDatabase& db) { db.exec(testing::kSessionTableFull + testing::kMessageAndPartTables); }

// An OpenCode database in WAL mode holding session 's', whose title counts its parts ("1 parts").
void oneSessionOfOnePart(TestDatabase& db) {
  db.exec("PRAGMA journal_mode = WAL");
  openCodeSchema(db);
  db.exec(
      "INSERT INTO session (id, title, time_created, time_updated) VALUES ('s', '1 parts', 1750000000000, "
      "1750000000000);"
      "INSERT INTO message (id, session_id, time_created, data) VALUES ('m', 's', 1750000000000, "
      "'{\"role\":\"user\"}');"
      "INSERT INTO part (id, message_id, session_id, time_created, data) VALUES"
      " ('p1', 'm', 's', 1750000000001, '{\"type\":\"text\",\"text\":\"one\"}');");
}

TEST(ReadOnlySessionDatabase, QueriesReadTextAndNeverWrite) {
  TempDir dir;
  auto file = dir.path() / "plain.db";
  {
    TestDatabase db(file);
    db.exec(
        "CREATE TABLE t (a INTEGER, b TEXT, c REAL, d BLOB);"
        "INSERT INTO t VALUES (1, 'x', 0.5, NULL), (2, '', 2.0, x'4142'), (3, 'it''s', NULL, NULL);");
  }
  ReadOnlySessionDatabase database(file);
  auto rows = database.query("SELECT a, b, c, d FROM t WHERE a >= ?1 ORDER BY a", 2);
  using Row = ReadOnlySessionDatabase::Row;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Row{"2", "", "2.0", "AB"}));
  EXPECT_EQ(rows[1], (Row{"3", "it's", std::nullopt, std::nullopt}));
  // Without a value, ?1 is NULL.
  EXPECT_TRUE(database.query("SELECT a FROM t WHERE a >= ?1").empty());

  expectInvalidData(fleetErrorOf([&] { (void)database.query("INSERT INTO t VALUES (4, 'y', 1, NULL)"); }),
                    "readonly database");
  expectInvalidData(fleetErrorOf([&] { (void)database.query("SELECT missing FROM t"); }), "no such column: missing");
}

TEST(SQLiteHarnessReader, UnreadableDatabases) {
  TempDir dir;
  auto read = [&](const std::filesystem::path& file) {
    return fleetErrorOf([&] { (void)SQLiteHarnessReader{HarnessKind::openCode, file}.read("DEV", kCutoff); });
  };

  FleetError missing = read(dir.path() / "missing.db");
  EXPECT_EQ(missing.kase(), FleetError::Case::invalidData);
  EXPECT_EQ(missing.carried(), "Could not open missing.db for reading.");

  testing::writeFile(dir.path() / "corrupt.db", std::string(8192, 'Z'));
  expectInvalidData(read(dir.path() / "corrupt.db"), "file is not a database");

  // A real database page cut short in the middle of the file.
  {
    TestDatabase db(dir.path() / "cut.db");
    openCodeSchema(db);
    db.exec("BEGIN");
    for (int i = 0; i < 200; ++i) {
      db.run("INSERT INTO part (id, message_id, session_id, time_created, data) VALUES (?1, 'm', 's', ?2, ?3)",
             {"p" + std::to_string(i), kMs, std::string(500, 'x')});
    }
    db.exec("COMMIT");
  }
  std::string bytes = testing::readFile(dir.path() / "cut.db");
  testing::writeFile(dir.path() / "cut.db", bytes.substr(0, bytes.size() / 2));
  EXPECT_EQ(read(dir.path() / "cut.db").kase(), FleetError::Case::invalidData);

  {
    TestDatabase db(dir.path() / "empty.db");
    db.exec("CREATE TABLE other (x)");
  }
  expectInvalidData(read(dir.path() / "empty.db"), "no such table: session");
}

TEST(SQLiteHarnessReader, GivesUpOnALockHeldPastTheBusyTimeout) {
  TempDir dir;
  auto file = dir.path() / "locked.db";
  TestDatabase writer(file);  // rollback journal: a writer's exclusive lock keeps readers out
  openCodeSchema(writer);
  writer.exec("BEGIN EXCLUSIVE");
  writer.exec("INSERT INTO session (id, time_updated) VALUES ('s', 1)");
  FleetError error = fleetErrorOf([&] { (void)SQLiteHarnessReader{HarnessKind::openCode, file}.read("DEV", kCutoff); });
  expectInvalidData(error, "database is locked");
  writer.exec("ROLLBACK");
}

// Commits one transaction in another connection at the moment the reader starts its parts query,
// after it has read the sessions: the reader must see the database as it was before.
// With `harness` set instead of `writer`, the writing connection is opened for the commit and closed
// after it, as a harness that starts, writes and quits.
struct MidReadWriter {
  static inline TestDatabase* writer = nullptr;
  static inline std::optional<std::filesystem::path> harness;
  static inline bool wrote = false;

  static int onStatement(unsigned, void*, void* statement, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if ((writer != nullptr || harness) && !wrote && sql != nullptr &&
        std::strncmp(sql, "SELECT p.session_id", 19) == 0) {
      wrote = true;
      std::optional<TestDatabase> opened;
      if (harness) opened.emplace(*harness);
      TestDatabase& db = opened ? *opened : *writer;
      db.exec(
          "BEGIN;"
          "INSERT INTO part (id, message_id, session_id, time_created, data) VALUES"
          " ('p2', 'm', 's', 1750000000002, '{\"type\":\"text\",\"text\":\"two\"}'),"
          " ('p3', 'm', 's', 1750000000003, '{\"type\":\"text\",\"text\":\"three\"}');"
          "UPDATE session SET title = '3 parts', time_updated = 1750000000003 WHERE id = 's';"
          "COMMIT;");
    }
    return 0;
  }
  // Runs for every connection opened while registered; only the reader's is read-only.
  static int onOpen(sqlite3* db, const char**, const sqlite3_api_routines*) {
    if (sqlite3_db_readonly(db, "main") == 1) sqlite3_trace_v2(db, SQLITE_TRACE_STMT, onStatement, nullptr);
    return SQLITE_OK;
  }
};

TEST(SQLiteHarnessReader, ReadsOneSnapshotOfALiveWalDatabase) {
  TempDir dir;
  auto file = dir.path() / "opencode.db";
  TestDatabase writer(file);
  oneSessionOfOnePart(writer);

  MidReadWriter::writer = &writer;
  MidReadWriter::wrote = false;
  auto entry = reinterpret_cast<void (*)()>(&MidReadWriter::onOpen);
  sqlite3_auto_extension(entry);
  std::vector<ParsedHarnessSession> during;
  try {
    during = SQLiteHarnessReader{HarnessKind::openCode, file}.read("DEV", kCutoff);
  } catch (...) {
    sqlite3_cancel_auto_extension(entry);
    throw;
  }
  sqlite3_cancel_auto_extension(entry);
  MidReadWriter::writer = nullptr;

  ASSERT_TRUE(MidReadWriter::wrote);
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].session.title, "1 parts");
  EXPECT_EQ(during[0].timeline.size(), 1u);

  auto after = SQLiteHarnessReader{HarnessKind::openCode, file}.read("DEV", kCutoff);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].session.title, "3 parts");
  EXPECT_EQ(after[0].timeline.size(), 3u);
}

// The files in a folder, by name.
std::set<std::string> folderEntries(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

void addSession(TestDatabase& db, const std::string& id) {
  db.run("INSERT INTO session (id, title, time_created, time_updated) VALUES (?1, ?1, ?2, ?2)", {id, kMs});
}

// A WAL database that OpenCode closed cleanly has no "-wal" or "-shm" file, and reading it must
// not add them; while OpenCode has it open, what only its log holds is read as well.
TEST(SQLiteHarnessReader, LeavesTheHarnessFolderAsItFoundIt) {
  TempDir base;
  auto folder = base.path() / "odd ?#%25& name \xc3\xa9";  // none of it may read as URI syntax
  std::filesystem::create_directories(folder);
  auto file = folder / "opencode.db";
  {
    TestDatabase writer(file);
    writer.exec("PRAGMA journal_mode = WAL");
    openCodeSchema(writer);
    addSession(writer, "closed");
  }
  ASSERT_EQ(folderEntries(folder), std::set<std::string>{"opencode.db"}) << "SQLite removes both on a clean close";
  auto sessions = SQLiteHarnessReader{HarnessKind::openCode, file}.read("DEV", kCutoff);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].session.title, "closed");
  EXPECT_TRUE(ReadOnlySessionDatabase(file).readsWithoutLocks());
  EXPECT_EQ(folderEntries(folder), std::set<std::string>{"opencode.db"});

  // The harness running: its new session is only in the log, never checkpointed into the file.
  TestDatabase writer(file);
  writer.exec("PRAGMA wal_autocheckpoint = 0");
  addSession(writer, "live");
  EXPECT_FALSE(ReadOnlySessionDatabase(file).readsWithoutLocks());
  sessions = SQLiteHarnessReader{HarnessKind::openCode, file}.read("DEV", kCutoff);
  std::set<std::string> titles;
  for (const auto& parsed : sessions) titles.insert(parsed.session.title);
  EXPECT_EQ(titles, (std::set<std::string>{"closed", "live"}));
}

// A read without locks cannot stop a harness from writing into the file meanwhile (it opens the
// database, commits, and checkpoints as it closes). The reader must notice and read again, giving
// one state of the database, never a mixture.
TEST(SQLiteHarnessReader, ReadsAgainWhenTheFileChangedUnderAReadWithoutLocks) {
  TempDir dir;
  auto file = dir.path() / "opencode.db";
  {
    TestDatabase db(file);
    oneSessionOfOnePart(db);
  }
  // Dated an hour back, so that the harness's write shows in the stamp however coarse the clock.
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::hours(1));

  // The harness comes along as the parts are read: a connection of its own that commits and closes.
  MidReadWriter::writer = nullptr;
  MidReadWriter::wrote = false;
  MidReadWriter::harness = file;
  auto entry = reinterpret_cast<void (*)()>(&MidReadWriter::onOpen);
  sqlite3_auto_extension(entry);
  std::vector<ParsedHarnessSession> sessions;
  try {
    sessions = SQLiteHarnessReader{HarnessKind::openCode, file}.read("DEV", kCutoff);
  } catch (...) {
    sqlite3_cancel_auto_extension(entry);
    MidReadWriter::harness.reset();
    throw;
  }
  sqlite3_cancel_auto_extension(entry);
  MidReadWriter::harness.reset();

  ASSERT_TRUE(MidReadWriter::wrote);
  ASSERT_EQ(sessions.size(), 1u);
  // The title counts the parts of its own state ("1 parts" before the write, "3 parts" after).
  EXPECT_EQ(sessions[0].session.title, std::to_string(sessions[0].timeline.size()) + " parts");
}

}  // namespace
}  // namespace ravelind
