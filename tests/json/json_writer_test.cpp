/*
 * Compares the writer's output byte for byte with expected JSON text. Strings go through the
 * escaping function alone and also through the writer as object keys, since both must follow the
 * same rules. The remaining tests cover compact objects, absent optionals and numbers JSON cannot
 * express.
 */
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "json/codec.h"
#include "platform/error.h"

namespace ravelind {
namespace {

// The function appends to its argument, so each call starts from an empty string.
std::string asJsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

TEST(JsonWriter, EscapesStrings) {
  EXPECT_EQ(asJsonString("dev:claude:s-1:message:m_01 ~\x7f"),
            "\"dev:claude:s-1:message:m_01 ~\x7f\"");  // copied whole
  EXPECT_EQ(asJsonString(""), R"("")");
  EXPECT_EQ(asJsonString("a/b"), R"("a\/b")");
  EXPECT_EQ(asJsonString("say \"hi\"\\"), R"("say \"hi\"\\")");
  EXPECT_EQ(asJsonString("line\nnext\ttab\r\b\f"), R"("line\nnext\ttab\r\b\f")");
  EXPECT_EQ(asJsonString(std::string("\x01\x1f", 2)), R"("\u0001\u001f")");
  // The explicit length takes in the NUL byte; a plain literal would end before it.
  EXPECT_EQ(asJsonString(std::string("nul\0", 4)), R"("nul\u0000")");
  EXPECT_EQ(asJsonString("café ✓"), "\"café ✓\"");  // valid UTF-8 stays as it is
}

TEST(JsonWriter, ReplacesBrokenUtf8) {
  // The literal is split because b is a hex digit and would otherwise become part of the \xff
  // escape.
  EXPECT_EQ(asJsonString("a\xff"
                         "b"),
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_EQ(asJsonString("\xC3"), "\"\xEF\xBF\xBD\"");                                  // sequence cut short
  // Each of the three bytes is replaced separately, giving three U+FFFD characters.
  EXPECT_EQ(asJsonString("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");  // surrogate
}

// Short and long texts are checked in blocks; a character that needs care must be found wherever it
// falls, in values and in keys alike.
TEST(JsonWriter, FindsACharacterThatNeedsCareAnywhere) {
  // The last four bytes must pass unchanged. Space follows 0x1f, and '.' and '0' sit on either
  // side of '/', so a range check that is off by one shows up.
  const std::pair<char, std::string_view> cases[] = {
      {'/', "\\/"}, {'"', "\\\""},    {'\n', "\\n"}, {'\x1f', "\\u001f"}, {'\\', "\\\\"}, {'\xff', "\xEF\xBF\xBD"},
      {' ', " "},   {'\x7f', "\x7f"}, {'.', "."},    {'0', "0"}};
  // Every position in every length up to 40 puts the byte at the start, middle and end of a block
  // as well as in a leftover tail.
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& [c, written] : cases) {
        std::string text(length, 'x');
        text[at] = c;
        std::string expected = "\"" + text.substr(0, at) + std::string(written) + text.substr(at + 1) + "\"";
        EXPECT_EQ(asJsonString(text), expected) << "length " << length << " at " << at;

        std::string out;
        JsonWriter w(out);
        w.beginObject();
        w.field(text, std::int64_t{1});
        w.endObject();
        EXPECT_EQ(out, "{" + expected + ":1}") << "key of length " << length << " at " << at;
      }
    }
  }
}

TEST(JsonWriter, WritesCompactObjectsWithoutAbsentOptionals) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.field("a", std::int64_t{-3});
  w.field("b", std::optional<std::string>());
  w.field("c", std::vector<double>{0.5, 1.0, 1e21});
  w.field("d", true);
  w.endObject();
  EXPECT_EQ(out, R"({"a":-3,"c":[0.5,1,1e+21],"d":true})");
}

// JSON has no spelling for NaN or infinity. The bad value follows a good one, so the error must
// also come from inside an array already begun.
TEST(JsonWriter, RefusesNonFiniteNumbers) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(encodeJson(std::vector<double>{1.0, bad}), Error);
  }
}

}  // namespace
}  // namespace ravelind
