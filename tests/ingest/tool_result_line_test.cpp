// The quick reading of tool-result lines never disagrees with a full parse: whatever it accepts, a
// full parse accepts too and finds the same header, a "user" type and no content text. It must also
// actually accept the lines it is for, or it saves nothing.
#include "ingest/tool_result_line.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "ingest/line_fields.h"
#include "ingest/log_parser.h"
#include "ingest_test_support.h"

namespace ravelind {
namespace {

using testing::parserFor;

// A Claude Code tool-result line in the shape Claude Code writes, with an output of some size.
std::string toolResultLine(
    const std::string& output,
    const std::string& header = R"("cwd":"/home/ada/p","sessionId":"s-1","version":"2.1.39","gitBranch":"main")") {
  return R"({"parentUuid":"u1","isSidechain":false,"userType":"external",)" + header +
         R"(,"type":"user","message":{"role":"user","content":[{"tool_use_id":"t1","type":"tool_result","content":")" +
         output +
         R"(","is_error":false}]},"uuid":"u2","timestamp":"2026-12-16T08:47:15.733Z","toolUseResult":{"stdout":")" +
         output +
         R"(","stderr":"","interrupted":false,"code":0,"ratio":-1.5e3,"nothing":null,"list":[1,2.25,true,{}]}})";
}

const std::string kOutput = R"(line one\nline \"two\"\t\u001b[0m done \\ path\/to\/file é)";

// The line as a caller hands it: with readable padding after it, whose bytes the reading ignores.
std::optional<ToolResultLine> read(const std::string& line, char paddingByte = '\n') {
  std::string buffer = line + std::string(kLinePadding, paddingByte);
  return readToolResultLine(std::string_view(buffer.data(), line.size()));
}

// A full parse's view of the line: absent when it is not JSON; otherwise what the reading must give.
struct FullParse {
  bool valid = false;
  bool toolResultsOnly = false;  // a "user" object whose content holds no text
  ToolResultLine fields;
};

FullParse fullParse(const std::string& line) {
  static simdjson::dom::parser parser;
  FullParse result;
  simdjson::dom::element root;
  if (parser.parse(line).get(root) != simdjson::SUCCESS) return result;
  result.valid = true;
  simdjson::dom::object object;
  if (root.get(object) != simdjson::SUCCESS) return result;
  result.toolResultsOnly = line::string(object, "type") == "user" &&
                           !contentText(line::field(line::objectOrEmpty(object, "message"), "content"), "text");
  result.fields = {line::string(object, "sessionId"), line::string(object, "version"), line::string(object, "cwd"),
                   line::string(object, "gitBranch"), line::string(object, "timestamp")};
  return result;
}

void expectSameFields(const ToolResultLine& read, const ToolResultLine& full, const std::string& line) {
  EXPECT_EQ(read.sessionId, full.sessionId) << line;
  EXPECT_EQ(read.version, full.version) << line;
  EXPECT_EQ(read.cwd, full.cwd) << line;
  EXPECT_EQ(read.gitBranch, full.gitBranch) << line;
  EXPECT_EQ(read.timestamp, full.timestamp) << line;
}

TEST(ToolResultLine, ReadsToolResultsAndDeclinesWhatMayHoldText) {
  struct Case {
    std::string line;
    bool accepted;
  };
  const std::string text = R"({"type":"text","text":"a prompt"})";
  const Case cases[] = {
      {toolResultLine(kOutput), true},
      {toolResultLine(std::string(5000, 'x')), true},
      // Text nested inside a tool result is not a text block of the message.
      {R"({"type":"user","sessionId":"s","message":{"content":[{"type":"tool_result","content":[)" + text + "]}]}}",
       true},
      {R"({"type":"user","sessionId":"s","message":{"content":[{"type":"image"},7,"x"]}})", true},
      {R"({"type":"user","sessionId":"s","message":{"content":null}})", true},
      {R"({"type":"user","sessionId":"s","message":"not an object"})", true},
      // The first occurrence decides, as a field lookup finds it; escaped keys count by their value.
      {R"({"sessionId":5,"type":"user","sessionId":"later","cwd":"/a","cwd":"/b","message":{}})", true},
      {R"({"session\u0049d":"escaped","type":"user","message":{},"message":{"content":"second"}})", true},
      {R"({"type":"user","message":{"content":[)" + text + "]}}", false},
      {R"({"type":"user","message":{"content":[{"type":"t\u0065xt"}]}})", false},
      {R"({"type":"user","message":{"content":"a prompt"}})", false},
      {R"({"type":"assistant","message":{"content":[]}})", false},
      {R"({"type":"user","type":"assistant","message":{}})", true},
      {R"({"message":{},"sessionId":"s"})", false},  // no type: nothing to read
      {R"({"type":5,"message":{}})", false},
      // Not what a full parse accepts, or what this reading leaves to it.
      {R"({"type":"user","message":{}} )", true},
      {R"({"type":"user","message":{}} x)", false},
      {R"({"type":"user","message":{}}})", false},
      {R"({"type":"user","message":{"content":[1,]}})", false},
      {R"({"type":"user","message":{"content":[01]}})", false},
      {R"({"type":"user","x":tru})", false},
      {R"({"type":"user","x":nul})", false},
      {R"({"type":"user","x":"bad \q escape"})", false},
      {R"({"type":"user","x":"\ud83d\ude00"})", false},  // valid, but surrogates are left to the full parse
      {R"({"type":"user","x":)" + std::string(100, '[') + std::string(100, ']') + "}", false},
      {R"(["type","user"])", false},
      {R"({"type":"user","message":{})", false},
  };
  for (const Case& c : cases) {
    std::optional<ToolResultLine> fields = read(c.line);
    EXPECT_EQ(fields.has_value(), c.accepted) << c.line;
    FullParse full = fullParse(c.line);
    if (fields) {
      EXPECT_TRUE(full.valid && full.toolResultsOnly) << c.line;
      expectSameFields(*fields, full.fields, c.line);
    }
  }
  auto fields = read(toolResultLine(kOutput));
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->sessionId, "s-1");
  EXPECT_EQ(fields->timestamp, "2026-12-16T08:47:15.733Z");
}

