/*
 * Runs one cursor over a temporary log that grows, shrinks or ends mid-line, and checks after an
 * advance which prompts came out, how far the offset moved or how many lines the parser counted.
 * The cursor lives for the whole test, so each advance goes on from the state the last one left,
 * and the order of rewrite, append and advance matters. A closing test checks which paths get a
 * file stamp.
 */
#include "ingest/harness_log_cursor.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ingest/ingest_test_support.h"
#include "platform/error.h"
#include "platform/file_stamp.h"

namespace ravelind {
namespace {

using testing::utc;

// A Claude line of exactly `size` bytes (padding inside a string field).
std::string claudePrompt(const std::string& text, int second, std::size_t size = 0) {
  std::string line = R"({"type":"user","sessionId":"s-1","message":{"role":"user","content":")" + text +
                     R"("},"timestamp":"2026-02-12T16:02:)" + (second < 10 ? "0" : "") + std::to_string(second) +
                     R"(Z","pad":")";
  std::string tail = "\"}";
  // A size of 0, or one below the unpadded length, leaves the line as it is; the line feed that
  // callers add is not part of the size.
  if (size > line.size() + tail.size()) line += std::string(size - line.size() - tail.size(), 'x');
  return line + tail;
}

class CursorTest : public ::testing::Test {
 protected:
  void append(const std::string& bytes) {
    std::ofstream out(file_, std::ios::binary | std::ios::app);
    out << bytes;
  }
  void rewrite(const std::string& bytes) { testing::writeFile(file_, bytes); }
  std::optional<ParsedHarnessSession> advance(std::optional<std::int64_t> size = std::nullopt) {
    return cursor_.advance(file_, utc(2030, 1, 1, 0, 0, 0), size, {});
  }
  std::vector<std::string> prompts(const std::optional<ParsedHarnessSession>& parsed) {
    std::vector<std::string> bodies;
    if (parsed) {
      for (const auto& event : parsed->timeline) bodies.push_back(event.body.value_or(""));
    }
    return bodies;
  }

  testing::TempDir dir_;
  // Built from dir_, so it must stay declared after it; no file exists here until a test calls
  // rewrite or append.
  std::filesystem::path file_ = dir_.path() / "s-1.jsonl";
  HarnessLogCursor cursor_{HarnessKind::claudeCode, testing::kDevice, "s-1", utc(2030, 1, 1, 0, 0, 0)};
};

TEST_F(CursorTest, ReadsOnlyAppendedLinesAndNothingWhenUnchanged) {
  rewrite(claudePrompt("one", 1) + "\n");
  auto first = advance();
  EXPECT_EQ(prompts(first), std::vector<std::string>{"one"});
  std::uint64_t offset = cursor_.offset();
  EXPECT_EQ(offset, std::filesystem::file_size(file_));

  auto again = advance();
  EXPECT_EQ(cursor_.lastBytesRead(), 0u);
  EXPECT_EQ(cursor_.offset(), offset);
  // Nothing was read, yet the whole timeline so far comes back, not just what is new.
  EXPECT_EQ(prompts(again), prompts(first));
  EXPECT_EQ(cursor_.parser().lineNumber(), 1);

  append(claudePrompt("two", 2) + "\n");
  auto grown = advance();
  EXPECT_EQ(cursor_.lastBytesRead(), std::filesystem::file_size(file_) - offset);
  EXPECT_EQ(prompts(grown), (std::vector<std::string>{"one", "two"}));
}

