#include "json/key_order.h"

#include <cstddef>

namespace ravelind {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char foldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares the digit runs starting at a[i] and b[j] by value and advances past them.
int compareNumberRuns(std::string_view a, std::size_t& i, std::string_view b, std::size_t& j) {
  auto run = [](std::string_view s, std::size_t& pos) {
    while (pos < s.size() && s[pos] == '0') ++pos;  // leading zeros do not change the value
    std::size_t start = pos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
    return s.substr(start, pos - start);
  };
  std::string_view x = run(a, i);
  std::string_view y = run(b, j);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool jsonKeyLess(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      int c = compareNumberRuns(a, i, b, j);
      if (c != 0) return c < 0;
      continue;
    }
    char x = foldCase(a[i]), y = foldCase(b[j]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    ++i;
    ++j;
  }
  bool aEnded = i == a.size(), bEnded = j == b.size();
  if (aEnded != bEnded) return aEnded;
  return a < b;  // equal under the folded rule: fall back to plain byte order
}

}  // namespace ravelind
