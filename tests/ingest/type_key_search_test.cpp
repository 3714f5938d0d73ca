// The key search the long-line filter relies on finds exactly what a plain search finds.
#include "ingest/type_key_search.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

namespace ravelind {
namespace {

TEST(TypeKeySearch, FindsTheFirstKeyWhereverItLies) {
  const std::string key(kTypeKey);
  // Around the sixteen-byte steps, at both ends, escaped, split, and near misses.
  for (std::size_t before : {0, 1, 9, 10, 15, 16, 17, 31, 40}) {
    for (std::size_t after : {0, 1, 5, 6, 7, 30}) {
      std::string text = std::string(before, 'x') + key + std::string(after, 'y');
      EXPECT_EQ(findTypeKey(text, 0), before) << before << " " << after;
      EXPECT_EQ(findTypeKey(text, before + 1), std::string_view::npos) << before << " " << after;
    }
  }
  EXPECT_EQ(findTypeKey(R"({"types":1,"typ":2,"type" :3,\"type\":4})", 0), std::string_view::npos);
  EXPECT_EQ(findTypeKey("", 0), std::string_view::npos);
  EXPECT_EQ(findTypeKey("\"type\":", 7), std::string_view::npos);
}

TEST(TypeKeySearch, AgreesWithAPlainSearchOnRandomText) {
  std::mt19937 random(11);
  // Pieces of the key as well as the key itself, so matches and near misses fall at every offset.
  const std::string pieces[] = {"\"type\":", "\"type\"", "\"typ", "e\":", "\":", "\"", ":", "x", "\\", "type"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (std::size_t n = random() % 24; n > 0; --n) text += pieces[random() % std::size(pieces)];
    std::size_t from = text.empty() ? 0 : random() % (text.size() + 1);
    ASSERT_EQ(findTypeKey(text, from), std::string_view(text).find(kTypeKey, from)) << text << " from " << from;
  }
}

}  // namespace
}  // namespace ravelind
