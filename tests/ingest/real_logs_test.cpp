// The readers over real logs that public projects published as fixtures (shared/fixtures).
#include <gtest/gtest.h>

#include <set>

#include "ingest/ingest_test_support.h"

namespace ravelind {
namespace {

// Usage ids counted independently of the parser: distinct (message id, request id) of assistant
// lines that report any tokens.
std::set<std::string> expectedClaudeRequests(const std::filesystem::path& file) {
  // A set, because several lines may carry the same message and request id, and those are one
  // request.
  std::set<std::string> keys;
  simdjson::dom::parser parser;
  std::string text = testing::readFile(file);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // simdjson reads past the end of its input, so each line is copied into a buffer with padding.
    simdjson::padded_string line(std::string_view(text).substr(start, end - start));
    start = end + 1;
    simdjson::dom::element root;
    if (parser.parse(line).get(root)) continue;
    std::string_view type, id, request;
    // A get returns an error code, so true means the field is missing or of another type; a
    // missing message carries its error on to the id lookup. The type is compared only once it has
    // been read.
    if (root["type"].get(type) || type != "assistant" || root["message"]["id"].get(id) ||
        !root["timestamp"].is_string())
      continue;
    auto usage = root["message"]["usage"];
    if (usage.error()) continue;
    std::int64_t sum = 0;
    for (const char* key :
         {"input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"}) {
      std::int64_t v = 0;
      // A counter that is missing or not an integer adds nothing, so one good counter is enough to
      // pass the check below.
      if (!usage[key].get(v)) sum += v;
    }
    if (sum < 1) continue;
    std::string key(id);
    // Gives "id:request", or the id alone without a request id; this must match the tail of the
    // parser's sample ids.
    if (!root["requestId"].get(request)) key += ":" + std::string(request);
    keys.insert(key);
  }
  return keys;
}

TEST(RealLogs, ClaudeCodeSessionsAndSubAgents) {
  auto shared = testing::sharedDir();
  if (!shared) GTEST_SKIP() << "shared/ fixtures are not beside this clone";
  auto root = *shared / "fixtures/real-logs/claude-code";
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".jsonl") continue;
    ++files;
    auto parsed = testing::readLog(HarnessKind::claudeCode, entry.path());
    ASSERT_TRUE(parsed) << entry.path();
    std::set<std::string> ids;
    for (const auto& sample : parsed->usage) {
      // The marker ":message:" is 9 characters long, so the rest of the id starts 9 past its
      // position.
      std::string id = sample.id.substr(sample.id.find(":message:") + 9);
      ids.insert(id);
    }
    EXPECT_EQ(ids, expectedClaudeRequests(entry.path())) << entry.path();
    bool subAgent = entry.path().filename().string().starts_with("agent-");
    EXPECT_EQ(parsed->parentID.has_value(), subAgent) << entry.path();
  }
  // Without this, a folder with no logs would pass, as the loop would check nothing.
  EXPECT_GE(files, 10);
  auto parent = testing::readLog(
      HarnessKind::claudeCode,
      root /
          "marot-spotter/-home-USER-projects-spotter-worktrees-spotter-dov/4d5611e5-241a-462a-8d15-5122611a9569.jsonl");
  auto child = testing::readLog(HarnessKind::claudeCode,
                                root /
                                    "marot-spotter/-home-USER-projects-spotter-worktrees-spotter-dov/"
                                    "4d5611e5-241a-462a-8d15-5122611a9569/subagents/agent-a2898e3.jsonl");
  // Each log was read by a cursor of its own, so the child's parent id does not depend on the
  // parent being read first.
  EXPECT_EQ(child->parentID, parent->session.id);
}

TEST(RealLogs, CodexRollouts) {
  auto shared = testing::sharedDir();
  if (!shared) GTEST_SKIP() << "shared/ fixtures are not beside this clone";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(*shared / "fixtures/real-logs/codex")) {
    if (entry.path().extension() != ".jsonl") continue;
    auto parsed = testing::readLog(HarnessKind::codexCLI, entry.path());
    ASSERT_TRUE(parsed) << entry.path();
    std::int64_t in = 0;
    for (const auto& sample : parsed->usage) {
      EXPECT_GE(sample.tokensIn, 0);
      // Cached tokens are a part of tokensIn, not an addition to it; an absent count is taken as
      // 0.
      EXPECT_LE(sample.cacheRead.value_or(0), sample.tokensIn);
      in += sample.tokensIn;
    }
    // The session total must equal the sum over the samples, so no input is counted twice or left
    // out.
    EXPECT_EQ(parsed->session.tokensIn, in);
    EXPECT_FALSE(parsed->timeline.empty()) << entry.path();
  }
}

}  // namespace
}  // namespace ravelind
