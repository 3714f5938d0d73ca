/*
 * Tests reading DeepSeek Harness sessions from a JSON index and from zstd-compressed logs, along
 * with the helpers for times and totals. DeepSeekHome lays out a temporary home, the row and line
 * builders fill it, and read returns the sessions by id. The index decides which sessions exist; a
 * decoded log adds the timeline and per-step usage, and the totals in the index serve when there
 * is none. The reader keeps decoded logs between reads, so tests that rewrite a file use one home
 * throughout and depend on the order of their reads.
 */
#include <gtest/gtest.h>

#include <zstd.h>

#include <algorithm>
#include <map>

#include "ingest/deepseek_harness_reader.h"
#include "ingest/deepseek_session_rules.h"
#include "json/json_reader.h"
#include "model/fleet_error.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

constexpr std::int64_t kT0 = 1'750'000'000;  // 2025-06-15T15:06:40Z
Date at(std::int64_t seconds) { return Date(std::chrono::seconds(seconds)); }
const std::string kDevice = "DEV";

// The buffer starts at the largest size zstd may need and is then cut to what was written. Without
// the cut, zero bytes would follow the frame, and a log with trailing bytes is refused.
std::string compress(const std::string& bytes, int level = 3) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  std::size_t size = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

// The last line gets a line feed too; a test that wants an unfinished last line has to append it
// by hand.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// A user's home with a DeepSeek Harness index and session logs.
class DeepSeekHome {
 public:
  DeepSeekHome() : reader_(dir_.path()) {}

  DeepSeekHarnessReader& reader() { return reader_; }
  // Must match the place where the reader looks for logs; the index path, in contrast, is asked of
  // the reader itself.
  fs::path sessions() const { return dir_.path() / ".dsh/sessions"; }

  void writeIndex(const std::string& json) { writeFile(reader_.index(), json); }
  // Writes {"tables":{"sessions":{...rows}}}.
  void writeRows(const std::map<std::string, std::string>& rows) {
    // The table named other is a bare number on purpose: tables besides sessions must not affect
    // the reading.
    std::string json = R"({"tables":{"other":1,"sessions":{)";
    bool first = true;
    for (const auto& [id, row] : rows) {
      if (!first) json += ",";
      json += "\"" + id + "\":" + row;
      first = false;
    }
    writeIndex(json + "}}}");
  }
  // Logs sit two levels down, as group, then session folder, then a fixed file name. The path is
  // returned so that a test can overwrite the log later.
  fs::path writeLog(const std::string& group, const std::string& folder, const std::string& compressed) {
    fs::path log = sessions() / group / folder / "session.jsonl.zstd";
    writeFile(log, compressed);
    return log;
  }

  // The default cutoff is one day before kT0, so sessions last active at kT0 are included.
  std::map<std::string, ParsedHarnessSession> read(Date cutoff = at(kT0 - 86'400)) {
    std::map<std::string, ParsedHarnessSession> byID;
    // The key is copied before the session is moved, as a pair builds its first member first. A
    // repeated id would keep the first session.
    for (auto& parsed : reader_.read(kDevice, cutoff)) byID.emplace(parsed.session.id, std::move(parsed));
    return byID;
  }

 private:
  // Must stay declared before reader_, which is built from its path.
  TempDir dir_;
  DeepSeekHarnessReader reader_;
};

// The value of lastPromptAt is pasted in as JSON, so it may be seconds, milliseconds or a quoted
// text. Without it the row has no sessionListMetadata at all.
std::string row(std::int64_t createdAt, std::optional<std::string> lastPromptAt = std::nullopt,
                const std::string& extraRows = "") {
  std::string rows = "{";
  if (lastPromptAt) rows += R"("sessionListMetadata":{"val":{"lastPromptAt":)" + *lastPromptAt + "}}";
  // The comma is needed only when lastPromptAt came first; a stray one would make the whole index
  // unreadable.
  if (!extraRows.empty()) rows += std::string(lastPromptAt ? "," : "") + extraRows;
  rows += "}";
  return R"({"identity":{"createdAt":)" + std::to_string(createdAt) + R"(,"cwd":"/work/app"},"rows":)" + rows + "}";
}

// The three input figures add up to the 240 input tokens expected later: 10 uncached, 200 read
// from the cache and 30 written to it.
const std::string kTotals =
    R"("tokenUsage":{"val":{"totals":{"uncachedInputTokens":10,"cacheReadTokens":200,"cacheWriteTokens":30,"outputTokens":7}}})";

// The input figure leaves out cached tokens, unlike tokensIn in the result, which is the sum of
// input, read and write.
std::string usageLine(std::int64_t time, int input, int read, int write, int output) {
  return R"({"type":"assistant/chunk","time":)" + std::to_string(time) +
         R"(,"data":{"chunk":{"type":"usage","usage":{"inputTokens":)" + std::to_string(input) +
         R"(,"cacheReadTokens":)" + std::to_string(read) + R"(,"cacheWriteTokens":)" + std::to_string(write) +
         R"(,"outputTokens":)" + std::to_string(output) + "}}}}";
}

// Names the model for the usage lines that follow it, up to the next header.
std::string headerLine(const std::string& model) {
  return R"({"type":"request/header","time":)" + std::to_string(kT0) + R"(,"data":{"header":{"config":{"model":")" +
         model + R"("}}}})";
}

