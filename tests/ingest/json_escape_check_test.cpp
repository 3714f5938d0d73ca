// The escape check gives the verdict a byte-by-byte reading gives, wherever the escapes fall
// against its sixty-four-byte steps.
#include "ingest/json_escape_check.h"

#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <random>
#include <string>

namespace ravelind {
namespace {

// The check, one byte at a time, as the test's own reference.
bool plainEscapesByteByByte(std::string_view text) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (i + 1 >= text.size()) return false;
    char letter = text[i + 1];
    if (letter == 'u') {
      if (i + 5 >= text.size()) return false;
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        if (!hex(text[k])) return false;
      }
      unsigned value = std::stoul(std::string(text.substr(i + 2, 4)), nullptr, 16);
      if (value >= 0xD800 && value <= 0xDFFF) return false;
      i += 5;
    } else if (std::string_view("\"\\/bfnrt").find(letter) != std::string_view::npos) {
      i += 1;
    } else {
      return false;
    }
  }
  return true;
}

// The text in a buffer with the padding the check reads, filled with bytes that would fool it;
// every way of checking must give the same answer.
bool check(const std::string& text) {
  std::string padded = text + std::string(kEscapeCheckPadding, 'n');
  std::string_view view(padded.data(), text.size());
  bool answer = hasOnlyPlainEscapes(view);
  for (bool other : hasOnlyPlainEscapesEachWay(view)) EXPECT_EQ(other, answer) << text;
  return answer;
}

TEST(JsonEscapeCheck, AcceptsWellFormedEscapesAndRejectsTheRest) {
  struct Case {
    std::string text;
    bool plain;
  };
  const Case cases[] = {
      {"", true},
      {R"(no escapes at all)", true},
      {R"(\" \\ \/ \b \f \n \r \t \u00e9 \u001B \uFFFF)", true},
      {R"(\\\\\\)", true},
      {R"(\\\")", true},
      {R"(\x)", false},
      {R"(\\\x)", false},
      {R"(\\\\x)", true},
      {R"(\u00g9)", false},
      {R"(\u12)", false},
      {R"(\ud83d\ude00)", false},  // surrogates are left to a full parse
      {R"(\uDBFF)", false},
      {R"(\uD7FF)", true},
      {R"(\uE000)", true},
      {"ends in a backslash \\", false},
      {"ends in three \\\\\\", false},
      {"ends in two \\\\", true},
      {"\\\n", false},  // a raw line feed is not an escape letter
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.text), c.plain) << c.text;
    EXPECT_EQ(plainEscapesByteByByte(c.text), c.plain) << "reference: " << c.text;
  }
}

TEST(JsonEscapeCheck, AgreesWithAByteByByteReadingAcrossBlockEdges) {
  std::mt19937 random(5);
  // Runs of backslashes of every parity, letters good and bad, and \u escapes whole and broken,
  // placed at random offsets so that they straddle the sixty-four-byte steps.
  const std::string pieces[] = {"\\",  "\\\\",    "\\\\\\", "n",       "\"", "x",
                                "u",   "\\u00e9", "\\u12",  "\\ud800", "0",  "abcdefghijklmnopqrstuvwxyz0123456789",
                                "\\n", "\\q",     "é"};
  int plain = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 70, 'a');
    for (std::size_t n = random() % 12; n > 0; --n) text += pieces[random() % std::size(pieces)];
    text += std::string(random() % 70, 'b');
    bool expected = plainEscapesByteByByte(text);
    plain += expected ? 1 : 0;
    ASSERT_EQ(check(text), expected) << text;
  }
  EXPECT_GT(plain, 2000);  // both verdicts were exercised often
  EXPECT_LT(plain, 18000);
}

}  // namespace
}  // namespace ravelind
