/*
 * Feeds hand-written and random log lines to a parser and checks the session, timeline and usage
 * that finalize then builds from them. The helper parserFor hands back a parser that has already
 * handled its lines, and one test goes on feeding such a parser itself. Two more tests call the
 * text functions directly, to pin down how titles and message bodies are trimmed, joined and cut.
 */
#include "ingest/log_parser.h"

#include <gtest/gtest.h>

#include <random>

#include "ingest/ingest_test_support.h"
#include "ingest/text_rules.h"

namespace ravelind {
namespace {

using testing::parserFor;
using testing::utc;

TEST(LogParser, TimelineKeepsTheNewest400AndIdsKeepCounting) {
  std::vector<std::string> lines;
  // One entry more than the timeline holds: p0 to p400 are 401 prompts, so just p0 drops out.
  for (int i = 0; i < 401; ++i) {
    lines.push_back(R"({"type":"user","sessionId":"S","message":{"content":"p)" + std::to_string(i) +
                    R"("},"timestamp":"2026-02-12T16:02:00Z"})");
  }
  auto parsed = parserFor(HarnessKind::claudeCode, "S", lines).finalize({}, {});
  ASSERT_EQ(parsed->timeline.size(), 400u);
  EXPECT_EQ(parsed->timeline.front().body, "p1");
  EXPECT_EQ(parsed->timeline.back().body, "p400");
  // p400 is the 401st prompt, hence 401. The last part is 400 here and again for q1600 below, so
  // once the list is full it is the running number that keeps ids apart.
  EXPECT_EQ(parsed->timeline.back().id, "DEV:claude:S:event:401:400");
  // The title still comes from the first prompt, although its entry has left the timeline.
  EXPECT_EQ(parsed->session.title, "p0");

  // Many more, with the lists trimmed now and then as after each read: still the newest 400.
  LogParser parser = parserFor(HarnessKind::claudeCode, "S", {});
  for (int i = 0; i < 2000; ++i) {
    parser.handleLine(R"({"type":"user","sessionId":"S","message":{"content":"q)" + std::to_string(i) +
                      R"("},"timestamp":"2026-02-12T16:02:00Z"})");
    // Trims both before the list is full (i = 0 and 333) and after (666, 999 and so on).
    if (i % 333 == 0) parser.shrinkToFit();
  }
  parsed = parser.finalize({}, {});
  ASSERT_EQ(parsed->timeline.size(), 400u);
  // 2000 prompts less the 400 kept leaves q1600 as the oldest.
  EXPECT_EQ(parsed->timeline.front().body, "q1600");
  EXPECT_EQ(parsed->timeline.front().id, "DEV:claude:S:event:1601:400");
  EXPECT_EQ(parsed->timeline.back().body, "q1999");
}

TEST(LogParser, SamplesWithoutAModelTakeTheFirstModelSeen) {
  auto p = parserFor(
      HarnessKind::claudeCode, "S",
      {R"({"type":"assistant","sessionId":"S","message":{"id":"a","model":"first","usage":{"output_tokens":1}},"timestamp":"2026-02-12T16:02:00Z"})",
       R"({"type":"assistant","sessionId":"S","message":{"id":"b","usage":{"output_tokens":1}},"timestamp":"2026-02-12T16:02:01Z"})",
       R"({"type":"assistant","sessionId":"S","message":{"id":"c","model":"","usage":{"output_tokens":1}},"timestamp":"2026-02-12T16:02:02Z"})"});
  auto parsed = p.finalize({}, {});
  // The message ids a, b and c differ, so each line gives a sample of its own.
  ASSERT_EQ(parsed->usage.size(), 3u);
  EXPECT_EQ(parsed->usage[0].model, "first");
  EXPECT_EQ(parsed->usage[1].model, "first");  // absent: filled in
  EXPECT_EQ(parsed->usage[2].model, "");       // empty is a name the log gave: kept
  EXPECT_EQ(parsed->session.model, "first");   // but an empty name never replaces the session's
}

