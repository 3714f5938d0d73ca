/*
 * Builds small OpenCode and ZCode databases row by row and checks the sessions, usage samples and
 * timeline events that reading them back yields. A test typically fills a file through addSession,
 * addMessage and addPart inside an inner block, so that the writing connection is gone before
 * readAll opens the same file. Rows that must be dropped sit beside rows that must survive, so an
 * exact size check also proves the filters. Two tests need no database: one checks how stored text
 * and JSON become counts and costs, the other the exact SQL produced for a given set of columns.
 * Times hang on one fixed instant, so results do not depend on the clock.
 */
#include <gtest/gtest.h>

#include <map>

#include "ingest/sqlite_harness_reader.h"
#include "ingest/sqlite_session_queries.h"
#include "ingest/sqlite_stored_values.h"
#include "ingest/sqlite_test_database.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

using testing::SqlValue;
using testing::TempDir;
using testing::TestDatabase;

constexpr std::int64_t kT0 = 1'750'000'000;  // seconds
constexpr std::int64_t kMs = kT0 * 1000;
// The cutoff lies one day before kT0 and kBeforeCutoffMs two days before it, so rows dated kMs
// pass and rows dated kBeforeCutoffMs miss by a full day, with no case resting on the exact
// boundary.
const Date kCutoff = Date(std::chrono::seconds(kT0 - 86'400));
constexpr std::int64_t kBeforeCutoffMs = (kT0 - 2 * 86'400) * 1000;
Date at(std::int64_t seconds) { return Date(std::chrono::seconds(seconds)); }
Date atMs(std::int64_t ms) { return Date(std::chrono::milliseconds(ms)); }

// Keys the sessions by their full id, such as "DEV:openCode:ses_a", so the tests do not depend on
// the order in which the reader returns them. emplace keeps the first of two equal ids, so a
// session returned twice would not show up in the size of the map.
std::map<std::string, ParsedHarnessSession> readAll(HarnessKind kind, const std::filesystem::path& file) {
  std::map<std::string, ParsedHarnessSession> byID;
  // The key is copied out of the session before the session itself is moved, because std::pair
  // initialises its first member before its second.
  for (auto& parsed : SQLiteHarnessReader{kind, file}.read("DEV", kCutoff))
    byID.emplace(parsed.session.id, std::move(parsed));
  return byID;
}

// The values bind by position to the fourteen columns named in the statement, so a row must list
// them all, with nullptr for NULL. It needs a table that has every one of these columns; the older
// schema test writes its row by hand instead.
void addSession(TestDatabase& db, const std::vector<SqlValue>& values) {
  db.run(
      "INSERT INTO session (id, directory, title, version, time_created, time_updated, time_deleted, model, cost,"
      " tokens_input, tokens_output, tokens_reasoning, tokens_cache_read, tokens_cache_write)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
      values);
}
// Time and data are SqlValue, so the data can be anything at all, including text that is not JSON.
void addMessage(TestDatabase& db, const std::string& id, const std::string& session, SqlValue time, SqlValue data) {
  db.run("INSERT INTO message (id, session_id, time_created, data) VALUES (?1, ?2, ?3, ?4)", {id, session, time, data});
}
// A part carries its own session id beside its message id, and nothing here checks that the two
// agree. The caller must pass the session that the message belongs to.
void addPart(TestDatabase& db, const std::string& id, const std::string& message, const std::string& session,
             std::int64_t time, const std::string& data) {
  db.run("INSERT INTO part (id, message_id, session_id, time_created, data) VALUES (?1, ?2, ?3, ?4, ?5)",
         {id, message, session, time, data});
}

// A text count is an optional sign and digits only: a decimal point, an exponent or a space at
// either end gives 0 rather than a partial number. Negative counts become 0 and large ones stop at
// 1'000'000'000'000, including one with too many digits for 64 bits.
TEST(SqliteStoredValues, CountsAndCosts) {
  struct CountCase {
    std::optional<std::string_view> text;
    std::int64_t count;
  } counts[] = {{"42", 42},
                {"+42", 42},
                {"-42", 0},
                {"0", 0},
                {"4.0", 0},
                {" 4", 0},
                {"4 ", 0},
                {"", 0},
                {"+", 0},
                {"1e3", 0},
                {"abc", 0},
                {std::nullopt, 0},
                {"1000000000001", 1'000'000'000'000},
                {"99999999999999999999999", 1'000'000'000'000}};
  for (const auto& c : counts) EXPECT_EQ(storedCount(c.text), c.count) << c.text.value_or("(null)");

  simdjson::dom::parser parser;
  // JSON numbers are treated more leniently than text: 12.9 is cut to 12 and 1e15 is capped, while
  // a JSON string follows the text rules, so "34" gives 34 and "3.5" gives 0.
  for (auto [json, count] : std::initializer_list<std::pair<const char*, std::int64_t>>{{"12", 12},
                                                                                        {"12.9", 12},
                                                                                        {"-3", 0},
                                                                                        {"1e15", 1'000'000'000'000},
                                                                                        {"\"34\"", 34},
                                                                                        {"\"3.5\"", 0},
                                                                                        {"true", 0},
                                                                                        {"null", 0},
                                                                                        {"{}", 0}}) {
    // The parsed element refers to memory owned by the parser and is valid only until the next
    // parse, so it is used within the same statement.
    EXPECT_EQ(storedCount(std::optional(parser.parse(std::string(json)).value())), count) << json;
  }

  // A cost is present only when it is finite, above zero and the whole text is a number. Zero
  // gives no cost at all, so "costs nothing" and "cost unknown" read the same to callers.
  struct CostCase {
    std::optional<std::string_view> text;
    std::optional<double> cost;
  } costs[] = {{"0.0123", 0.0123},    {"1", 1.0},
               {"+2.5", 2.5},         {"1e-3", 0.001},
               {"0", std::nullopt},   {"0.0", std::nullopt},
               {"-1", std::nullopt},  {"1.5x", std::nullopt},
               {"inf", std::nullopt}, {"nan", std::nullopt},
               {"", std::nullopt},    {std::nullopt, std::nullopt}};
  for (const auto& c : costs) EXPECT_EQ(storedCost(c.text), c.cost) << c.text.value_or("(null)");
}

// Compares whole SQL strings, so a change of spacing fails here as well. A column the table lacks
// is selected as NULL rather than left out, which keeps every result column at the same position
// for the code that reads the rows.
TEST(SqliteSessionQueries, FollowTheSchema) {
  TableColumns full({"id", "directory", "title", "version", "time_created", "time_updated", "time_deleted", "model",
                     "cost", "tokens_input", "tokens_output", "tokens_reasoning", "tokens_cache_read",
                     "tokens_cache_write"});
  EXPECT_EQ(sessionsQuery(full),
            "SELECT id, directory, title, version, time_created, time_updated, model, cost, tokens_input, "
            "tokens_output, tokens_reasoning, tokens_cache_read, tokens_cache_write\n"
            "FROM session WHERE time_updated >= ?1 AND time_deleted IS NULL");
  // Names the table does not know are never written into the query, whatever the database lists.
  TableColumns old({"id", "tokens_output", "cost; DROP TABLE session", "Model"});
  // The first six columns are named even though this list has only "id" of them; the rest depend
  // on the list. "Model" differs from "model" in case and so counts as absent, tokens_output
  // stays, and without time_deleted the filter on deleted sessions goes too.
  EXPECT_EQ(sessionsQuery(old),
            "SELECT id, directory, title, version, time_created, time_updated, NULL, NULL, NULL, tokens_output, "
            "NULL, NULL, NULL\nFROM session WHERE time_updated >= ?1");

  // bindsCutoff tells the caller whether the SQL contains ?1. It must agree with the text, since
  // the cutoff can only be applied where there is a started_at column to compare.
  ModelUsageQuery withTime = modelUsageQuery(TableColumns({"id", "started_at", "computed_total_tokens"}));
  EXPECT_TRUE(withTime.bindsCutoff);
  EXPECT_EQ(withTime.sql,
            "SELECT session_id, id, model_id, started_at, input_tokens, output_tokens, reasoning_tokens,\n"
            "  cache_creation_input_tokens, cache_read_input_tokens, computed_total_tokens\n"
            "FROM model_usage WHERE (input_tokens > 0 OR output_tokens > 0) AND started_at >= ?1 "
            "ORDER BY started_at, id");
  ModelUsageQuery withoutTime = modelUsageQuery(TableColumns({"id"}));
  EXPECT_FALSE(withoutTime.bindsCutoff);
  // With no started_at, the time is selected as NULL and ORDER BY NULL ranks all rows equal, so
  // the order falls to the id alone.
  EXPECT_EQ(withoutTime.sql,
            "SELECT session_id, id, model_id, NULL, input_tokens, output_tokens, reasoning_tokens,\n"
            "  cache_creation_input_tokens, cache_read_input_tokens, NULL\n"
            "FROM model_usage WHERE (input_tokens > 0 OR output_tokens > 0) ORDER BY NULL, id");

  // json_extract raises an error on malformed JSON, which is why the query also asks json_valid of
  // both the part and its message. The rowid settles the order of parts with equal times. The
  // blank line before ORDER BY is where the ZCode query has its visibility conditions.
  EXPECT_EQ(
      textPartsQuery(HarnessKind::openCode),
      "SELECT p.session_id, p.id, p.time_created, json_extract(m.data, '$.role'), json_extract(p.data, '$.text')\n"
      "FROM part p JOIN message m ON p.message_id = m.id\n"
      "WHERE p.time_created >= ?1 AND json_valid(p.data) AND json_valid(m.data)\n"
      "  AND json_extract(p.data, '$.type') = 'text'\n"
      "  AND json_extract(m.data, '$.role') IN ('user', 'assistant')\n"
      "\nORDER BY p.time_created, p.rowid");
  EXPECT_NE(textPartsQuery(HarnessKind::zcode)
                .find("  AND COALESCE(json_extract(p.data, '$.ignored'), 0) = 0\n"
                      "ORDER BY p.time_created, p.rowid"),
            std::string::npos);
}

// Eight session rows go in and four come out. Each row, message and part stands for one rule, so
// changing a value here can remove the only check of that rule.
TEST(SQLiteHarnessReader, OpenCodeSessionsMessagesAndParts) {
  TempDir dir;
  auto file = dir.path() / "opencode.db";
  {
    TestDatabase db(file);
    db.exec(testing::kSessionTableFull + testing::kMessageAndPartTables);
    // id, directory, title, version, created, updated, deleted, model, cost, in, out, reasoning, read, write
    addSession(db, {"ses_a", "/w/a", "Alpha", "1.2.3", kT0 - 100, kMs, nullptr,
                    R"({"providerID":"x","modelID":"gpt-5"})", 0.5, 1000LL, 200LL, 30LL, 400LL, 50LL});
    // The model is a plain name rather than a JSON object, and the token columns are all NULL,
    // leaving the cost as the only usage figure.
    addSession(db, {"ses_b", "/w/b", "Beta", "1.0", kMs, kMs, nullptr, "claude-sonnet", 0.0123, nullptr, nullptr,
                    nullptr, nullptr, nullptr});
    addSession(db, {"ses_c", nullptr, nullptr, nullptr, nullptr, kMs, nullptr, R"({"providerID":"x"})", nullptr, 5LL,
                    3LL, 2LL, 7LL, 1LL});
    // A model value that starts like an object but does not parse must give "unknown", not the raw
    // text.
    addSession(db, {"ses_d", "/w/d", "D", "1", kMs, kMs, nullptr, "{broken", nullptr, 0LL, 0LL, 0LL, 0LL, 0LL});
    addSession(db, {"ses_deleted", "/w", "X", "1", kMs, kMs, kMs, nullptr, 1.0, 1LL, 1LL, 1LL, 1LL, 1LL});
    addSession(db, {"ses_old", "/w", "X", "1", kBeforeCutoffMs, kBeforeCutoffMs, nullptr, nullptr, 1.0, 1LL, 1LL, 1LL,
                    1LL, 1LL});
    addSession(db, {nullptr, "/w", "X", "1", kMs, kMs, nullptr, nullptr, 1.0, 1LL, 1LL, 1LL, 1LL, 1LL});
    // Text sorts after every number, so this row passes the cutoff and is dropped for its time.
    addSession(db, {"ses_textdate", "/w", "X", "1", kMs, "soon", nullptr, nullptr, 1.0, 1LL, 1LL, 1LL, 1LL, 1LL});

    // Input counts include the cache and output counts include reasoning: 10 + 100 + 3 gives 113
    // in, and 5 + 2 gives 7 out.
    addMessage(
        db, "m1", "ses_a", kMs + 1000,
        R"({"role":"assistant","time":{"created":)" + std::to_string(kMs + 1000) +
            R"(},"modelID":"gpt-5-mini","tokens":{"input":10,"output":5,"reasoning":2,"cache":{"read":100,"write":3}},"cost":0.01})");
    // The input is a JSON string and still counts as 20. The empty time object forces the fallback
    // to the row's time, and a cost of 0 must come out as no reported cost.
    addMessage(db, "m2", "ses_a", kMs + 2000,
               R"({"role":"assistant","time":{},"tokens":{"input":"20","output":1},"cost":0})");
    // This message and the next three must add no sample: a user message, data that is not JSON,
    // tokens that are not an object, and an assistant message with zero tokens and no cost.
    addMessage(db, "m3", "ses_a", kMs + 500, R"({"role":"user","tokens":{"input":99}})");
    addMessage(db, "m4", "ses_a", kMs + 600, "not json");
    addMessage(db, "m5", "ses_a", kMs + 700, R"({"role":"assistant","tokens":"lots"})");
    addMessage(db, "m6", "ses_a", kMs + 800, R"({"role":"assistant","tokens":{"input":0,"output":0}})");
    // A cost alone is enough for a sample, even with an empty tokens object.
    addMessage(db, "m7", "ses_a", kMs + 3000, R"({"role":"assistant","tokens":{},"cost":0.002})");
    // The cutoff applies to messages too, so this one is dropped although its session is recent.
    addMessage(db, "m8", "ses_a", kBeforeCutoffMs, R"({"role":"assistant","tokens":{"input":5}})");
    addMessage(db, "m9", "ses_deleted", kMs, R"({"role":"assistant","tokens":{"input":5}})");

    // Only p1 and p2 reach the timeline. The others fail in turn on the type, blank text, the
    // cutoff, absent text, broken part data, broken message data and a deleted session.
    addPart(db, "p1", "m3", "ses_a", kMs + 1, R"({"type":"text","text":"  Hello there \n"})");
    addPart(db, "p2", "m1", "ses_a", kMs + 2, R"({"type":"text","text":"Hi"})");
    addPart(db, "p3", "m1", "ses_a", kMs + 3, R"({"type":"tool","text":"ls"})");
    addPart(db, "p4", "m1", "ses_a", kMs + 4, R"({"type":"text","text":" \n\t "})");
    addPart(db, "p5", "m1", "ses_a", kBeforeCutoffMs, R"({"type":"text","text":"old"})");
    addPart(db, "p6", "m1", "ses_a", kMs + 6, R"({"type":"text"})");
    addPart(db, "p7", "m1", "ses_a", kMs + 7, "{broken");
    addPart(db, "p8", "m4", "ses_a", kMs + 8, R"({"type":"text","text":"of a broken message"})");
    addPart(db, "p9", "m9", "ses_deleted", kMs + 9, R"({"type":"text","text":"deleted"})");
  }

  auto sessions = readAll(HarnessKind::openCode, file);
  // ses_a to ses_d remain; the deleted, old, id-less and text-dated rows are gone.
  ASSERT_EQ(sessions.size(), 4u);

  // ses_a: the message samples replace the summary; the parts form the timeline.
  const ParsedHarnessSession& a = sessions.at("DEV:openCode:ses_a");
  EXPECT_EQ(a.session.title, "Alpha");
  EXPECT_EQ(a.session.harness, HarnessKind::openCode);
  EXPECT_EQ(a.session.harnessVersion, "1.2.3");
  EXPECT_EQ(a.session.project, "/w/a");
  EXPECT_EQ(a.session.summary, "");
  EXPECT_EQ(a.session.status, SessionStatus::idle);
  EXPECT_EQ(a.session.startedAt, at(kT0 - 100));  // stored in seconds, read as the same instant
  EXPECT_EQ(a.session.lastActivityAt, at(kT0));
  ASSERT_EQ(a.usage.size(), 3u);
  UsageSample m1;
  m1.id = "DEV:openCode:ses_a:message:m1";
  m1.sessionID = "DEV:openCode:ses_a";
  m1.timestamp = at(kT0 + 1);
  m1.tokensIn = 113;
  m1.tokensOut = 7;
  m1.model = "gpt-5-mini";
  m1.cacheRead = 100;
  m1.cacheWrite = 3;
  m1.reportedUSD = 0.01;
  // Compares the whole struct, so the fields left unset above are checked to have stayed at their
  // defaults.
  EXPECT_EQ(a.usage[0], m1);
  EXPECT_EQ(a.usage[1].id, "DEV:openCode:ses_a:message:m2");
  EXPECT_EQ(a.usage[1].timestamp, at(kT0 + 2));  // from the row, the data has no time
  EXPECT_EQ(a.usage[1].tokensIn, 20);
  // A message sample without a cache object reports 0 cache reads, whereas the summary sample of
  // ses_c leaves the field empty.
  EXPECT_EQ(a.usage[1].cacheRead, 0);
  EXPECT_FALSE(a.usage[1].reportedUSD);
  EXPECT_FALSE(a.usage[1].model);
  EXPECT_EQ(a.usage[2].id, "DEV:openCode:ses_a:message:m7");
  EXPECT_EQ(a.usage[2].reportedUSD, 0.002);
  // The session totals are the sums of its samples, 113 + 20 + 0 in and 7 + 1 + 0 out, not the
  // 1000 and 200 stored in its row.
  EXPECT_EQ(a.session.tokensIn, 133);
  EXPECT_EQ(a.session.tokensOut, 8);
  // The model named by a message wins over the "gpt-5" in the session row; m2 and m7 name none and
  // do not clear it.
  EXPECT_EQ(a.session.model, "gpt-5-mini");

  ASSERT_EQ(a.timeline.size(), 2u);
  TimelineEvent p1;
  p1.id = "DEV:openCode:ses_a:part:p1";
  p1.kind = TimelineEventKind::userPrompt;
  p1.statusTone = StatusTone::info;
  p1.timestamp = atMs(kMs + 1);
  p1.body = "Hello there";
  p1.caption = "userPrompt";
  p1.tokenFlow = TokenFlow::hold;
  EXPECT_EQ(a.timeline[0], p1);
  EXPECT_EQ(a.timeline[1].kind, TimelineEventKind::modelResponse);
  EXPECT_EQ(a.timeline[1].caption, "modelResponse");
  EXPECT_EQ(a.timeline[1].body, "Hi");

  // ses_b: a cost without tokens keeps its summary sample.
  const ParsedHarnessSession& b = sessions.at("DEV:openCode:ses_b");
  ASSERT_EQ(b.usage.size(), 1u);
  UsageSample summary;
  summary.id = "DEV:openCode:ses_b:summary";
  summary.sessionID = "DEV:openCode:ses_b";
  summary.timestamp = at(kT0);
  summary.reportedUSD = 0.0123;
  EXPECT_EQ(b.usage[0], summary);
  EXPECT_EQ(b.session.model, "claude-sonnet");
  EXPECT_TRUE(b.timeline.empty());

  // ses_c: defaults for missing columns; a model object without "modelID" names no model.
  const ParsedHarnessSession& c = sessions.at("DEV:openCode:ses_c");
  EXPECT_EQ(c.session.title, "OpenCode session");
  EXPECT_EQ(c.session.harnessVersion, "unknown");
  EXPECT_EQ(c.session.project, "Private project");
  // time_created is NULL here, so the start falls back to the time of the last update.
  EXPECT_EQ(c.session.startedAt, at(kT0));
  EXPECT_EQ(c.session.model, "unknown");
  ASSERT_EQ(c.usage.size(), 1u);
  // The summary adds up like a message: 5 + 7 + 1 gives 13 in, and 3 + 2 gives 5 out.
  EXPECT_EQ(c.usage[0].tokensIn, 13);
  EXPECT_EQ(c.usage[0].tokensOut, 5);
  EXPECT_FALSE(c.usage[0].reportedUSD);
  EXPECT_FALSE(c.usage[0].cacheRead);

  const ParsedHarnessSession& d = sessions.at("DEV:openCode:ses_d");
  EXPECT_EQ(d.session.model, "unknown");
  // Zero tokens and no cost produce no summary sample, rather than one full of zeros.
  EXPECT_TRUE(d.usage.empty());
}

TEST(SQLiteHarnessReader, OpenCodeOlderSchema) {
  TempDir dir;
  auto file = dir.path() / "opencode.db";
  {
    TestDatabase db(file);
    db.exec(testing::kSessionTableOld + testing::kMessageAndPartTables);
    // No column names are given, so the values must match the older table in number and order. The
    // expected 13 input tokens are 10 + 1 + 2, the cache figures included.
    db.run("INSERT INTO session VALUES ('s', '/w', 'T', '0.9', ?1, ?1, 10, 4, 1, 2)", {kMs});
  }
  auto sessions = readAll(HarnessKind::openCode, file);
  const ParsedHarnessSession& s = sessions.at("DEV:openCode:s");
  EXPECT_EQ(s.session.model, "unknown");
  ASSERT_EQ(s.usage.size(), 1u);
  EXPECT_EQ(s.usage[0].tokensIn, 13);
  EXPECT_EQ(s.usage[0].tokensOut, 4);  // output only: there is no reasoning column
  EXPECT_FALSE(s.usage[0].reportedUSD);
}

// Shared by both ZCode tests, which differ in the model_usage table they pass in. The connection
// closes on return, so the callers open the file again to add usage rows. The totals and cost in
// the session rows are decoys: ZCode usage must come from model_usage alone.
void zcodeFixture(const std::filesystem::path& file, const std::string& modelUsageTable) {
  TestDatabase db(file);
  db.exec(testing::kSessionTableFull + testing::kMessageAndPartTables + modelUsageTable);
  addSession(db, {"z1", "/z", "Zed", "2.0", kMs, kMs, nullptr, "glm-4.5", 1.0, 100LL, 50LL, 0LL, 0LL, 0LL});
  addSession(db, {"z2", "/z", "Other", "2.0", kMs, kMs, nullptr, "glm-4.5", 1.0, 100LL, 50LL, 0LL, 0LL, 0LL});

  addMessage(db, "mu", "z1", kMs, R"({"role":"user"})");
  addMessage(db, "ma", "z1", kMs, R"({"role":"assistant"})");
  // A hidden or synthetic mark on a message hides its parts, as with p3 and p4, while a mark on a
  // part hides just that part, as with p5 to p7. p8 carries the same fields with harmless values
  // and must stay visible, so the mere presence of a field is not enough.
  addMessage(db, "mh", "z1", kMs, R"({"role":"assistant","visibility":"model-only"})");
  addMessage(db, "ms", "z1", kMs, R"({"role":"assistant","synthetic":true})");
  addPart(db, "p1", "mu", "z1", kMs + 1, R"({"type":"text","text":"question"})");
  addPart(db, "p2", "ma", "z1", kMs + 2, R"({"type":"text","text":"answer"})");
  addPart(db, "p3", "mh", "z1", kMs + 3, R"({"type":"text","text":"hidden message"})");
  addPart(db, "p4", "ms", "z1", kMs + 4, R"({"type":"text","text":"synthetic message"})");
  addPart(db, "p5", "ma", "z1", kMs + 5, R"({"type":"text","text":"hidden part","visibility":"model-only"})");
  addPart(db, "p6", "ma", "z1", kMs + 6, R"({"type":"text","text":"synthetic part","synthetic":true})");
  addPart(db, "p7", "ma", "z1", kMs + 7, R"({"type":"text","text":"ignored part","ignored":true})");
  addPart(db, "p8", "ma", "z1", kMs + 8, R"({"type":"text","text":"shown","synthetic":false,"visibility":"all"})");
}

TEST(SQLiteHarnessReader, ZCodeUsageRulesAndVisibleParts) {
  TempDir dir;
  auto file = dir.path() / "db.sqlite";
  zcodeFixture(file, testing::kModelUsageTableFull);
  {
    TestDatabase db(file);
    // The arguments follow the column order of the table, because the insert names no columns.
    auto usage = [&](std::int64_t id, const std::string& session, SqlValue model, std::int64_t started, std::int64_t in,
                     std::int64_t out, std::int64_t reasoning, std::int64_t creation, std::int64_t read,
                     SqlValue computed) {
      db.run("INSERT INTO model_usage VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
             {id, session, model, started, in, out, reasoning, creation, read, computed});
    };
    // The computed total decides how reasoning is counted. Here 100 + 50 + 20 equals 170, so the
    // 20 is added to the output; in the next row 100 + 50 already equals 150, so it is not.
    usage(1, "z1", "glm-4.6", kMs + 1000, 100, 50, 20, 0, 0, 170LL);    // reasoning separate: 70 out
    usage(2, "z1", "glm-4.6", kMs + 2000, 100, 50, 20, 0, 0, 150LL);    // reasoning inside output: 50
    usage(3, "z1", nullptr, kMs + 3000, 100, 10, 0, 50, 300, nullptr);  // input below the cache figures
    usage(4, "z1", "glm-4.6", kMs + 4000, 0, 0, 9, 9, 9, 18LL);         // nothing in or out
    usage(5, "z1", "glm-4.6", kBeforeCutoffMs, 100, 100, 0, 0, 0, 200LL);
    // Usage of a session that has no row must neither fail the read nor land in another session.
    usage(6, "gone", "glm-4.6", kMs, 100, 100, 0, 0, 0, 200LL);
  }

  auto sessions = readAll(HarnessKind::zcode, file);
  const ParsedHarnessSession& z1 = sessions.at("DEV:zcode:z1");
  ASSERT_EQ(z1.usage.size(), 3u);
  UsageSample first;
  first.id = "DEV:zcode:z1:request:1";
  first.sessionID = "DEV:zcode:z1";
  first.timestamp = at(kT0 + 1);
  first.tokensIn = 100;
  first.tokensOut = 70;
  first.model = "glm-4.6";
  first.cacheRead = 0;
  first.cacheWrite = 0;
  EXPECT_EQ(z1.usage[0], first);
  EXPECT_EQ(z1.usage[1].tokensOut, 50);
  // The cache figures, 50 + 300, exceed the stored input of 100, so their sum is taken as the
  // input.
  EXPECT_EQ(z1.usage[2].tokensIn, 350);
  EXPECT_EQ(z1.usage[2].cacheRead, 300);
  EXPECT_EQ(z1.usage[2].cacheWrite, 50);
  EXPECT_FALSE(z1.usage[2].model);
  // The totals are 100 + 100 + 350 in and 70 + 50 + 10 out.
  EXPECT_EQ(z1.session.tokensIn, 550);
  EXPECT_EQ(z1.session.tokensOut, 130);
  EXPECT_EQ(z1.session.model, "glm-4.6");
  // ZCode sessions never fall back to the session row's totals.
  EXPECT_TRUE(sessions.at("DEV:zcode:z2").usage.empty());
  // With no usage to name a model, the one in the session row stands.
  EXPECT_EQ(sessions.at("DEV:zcode:z2").session.model, "glm-4.5");

  std::vector<std::string> bodies;
  for (const auto& event : z1.timeline) bodies.push_back(*event.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"question", "answer", "shown"}));
  // OpenCode has no visibility rules: the same database shows every text part.
  EXPECT_EQ(readAll(HarnessKind::openCode, file).at("DEV:openCode:z1").timeline.size(), 8u);
}

TEST(SQLiteHarnessReader, ZCodeUsageWithoutStartTimes) {
  TempDir dir;
  auto file = dir.path() / "db.sqlite";
  zcodeFixture(file, testing::kModelUsageTableOld);
  {
    TestDatabase db(file);
    // Inserted out of order to show that the result is sorted by id when there are no times. The
    // third row has reasoning tokens only and is dropped, as it has nothing in or out.
    db.exec(
        "INSERT INTO model_usage VALUES (2, 'z1', 'm', 10, 5, 3, 0, 0);"
        "INSERT INTO model_usage VALUES (1, 'z1', 'm', 1, 1, 0, 0, 0);"
        "INSERT INTO model_usage VALUES (3, 'z1', 'm', 0, 0, 3, 0, 0);");
  }
  // Taken as a copy, because the map returned by readAll is a temporary and a reference into it
  // would dangle after this statement.
  const ParsedHarnessSession z1 = readAll(HarnessKind::zcode, file).at("DEV:zcode:z1");
  ASSERT_EQ(z1.usage.size(), 2u);
  EXPECT_EQ(z1.usage[0].id, "DEV:zcode:z1:request:1");
  EXPECT_EQ(z1.usage[1].id, "DEV:zcode:z1:request:2");
  // Without a start time, a request is dated to the last activity of its session.
  EXPECT_EQ(z1.usage[1].timestamp, z1.session.lastActivityAt);
  EXPECT_EQ(z1.usage[1].tokensOut, 5);  // no computed total: reasoning taken as part of output
}

TEST(SQLiteHarnessReader, TimelineKeepsTheNewest400Parts) {
  TempDir dir;
  auto file = dir.path() / "opencode.db";
  {
    TestDatabase db(file);
    // The trailing BEGIN puts all the inserts into one transaction, which spares a separate commit
    // for each of the 450 parts.
    db.exec(testing::kSessionTableFull + testing::kMessageAndPartTables + "BEGIN");
    addSession(db, {"s", "/w", "T", "1", kMs, kMs, nullptr, nullptr, nullptr, 0LL, 0LL, 0LL, 0LL, 0LL});
    addMessage(db, "m", "s", kMs, R"({"role":"assistant"})");
    for (int i = 0; i < 450; ++i) {
      addPart(db, "p" + std::to_string(i), "m", "s", kMs + i,
              R"({"type":"text","text":"part )" + std::to_string(i) + "\"}");
    }
    db.exec("COMMIT");
  }
  // A copy again, since the map does not outlive the statement.
  const ParsedHarnessSession s = readAll(HarnessKind::openCode, file).at("DEV:openCode:s");
  ASSERT_EQ(s.timeline.size(), 400u);
  // 450 parts less the 400 kept leaves 50 to drop, and they are the oldest, p0 to p49. The kept
  // ones still run from oldest to newest.
  EXPECT_EQ(s.timeline.front().id, "DEV:openCode:s:part:p50");
  EXPECT_EQ(s.timeline.back().body, "part 449");
}

}  // namespace
}  // namespace ravelind