TEST_F(CursorTest, UnterminatedLastLineWaitsForItsLineFeed) {
  std::string first = claudePrompt("one", 1) + "\n";
  std::string second = claudePrompt("two", 2);
  rewrite(first + second);
  EXPECT_EQ(prompts(advance()), std::vector<std::string>{"one"});
  // The second line is already whole JSON, but the offset stops after the last line feed, so the
  // line still counts as unread.
  EXPECT_EQ(cursor_.offset(), first.size());
  EXPECT_EQ(cursor_.parser().lineNumber(), 1);
  append("\n");
  EXPECT_EQ(prompts(advance()), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(cursor_.parser().lineNumber(), 2);
  EXPECT_EQ(cursor_.offset(), first.size() + second.size() + 1);
}

TEST_F(CursorTest, ShorterFileStartsOverWithAFreshParser) {
  rewrite(claudePrompt("one", 1) + "\n" + claudePrompt("two", 2) + "\n");
  EXPECT_EQ(prompts(advance()).size(), 2u);
  // One line replaces two, so the file now ends before the cursor's offset.
  rewrite(claudePrompt("new", 3) + "\n");
  EXPECT_EQ(prompts(advance()), std::vector<std::string>{"new"});
  EXPECT_EQ(cursor_.parser().lineNumber(), 1);
}

TEST_F(CursorTest, LineAcrossTheChunkBoundaryIsParsedOnceInFull) {
  // With its line feed the filler takes kReadChunkBytes - 99 bytes, so 99 bytes of the spanning
  // line fall within the file's first kReadChunkBytes and the other 4901 after them.
  std::string filler = claudePrompt("filler", 1, kReadChunkBytes - 100) + "\n";
  std::string spanning = claudePrompt("spanning", 2, 5000) + "\n";
  rewrite(filler + spanning + "\n" + claudePrompt("after", 3) + "\n");
  auto parsed = advance();
  EXPECT_EQ(prompts(parsed), (std::vector<std::string>{"filler", "spanning", "after"}));
  EXPECT_EQ(cursor_.parser().lineNumber(), 4);  // the empty line counts
}

TEST_F(CursorTest, OversizedLineIsSkippedWholeEvenAcrossAdvances) {
  std::string huge = claudePrompt("huge", 1, 20'000'000);
  // Write the long line in two parts with an advance in between.
  rewrite(claudePrompt("before", 2) + "\n" + huge.substr(0, 17'000'000));
  EXPECT_EQ(prompts(advance()), std::vector<std::string>{"before"});
  // The limit was passed before any line feed came, so the cursor must remember between advances
  // that it is dropping; otherwise the last 3,000,000 bytes would look like a line of their own.
  EXPECT_TRUE(cursor_.droppingOversizedLine());
  append(huge.substr(17'000'000) + "\n" + claudePrompt("after", 3) + "\n");
  auto parsed = advance();
  EXPECT_FALSE(cursor_.droppingOversizedLine());
  EXPECT_EQ(prompts(parsed), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(cursor_.parser().lineNumber(), 2);  // the skipped line is not counted
  EXPECT_EQ(cursor_.offset(), std::filesystem::file_size(file_));
}

TEST_F(CursorTest, LineJustOverTheLimitEndingInALaterChunkIsSkipped) {
  // At every chunk end the unfinished line is still under the limit; only its line feed shows
  // that the whole line is over it.
  rewrite(claudePrompt("huge", 1, kMaxLineBytes + 100'000) + "\n" + claudePrompt("after", 2) + "\n");
  EXPECT_EQ(prompts(advance()), std::vector<std::string>{"after"});
  EXPECT_EQ(cursor_.parser().lineNumber(), 1);
}

TEST_F(CursorTest, ReadsOnlyUpToTheKnownSize) {
  std::string first = claudePrompt("one", 1) + "\n";
  rewrite(first + claudePrompt("two", 2) + "\n");
  // Both lines are on disk, but the size given ends right after the first line feed.
  EXPECT_EQ(prompts(advance(static_cast<std::int64_t>(first.size()))), std::vector<std::string>{"one"});
  EXPECT_EQ(cursor_.offset(), first.size());
}

TEST_F(CursorTest, MissingFileIsASystemError) {
  try {
    advance();
    // Reached only when advance returns, so that a missing exception fails the test.
    ADD_FAILURE() << "advanced";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), "system");
    EXPECT_EQ(error.code(), ENOENT);
  }
}

TEST(FileStampTest, OnlyRegularFilesHaveStamps) {
  testing::TempDir dir;
  auto file = dir.path() / "a.jsonl";
  testing::writeFile(file, "abc");
  auto stamp = fileStamp(file);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 3);
  EXPECT_TRUE(stamp->inode);
  std::filesystem::create_symlink(file, dir.path() / "link.jsonl");
  // The link points at a regular file, yet gets no stamp: the path itself is judged, not its
  // target.
  EXPECT_FALSE(fileStamp(dir.path() / "link.jsonl"));
  EXPECT_FALSE(fileStamp(dir.path()));
  EXPECT_FALSE(fileStamp(dir.path() / "missing"));

  // A replaced file keeps its name but not its identity.
  testing::writeFile(dir.path() / "b.jsonl", "abc");
  std::filesystem::rename(dir.path() / "b.jsonl", file);
  auto replaced = fileStamp(file);
  ASSERT_TRUE(replaced);
  // Both files existed side by side before the rename, so their inodes differ although size and
  // content are the same.
  EXPECT_NE(replaced->inode, stamp->inode);
}

}  // namespace
}  // namespace ravelind