TEST(ToolResultLine, NeverAcceptsWhatAFullParseRejectsOrReadsDifferently) {
  std::mt19937 random(3);
  const std::string seeds[] = {
      toolResultLine(kOutput),
      toolResultLine(R"(\u00e9\"\\)", R"("sessionId":"s","cwd":{"nested":[1,{"a":null}]},"version":"v")"),
      R"({"type":"user","sessionId":"s","timestamp":"t","message":{"content":[{"type":"tool_result","content":[{"type":"text","text":"x"}]}]},"n":[-0.5e-3,1E+2,0,true,false,null]})",
  };
  // Bytes that change what JSON means, and a few that do not.
  const std::string alphabet = "{}[]:,\"\\ \t0123456789-+.eEtrufalsnu/bx\x01\x7f";
  const char paddings[] = {'\n', '\0', '}', ']'};
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string line = seeds[random() % std::size(seeds)];
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      std::size_t at = random() % line.size();
      char byte = alphabet[random() % alphabet.size()];
      switch (random() % 4) {
        case 0:
          line[at] = byte;
          break;
        case 1:
          line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), byte);
          break;
        case 2:
          line.erase(at, 1 + random() % 3);
          break;
        default:
          line.insert(at, line.substr(random() % line.size(), random() % 12));
          break;
      }
      if (line.empty()) line = "{";
    }
    std::optional<ToolResultLine> fields = read(line, paddings[round % std::size(paddings)]);
    if (!fields) continue;
    ++accepted;
    FullParse full = fullParse(line);
    ASSERT_TRUE(full.valid && full.toolResultsOnly) << line;
    expectSameFields(*fields, full.fields, line);
  }
  EXPECT_GT(accepted, 2000);  // mutated lines that stay valid are read too, so the check has teeth
}

TEST(ToolResultLine, ParserGetsTheSameSessionEitherWay) {
  // The same session once with long tool-result lines, once with the results cut short enough that
  // every line goes through a full parse.
  auto session = [](const std::string& output) {
    return std::vector<std::string>{
        R"({"cwd":"/home/ada/p","sessionId":"s-1","version":"2.1.39","gitBranch":"main","type":"user","message":{"role":"user","content":"fix the build"},"timestamp":"2026-12-16T08:40:00.000Z"})",
        R"({"sessionId":"s-1","type":"assistant","message":{"id":"m1","model":"claude-x","content":[{"type":"text","text":"on it"}],"stop_reason":"end_turn","usage":{"input_tokens":10,"output_tokens":5}},"requestId":"r1","timestamp":"2026-12-16T08:41:00.000Z"})",
        toolResultLine(output, R"("cwd":"/home/ada/q","sessionId":"s-1","version":"2.2.0","gitBranch":"next")"),
    };
  };
  auto whole = parserFor(HarnessKind::claudeCode, "s-1", session(std::string(3000, 'x')));
  auto cut = parserFor(HarnessKind::claudeCode, "s-1", session("x"));
  ASSERT_GE(session(std::string(3000, 'x'))[2].size(), kLongLineBytes);
  auto a = whole.finalize(std::nullopt, std::nullopt);
  auto b = cut.finalize(std::nullopt, std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->session.project, "/home/ada/q");
  EXPECT_EQ(a->session.branch, "next");
  EXPECT_TRUE(*a == *b);
}

}  // namespace
}  // namespace ravelind