namespace ravelind {
namespace {

// OpenCode's newer session.model object names the model by "id"; a message naming one still wins,
// as it does over the older column shapes, which keep what they gave.
TEST(SQLiteHarnessReader, OpenCodeModelFromSessionObjectOrMessages) {
  // Each case gives the session's model column, the model named by its message, if any, and the
  // name expected for the session. An empty "id" counts as no name.
  struct Case {
    std::string column;
    std::optional<std::string> messageModel;
    std::string model;
  } cases[] = {
      {R"({"id":"claude-sonnet-4-5","providerID":"anthropic","variant":"high"})", std::nullopt, "claude-sonnet-4-5"},
      {R"({"id":"claude-sonnet-4-5","providerID":"anthropic"})", "gpt-5", "gpt-5"},
      {R"({"providerID":"x","modelID":"gpt-5"})", std::nullopt, "gpt-5"},
      {R"({"providerID":"x"})", std::nullopt, "unknown"},
      {R"({"id":""})", std::nullopt, "unknown"},
      {"plain-model", std::nullopt, "plain-model"},
      {"plain-model", "other", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    TempDir dir;
    auto file = dir.path() / "opencode.db";
    {
      TestDatabase db(file);
      db.exec(testing::kSessionTableFull + testing::kMessageAndPartTables);
      addSession(db, {"s", "/w", "T", "1.19", kMs, kMs, nullptr, c.column, nullptr, 1LL, 1LL, 0LL, 0LL, 0LL});
      // The outer object is left open so that a modelID can be appended; the closing brace is
      // added when the message is stored.
      std::string data = R"({"role":"assistant","tokens":{"input":1})";
      if (c.messageModel) data += R"(,"modelID":")" + *c.messageModel + "\"";
      addMessage(db, "m1", "s", kMs, data + "}");
    }
    EXPECT_EQ(readAll(HarnessKind::openCode, file).at("DEV:openCode:s").session.model, c.model);
  }
}

// A message whose request failed holds an error object: one error each, in time order among the parts.
TEST(SQLiteHarnessReader, OpenCodeMessageErrorsCountAndJoinTheTimeline) {
  TempDir dir;
  auto file = dir.path() / "opencode.db";
  {
    TestDatabase db(file);
    db.exec(testing::kSessionTableFull + testing::kMessageAndPartTables);
    addSession(db, {"s", "/w", "T", "1.19", kMs, kMs, nullptr, nullptr, nullptr, 0LL, 0LL, 0LL, 0LL, 0LL});
    addSession(db, {"ok", "/w", "T", "1.19", kMs, kMs, nullptr, nullptr, nullptr, 0LL, 0LL, 0LL, 0LL, 0LL});
    addMessage(db, "mu", "s", kMs + 1, R"({"role":"user"})");
    // The raw string needs its own delimiter because the message text contains a closing
    // parenthesis followed by a quote, which would end a plain one early.
    addMessage(
        db, "e1", "s", kMs + 2,
        R"json({"role":"assistant","error":{"name":"APIError","data":{"message":"Rate limited (429)","statusCode":429}}})json");
    addMessage(db, "ma", "s", kMs + 3, R"({"role":"assistant","tokens":{"input":5,"output":1}})");
    // The error has a name but no message, and the empty tokens object comes without a cost, so
    // this adds an error but no usage.
    addMessage(db, "e2", "s", kMs + 4, R"({"role":"assistant","error":{"name":"ProviderAuthError"},"tokens":{}})");
    // An error that is not an object is ignored: it is neither counted nor shown.
    addMessage(db, "n1", "s", kMs + 5, R"({"role":"assistant","error":"not an object"})");
    addMessage(db, "n2", "ok", kMs + 5, R"({"role":"assistant","tokens":{"input":5}})");
    addPart(db, "p1", "mu", "s", kMs + 1, R"({"type":"text","text":"go"})");
    addPart(db, "p2", "ma", "s", kMs + 3, R"({"type":"text","text":"retrying"})");
  }
  auto sessions = readAll(HarnessKind::openCode, file);
  const ParsedHarnessSession& s = sessions.at("DEV:openCode:s");
  EXPECT_EQ(s.session.errorCount, 2);
  // Failed requests raise the error count but leave the session status unchanged.
  EXPECT_EQ(s.session.status, SessionStatus::idle);
  // Two parts and two errors, merged by time: p1 at +1 ms, e1 at +2, p2 at +3 and e2 at +4.
  ASSERT_EQ(s.timeline.size(), 4u);
  EXPECT_EQ(s.timeline[0].id, "DEV:openCode:s:part:p1");
  EXPECT_EQ(s.timeline[1].id, "DEV:openCode:s:error:e1");
  EXPECT_EQ(s.timeline[1].kind, TimelineEventKind::error);
  EXPECT_EQ(s.timeline[1].statusTone, StatusTone::critical);
  EXPECT_EQ(s.timeline[1].caption, "error");
  EXPECT_EQ(s.timeline[1].timestamp, atMs(kMs + 2));
  EXPECT_EQ(s.timeline[1].body, "Rate limited (429)");
  EXPECT_EQ(s.timeline[2].id, "DEV:openCode:s:part:p2");
  EXPECT_EQ(s.timeline[3].body, "ProviderAuthError");  // without a message, its name
  ASSERT_EQ(s.usage.size(), 1u);                       // a failed request without tokens adds no sample
  EXPECT_EQ(sessions.at("DEV:openCode:ok").session.errorCount, 0);
  EXPECT_TRUE(sessions.at("DEV:openCode:ok").timeline.empty());
}

}  // namespace
}  // namespace ravelind
