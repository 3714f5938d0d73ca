// Titles from the Codex thread database across the table shapes it has had.
#include "ingest/codex_thread_database.h"

#include <gtest/gtest.h>

#include "ingest/sqlite_test_database.h"
#include "platform/error.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

using testing::TempDir;

// A name beats a title, and a value is trimmed before it is judged, so ' gen ' becomes gen and '
// ' counts as none. Titles that are only context markup are dropped, as are rows without an id.
// Columns differ between tables, so a missing name or title column must not raise an error.
TEST(CodexThreadDatabase, TitlesAcrossTableShapes) {
  const std::string kCurrent =
      "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, title TEXT, name TEXT, first_user_message TEXT,"
      " updated_at INTEGER, archived INTEGER);"
      "INSERT INTO threads (id, title, name, first_user_message, updated_at, archived) VALUES"
      " ('a', 'fix the build', 'Release prep', 'fix the build', 1, 0),"  // renamed: the name wins
      " ('b', 'show tools', NULL, 'show tools', 2, 1),"                  // archived threads keep their titles
      " ('c', '  ', '', 'x', 3, 0),"                                     // nothing but blanks
      " ('d', '<environment_context>\n</environment_context>', NULL, 'y', 4, 0),"
      " (NULL, 'no id', NULL, NULL, 5, 0);";
  struct Case {
    std::string name;
    std::string schema;
    CodexTitles titles;
  } cases[] = {
      {"current table", kCurrent, {{"a", "Release prep"}, {"b", "show tools"}}},
      {"a table without names",
       "CREATE TABLE threads (id TEXT, title TEXT); INSERT INTO threads VALUES ('a', ' gen '), ('b', NULL);",
       {{"a", "gen"}}},
      {"a table with names only",
       "CREATE TABLE threads (id TEXT, name TEXT); INSERT INTO threads VALUES ('a', 'n');",
       {{"a", "n"}}},
      {"a table without title columns",
       "CREATE TABLE threads (id TEXT, cwd TEXT); INSERT INTO threads VALUES ('a', '/');",
       {}},
      {"no threads table", "CREATE TABLE logs (id TEXT, title TEXT); INSERT INTO logs VALUES ('a', 't');", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::path file = dir.path() / "state_5.sqlite";
    {
      // The inner block destroys the writer before the read, so the reader meets a finished file
      // and the check for a side file is not confused by an open connection.
      testing::TestDatabase writer(file);
      writer.exec(c.schema);
    }
    EXPECT_EQ(readCodexThreadTitles(file), c.titles);
    // Read-only: the file is left as it was, with no side files.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "state_5.sqlite-wal"));
  }
}

// A missing file or a folder means there are no titles to read and gives an empty map. A file that
// is there but holds no database throws instead, so damage is not mistaken for an empty table.
TEST(CodexThreadDatabase, MissingDamagedAndOddFiles) {
  TempDir dir;
  EXPECT_TRUE(readCodexThreadTitles(dir.path() / "state_5.sqlite").empty());
  EXPECT_TRUE(readCodexThreadTitles(dir.path()).empty());  // a folder in its place
  std::filesystem::path damaged = dir.path() / "damaged.sqlite";
  // The bytes lack the header that SQLite files begin with.
  testing::writeFile(damaged, std::string(4096, 'x'));
  EXPECT_THROW((void)readCodexThreadTitles(damaged), Error);
}

}  // namespace
}  // namespace ravelind