// Content is raw JSON, either a quoted string or a list of typed parts.
std::string messageLine(const std::string& type, std::int64_t time, const std::string& content) {
  return R"({"type":")" + type + R"(","time":)" + std::to_string(time) + R"(,"data":{"content":)" + content + "}}";
}

// A number above 10,000,000,000 is taken as milliseconds, others as seconds, so 10000000001
// becomes 10000000.001 seconds. Zero and negative values mean no time. Text follows the same rules
// but must be a number from start to end: a leading plus or an exponent is fine, a blank or a
// trailing letter is not.
TEST(EpochTime, SecondsMillisecondsAndText) {
  simdjson::dom::parser parser;
  struct Case {
    const char* json;
    std::optional<double> seconds;
  } cases[] = {
      {"1750000000", 1'750'000'000},
      {"1750000000000", 1'750'000'000},  // milliseconds
      {"1750000000.5", 1'750'000'000.5},
      {"10000000000", 10'000'000'000},  // the threshold itself still counts seconds
      {"10000000001", 10'000'000.001},
      {"\"1750000000000\"", 1'750'000'000},
      {"\"1.75e9\"", 1'750'000'000},
      {"\"+1750000000\"", 1'750'000'000},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"\"0\"", std::nullopt},
      {"\" 1750000000\"", std::nullopt},
      {"\"1750000000x\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"nan\"", std::nullopt},
      {"\"inf\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1750000000]", std::nullopt},
      {"1e300", std::nullopt},  // beyond the dates the records can hold
  };
  for (const auto& c : cases) {
    // The element points into the parser's own document, which the next parse replaces, so it is
    // used only within this round.
    simdjson::dom::element value = parser.parse(std::string(c.json)).value();
    auto date = epochTime(std::optional(value));
    if (c.seconds) {
      ASSERT_TRUE(date) << c.json;
      EXPECT_EQ(*date, dateFromUnixSeconds(*c.seconds)) << c.json;
    } else {
      EXPECT_FALSE(date) << c.json;
    }
  }
  // Text can also be passed directly, without a JSON element, and an absent value gives no date.
  EXPECT_EQ(epochTime(std::optional<std::string_view>("1750000000000")), at(kT0));
  EXPECT_FALSE(epochTime(std::optional<std::string_view>()));
}

// The sums replace what the session held: the 999 set here turns to 0 with no samples and to 60
// with three. The model is that of the last sample that has one, so b stands although a sample
// without a model follows.
TEST(CompleteSessionTotals, SumsUsageAndTakesTheLastModel) {
  ParsedHarnessSession parsed;
  parsed.session.model = "unknown";
  parsed.session.tokensIn = 999;
  auto add = [&](std::int64_t in, std::int64_t out, std::optional<std::string> model) {
    UsageSample sample;
    sample.tokensIn = in;
    sample.tokensOut = out;
    sample.model = std::move(model);
    parsed.usage.push_back(sample);
  };
  EXPECT_EQ(completeSessionTotals(parsed).session.tokensIn, 0);
  add(10, 1, "a");
  add(20, 2, "b");
  add(30, 3, std::nullopt);
  ParsedHarnessSession done = completeSessionTotals(parsed);
  EXPECT_EQ(done.session.tokensIn, 60);
  EXPECT_EQ(done.session.tokensOut, 6);
  EXPECT_EQ(done.session.model, "b");
  // With no model in any sample left, the session keeps the one it had.
  parsed.usage = {parsed.usage[2]};
  EXPECT_EQ(completeSessionTotals(parsed).session.model, "unknown");
}

// Three failures must stay apart: a missing file is a system error, broken JSON is a decoding
// error, and valid JSON of the wrong shape is a FleetError with a message of its own.
TEST(DeepSeekHarnessReader, IndexFailures) {
  DeepSeekHome home;
  try {
    (void)home.reader().read(kDevice, at(0));
    FAIL() << "a missing index must fail";
  } catch (const FleetError&) {
    FAIL() << "a missing index is a file system error";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), "system");
  }

  home.writeIndex("{\"tables\":");
  try {
    (void)home.reader().read(kDevice, at(0));
    FAIL() << "an index that is not JSON must fail";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), kDecodingErrorDomain);
  }

  // In the last shape the row a is acceptable and b is not: a single row that is no object fails
  // the whole index rather than being skipped.
  for (const char* shape : {"[]", "{}", R"({"tables":[]})", R"({"tables":{}})", R"({"tables":{"sessions":[]}})",
                            R"({"tables":{"sessions":{"a":{},"b":1}}})"}) {
    home.writeIndex(shape);
    try {
      (void)home.reader().read(kDevice, at(0));
      FAIL() << shape;
    } catch (const FleetError& error) {
      EXPECT_EQ(error.kase(), FleetError::Case::invalidData) << shape;
      EXPECT_EQ(error.carried(), "Could not read the DeepSeek Harness session index.") << shape;
    }
  }
  // An empty table is a valid index without sessions, not a failure.
  home.writeIndex(R"({"tables":{"sessions":{}}})");
  EXPECT_TRUE(home.read().empty());
}

TEST(DeepSeekHarnessReader, SessionsFromIndexRows) {
  DeepSeekHome home;
  home.writeRows({
      // lastPromptAt in milliseconds; title and totals from the rows
      {"session-a", row(kT0 - 600, std::to_string(kT0 * 1000), R"("title":{"val":"Fix the build"},)" + kTotals)},
      // no lastPromptAt: last is createdAt; identity without cwd
      {"b", R"({"identity":{"createdAt":)" + std::to_string(kT0) + R"(},"rows":{"title":{"val":7}}})"},
      // rows of the wrong shape count as empty: the totals are not used
      {"c", R"({"identity":{"createdAt":)" + std::to_string(kT0) + R"(},"rows":{"x":1,)" + kTotals + "}}"},
      {"old", row(kT0 - 3 * 86'400, std::to_string(kT0 - 2 * 86'400), kTotals)},  // before the cutoff
      {"timeless", R"({"identity":{"createdAt":0},"rows":{"sessionListMetadata":{"val":{"lastPromptAt":"soon"}}}})"},
      {"bare", "{}"},
  });
  auto sessions = home.read();
  // Three of the six rows remain. The old one was last active two days back, before the one-day
  // cutoff; timeless and bare offer no usable time to place them by.
  ASSERT_EQ(sessions.size(), 3u);

  const ParsedHarnessSession& a = sessions.at("DEV:deepseekHarness:session-a");
  EXPECT_EQ(a.session.title, "Fix the build");
  EXPECT_EQ(a.session.project, "/work/app");
  EXPECT_EQ(a.session.harness, HarnessKind::deepseekHarness);
  EXPECT_EQ(a.session.harnessVersion, "unknown");
  EXPECT_EQ(a.session.model, "unknown");
  EXPECT_EQ(a.session.summary, "");
  EXPECT_EQ(a.session.deviceID, kDevice);
  EXPECT_EQ(a.session.status, SessionStatus::idle);
  EXPECT_EQ(a.session.startedAt, at(kT0 - 600));
  // Given in the index as kT0 times 1000, so this also shows the milliseconds being recognised.
  EXPECT_EQ(a.session.lastActivityAt, at(kT0));
  EXPECT_TRUE(a.timeline.empty());
  ASSERT_EQ(a.usage.size(), 1u);
  UsageSample summary;
  summary.id = "DEV:deepseekHarness:session-a:summary";
  summary.sessionID = "DEV:deepseekHarness:session-a";
  // The summary sample is dated by the last activity, not by the start ten minutes earlier.
  summary.timestamp = at(kT0);
  summary.tokensIn = 240;
  summary.tokensOut = 7;
  summary.cacheRead = 200;
  summary.cacheWrite = 30;
  // Compares the whole record, so the model, left unset here, must be unset in the result as well.
  EXPECT_EQ(a.usage[0], summary);
  EXPECT_EQ(a.session.tokensIn, 240);
  EXPECT_EQ(a.session.tokensOut, 7);

  const ParsedHarnessSession& b = sessions.at("DEV:deepseekHarness:b");
  // The title in the row is the number 7, which is no text, so the default name is used; the
  // missing cwd likewise gives the default project.
  EXPECT_EQ(b.session.title, "DeepSeek Harness session");
  EXPECT_EQ(b.session.project, "Private project");
  EXPECT_EQ(b.session.startedAt, at(kT0));
  EXPECT_EQ(b.session.lastActivityAt, at(kT0));
  EXPECT_TRUE(b.usage.empty());
  EXPECT_TRUE(sessions.at("DEV:deepseekHarness:c").usage.empty());
}

TEST(DeepSeekHarnessReader, DecodedLogGivesTimelineAndStepUsage) {
  DeepSeekHome home;
  home.writeRows({{"session-abc", row(kT0, std::nullopt, kTotals)}});
  std::string log = joinLines({
      headerLine("deepseek-chat"),                                            // 1
      messageLine("user/message", kT0 + 1, R"("  Please fix the build\n")"),  // 2
      usageLine(kT0 + 2, 100, 50, 5, 20),                                     // 3
      "not json",                                                             // 4
      R"({"type":"user/message","time":1750000004})",                         // 5: no data
      "",                                                                     // 6
      headerLine("deepseek-reasoner"),                                        // 7
      usageLine(kT0 + 8, 0, 0, 0, 0),                                         // 8: nothing used
      messageLine("user/message", 0, R"("no time")"),                         // 9
  });
  // The last line has no line feed and must still count.
  log +=
      messageLine("assistant/message", kT0 * 1000 + 10'000,
                  R"([{"type":"text","text":"Done."},{"type":"tool","text":"x"},{"type":"text","text":"All green."}])");
  log += "\n" + usageLine(kT0 + 11, 7, 0, 0, 3);  // 11, unterminated
  // The folder is named without the "session-" prefix; hidden folders are passed over.
  home.writeLog("2025-06", "abc", compress(log));
  // This hidden folder has the exact session name. Were it searched, it would compete with the
  // real log.
  home.writeLog(".trash", "session-abc", compress("garbage"));

  auto sessions = home.read();
  const ParsedHarnessSession& s = sessions.at("DEV:deepseekHarness:session-abc");
  const std::string sid = "DEV:deepseekHarness:session-abc";

  ASSERT_EQ(s.timeline.size(), 2u);
  EXPECT_EQ(s.timeline[0].id, sid + ":message:2");
  EXPECT_EQ(s.timeline[0].kind, TimelineEventKind::userPrompt);
  EXPECT_EQ(s.timeline[0].caption, "userPrompt");
  EXPECT_EQ(s.timeline[0].body, "Please fix the build");
  EXPECT_EQ(s.timeline[0].timestamp, at(kT0 + 1));
  EXPECT_EQ(s.timeline[0].statusTone, StatusTone::info);
  EXPECT_EQ(s.timeline[0].tokenFlow, TokenFlow::hold);
  EXPECT_EQ(s.timeline[1].id, sid + ":message:10");
  EXPECT_EQ(s.timeline[1].kind, TimelineEventKind::modelResponse);
  EXPECT_EQ(s.timeline[1].caption, "modelResponse");
  // Text parts are joined by an empty line, and the tool part between them is left out.
  EXPECT_EQ(s.timeline[1].body, "Done.\n\nAll green.");
  EXPECT_EQ(s.timeline[1].timestamp, at(kT0 + 10));

  // Per-step usage replaces the summary sample.
  ASSERT_EQ(s.usage.size(), 2u);
  UsageSample step;
  step.id = sid + ":step:3";
  step.sessionID = sid;
  step.timestamp = at(kT0 + 2);
  // 100 input, 50 read and 5 written make 155.
  step.tokensIn = 155;
  step.tokensOut = 20;
  step.model = "deepseek-chat";
  step.cacheRead = 50;
  step.cacheWrite = 5;
  EXPECT_EQ(s.usage[0], step);
  EXPECT_EQ(s.usage[1].id, sid + ":step:11");
  EXPECT_EQ(s.usage[1].model, "deepseek-reasoner");
  // The steps give 155 and 7 input tokens; the 240 from the index totals is not added.
  EXPECT_EQ(s.session.tokensIn, 162);
  EXPECT_EQ(s.session.tokensOut, 23);
  EXPECT_EQ(s.session.model, "deepseek-reasoner");
}

// The session- prefix may be missing on either side, in the id or in the folder name. When two
// folders fit, neither is used, as nothing tells which is right, and a linked folder is not
// followed. Those sessions fall back to the summary from the index.
TEST(DeepSeekHarnessReader, FolderMatching) {
  DeepSeekHome home;
  home.writeRows({
      {"plain", row(kT0, std::nullopt, kTotals)},         // folder "session-plain"
      {"session-both", row(kT0, std::nullopt, kTotals)},  // folder "both" exists twice: not used
      {"session-linked", row(kT0, std::nullopt, kTotals)},
  });
  std::string log = compress(joinLines({usageLine(kT0, 1, 0, 0, 1)}));
  home.writeLog("g1", "session-plain", log);
  home.writeLog("g1", "both", log);
  home.writeLog("g2", "both", log);
  home.writeLog("elsewhere", "real", log);
  fs::create_directories(home.sessions() / "g3");
  fs::create_directory_symlink(home.sessions() / "elsewhere/real", home.sessions() / "g3/linked");

  auto sessions = home.read();
  EXPECT_EQ(sessions.at("DEV:deepseekHarness:plain").usage.at(0).id, "DEV:deepseekHarness:plain:step:1");
  EXPECT_EQ(sessions.at("DEV:deepseekHarness:session-both").usage.at(0).id, "DEV:deepseekHarness:session-both:summary");
  EXPECT_EQ(sessions.at("DEV:deepseekHarness:session-linked").usage.at(0).id,
            "DEV:deepseekHarness:session-linked:summary");
  // Only session-plain was matched and decoded; the real folder belongs to no row.
  EXPECT_EQ(home.reader().cachedLogCount(), 1u);
}

// A log may be read while it is being rewritten, so a decoding that fails must not wipe out a
// timeline that was already there.
TEST(DeepSeekHarnessReader, CacheKeepsTheLastGoodDecoding) {
  DeepSeekHome home;
  home.writeRows({{"s", row(kT0, std::nullopt, kTotals)}});
  std::string first = joinLines({messageLine("user/message", kT0, R"("one")"), usageLine(kT0, 5, 0, 0, 5)});
  fs::path log = home.writeLog("g", "s", compress(first));

  auto sessions = home.read();
  EXPECT_EQ(home.reader().lastDecodeAttempts(), 1u);
  ParsedHarnessSession good = sessions.at("DEV:deepseekHarness:s");
  ASSERT_EQ(good.timeline.size(), 1u);

  sessions = home.read();  // unchanged: served from the cache
  EXPECT_EQ(home.reader().lastDecodeAttempts(), 0u);
  EXPECT_EQ(sessions.at("DEV:deepseekHarness:s").timeline, good.timeline);

  // Rewritten: a truncated frame, then bytes that are no zstd data, then an empty file. Each is
  // tried again at every read and each time the last good decoding stands.
  std::string longer = compress(first + joinLines({messageLine("assistant/message", kT0 + 1, R"("two")")}));
  // The longer log holds a second message, so a partly accepted frame could show up as a changed
  // timeline.
  for (const std::string& broken : {longer.substr(0, longer.size() - 3), std::string("plain text\n"), std::string()}) {
    writeFile(log, broken);
    // The second round shows that a failure is not remembered as done: the file is tried again
    // although it has not changed.
    for (int round = 0; round < 2; ++round) {
      sessions = home.read();
      EXPECT_EQ(home.reader().lastDecodeAttempts(), 1u);
      EXPECT_EQ(sessions.at("DEV:deepseekHarness:s").timeline, good.timeline);
      EXPECT_EQ(sessions.at("DEV:deepseekHarness:s").usage, good.usage);
    }
  }
  // Trailing bytes after a complete frame fail too, as with the program.
  writeFile(log, longer + "x");
  // Still one entry, while the same frame without the extra byte gives two just below.
  EXPECT_EQ(home.read().at("DEV:deepseekHarness:s").timeline.size(), 1u);

  writeFile(log, longer);
  EXPECT_EQ(home.read().at("DEV:deepseekHarness:s").timeline.size(), 2u);

  // Out of the cutoff window: not read, and the cache entry goes.
  EXPECT_TRUE(home.read(at(kT0 + 1)).empty());
  // The session was last active at kT0, one second before this cutoff, so its decoded log is
  // released instead of staying in memory.
  EXPECT_EQ(home.reader().cachedLogCount(), 0u);
  EXPECT_EQ(home.reader().lastDecodeAttempts(), 0u);
}

TEST(DeepSeekHarnessReader, EveryTruncationOfALogIsAFailedDecoding) {
  DeepSeekHome home;
  home.writeRows({{"s", row(kT0)}});
  std::string whole = compress(
      joinLines({messageLine("user/message", kT0, R"("one")"), messageLine("assistant/message", kT0, R"("two")")}));
  fs::path log = home.writeLog("g", "s", whole);
  ASSERT_EQ(home.read().at("DEV:deepseekHarness:s").timeline.size(), 2u);
  // Starts with an empty file and stops one byte short of the whole. The first good decoding of
  // two messages must survive all these cuts, including the one that loses only the last byte.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    writeFile(log, whole.substr(0, length));
    EXPECT_EQ(home.read().at("DEV:deepseekHarness:s").timeline.size(), 2u) << "cut at " << length;
    EXPECT_EQ(home.reader().lastDecodeAttempts(), 1u);
  }
}

TEST(DeepSeekHarnessReader, LogThatNeverDecodedFallsBackToTheSummary) {
  DeepSeekHome home;
  home.writeRows({{"s", row(kT0, std::nullopt, kTotals)}});
  // Five bytes hold the four-byte zstd marker and one more, so this looks like a frame but cannot
  // be finished.
  home.writeLog("g", "s", compress("{}\n").substr(0, 5));
  auto s = home.read().at("DEV:deepseekHarness:s");
  EXPECT_TRUE(s.timeline.empty());
  ASSERT_EQ(s.usage.size(), 1u);
  EXPECT_EQ(s.usage[0].id, "DEV:deepseekHarness:s:summary");
  // A failed decoding leaves no entry behind, so an empty result is never kept as if it were a
  // good one.
  EXPECT_EQ(home.reader().cachedLogCount(), 0u);
}

TEST(DeepSeekHarnessReader, LineRulesAcrossChunksFramesAndLongLines) {
  DeepSeekHome home;
  home.writeRows({{"s", row(kT0)}});
  // Line 1 spans the first 256 KiB piece of output; line 2 is over 16,000,000 bytes (by more than a
  // piece, since only a line still unfinished at the end of a piece is measured) and is skipped
  // without counting; an empty line counts; 401 messages keep the newest 400.
  std::string padding(300'000, 'x');
  std::string text = messageLine("user/message", kT0, "\"" + padding + "\"") + "\n";
  text += "{\"skip\":\"" + std::string(17'000'000, 'y') + "\"}\n\n";
  for (int i = 0; i < 401; ++i)
    text += messageLine("assistant/message", kT0 + i, "\"m" + std::to_string(i) + "\"") + "\n";
  // Two frames, split in the middle of a line, decode as one stream.
  std::size_t split = text.size() - 10;
  home.writeLog("g", "s", compress(text.substr(0, split), 1) + compress(text.substr(split), 1));

  auto s = home.read().at("DEV:deepseekHarness:s");
  ASSERT_EQ(s.timeline.size(), 400u);
  EXPECT_EQ(s.timeline.front().body, "m1");
  EXPECT_EQ(s.timeline.front().id, "DEV:deepseekHarness:s:message:4");  // line 1, empty line 2, m0 at 3
  EXPECT_EQ(s.timeline.back().id, "DEV:deepseekHarness:s:message:403");
}

}  // namespace
}  // namespace ravelind