TEST(TextRules, TitlesTrimsAndCaps) {
  EXPECT_EQ(promptTitle("  Fix the\n\nflaky   test  "), "Fix the flaky test");
  EXPECT_EQ(promptTitle(std::string(150, 'a')), std::string(100, 'a'));
  // The no-break space, the ideographic space and the line separator count as whitespace too:
  // dropped at the ends, turned into a plain space inside.
  EXPECT_EQ(promptTitle("\u00A0café\u3000menu\u2028"), "café menu");
  EXPECT_EQ(trimWhitespace(" \n\t x \r\n"), "x");
  // Counts characters, not bytes: each é takes two bytes in UTF-8, so a cut at two bytes would
  // leave just one.
  EXPECT_EQ(prefixCharacters("éééé", 2), "éé");
  std::string longText(30'000, 'b');
  auto text = contentText(std::nullopt, "text");
  EXPECT_FALSE(text);
}

TEST(LogParser, ContentTextRules) {
  simdjson::dom::parser parser;
  auto read = [&](const std::string& json, const char* type = "text") {
    simdjson::padded_string padded(json);
    return contentText(parser.parse(padded).value(), type);
  };
  EXPECT_EQ(read(R"("  hello  ")"), "hello");
  EXPECT_EQ(read(R"("   ")"), std::nullopt);
  // The tool_use block between the texts is passed over and leaves no extra separator behind.
  EXPECT_EQ(read(R"([{"type":"text","text":"a"},{"type":"tool_use"},{"type":"text","text":"b"}])"), "a\n\nb");
  EXPECT_EQ(read(R"([{"type":"tool_use"},{"type":"text","text":" one \n"}])"), "one");
  EXPECT_EQ(read(R"([{"type":"text","text":" a"},{"type":"text","text":"b"},{"type":"text","text":"c  "}])"),
            "a\n\nb\n\nc");
  EXPECT_EQ(read(R"([{"type":"text","text":"  "},{"type":"text","text":" "}])"), std::nullopt);
  std::string halves = R"([{"type":"text","text":")" + std::string(20'000, 'p') + R"("},{"type":"text","text":")" +
                       std::string(20'000, 'q') + R"("}])";
  auto cut = read(halves);
  ASSERT_TRUE(cut);
  // The separator counts towards the cap: 20,000 p's and two line feeds make 20,002 characters,
  // and q's fill the rest.
  EXPECT_EQ(*cut, std::string(20'000, 'p') + "\n\n" + std::string(kMaxTextCharacters - 20'002, 'q'));
  EXPECT_EQ(read(R"([{"type":"text","text":"a"},"loose string"])"), std::nullopt);  // not all objects
  EXPECT_EQ(read(R"([{"type":"input_text","text":"a"}])", "input_text"), "a");
  EXPECT_EQ(read(R"(42)"), std::nullopt);
  EXPECT_EQ(read("\"" + std::string(30'000, 'z') + "\"")->size(), kMaxTextCharacters);
}

TEST(LogParser, GarbageNeverCrashesOrCounts) {
  std::vector<std::string> lines = {
      "",
      "not json",
      "[1,2,3]",
      R"({"type":5})",
      "{\"type\":\"user\"",
      std::string(100'000, '['),
      std::string("\xff\xfe\x00garbage", 10),
      R"({"type":"user","sessionId":"S","message":{"content":"\ud800"},"timestamp":"x"})",
      R"({"type":"assistant","sessionId":"S","message":{"id":1,"usage":[]},"timestamp":"2026-02-12T16:02:00Z"})"};
  // The fixed seed gives the same lines on every run, so a failure can be repeated.
  std::mt19937 random(11);
  for (int i = 0; i < 500; ++i) {
    std::string line(random() % 2000, '\0');
    // At least one byte in eight or so is a quote, so that strings keep opening and closing within
    // the noise.
    for (char& c : line) c = static_cast<char>(random() % 8 == 0 ? '"' : random());
    lines.push_back(line);
  }
  for (HarnessKind kind : {HarnessKind::claudeCode, HarnessKind::codexCLI}) {
    // A line that cannot be used still counts, even the empty one: 9 written lines and 500 random
    // ones make 509.
    EXPECT_EQ(parserFor(kind, "S", lines).lineNumber(), static_cast<std::int64_t>(lines.size())) << rawValue(kind);
  }
  // A Codex log is a session only from its "session_meta" line, which none of these is.
  EXPECT_FALSE(parserFor(HarnessKind::codexCLI, "S", lines).finalize({}, {}));
  // The one well-formed Claude Code line names the session and has a date; nothing in any line
  // counts as usage, a timeline entry or an error.
  auto claude = parserFor(HarnessKind::claudeCode, "S", lines).finalize({}, {});
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->session.id, "DEV:claude:S");
  EXPECT_TRUE(claude->usage.empty());
  EXPECT_EQ(claude->session.tokensIn, 0);
  EXPECT_EQ(claude->session.tokensOut, 0);
  EXPECT_EQ(claude->session.errorCount, 0);
  EXPECT_TRUE(claude->timeline.empty());
}

}  // namespace
}  // namespace ravelind
