// The order in which written JSON objects list their keys.
//
// Keys sort case-insensitively, with runs of decimal digits compared by numeric value, so that
// "dev:claude:9" comes before "dev:claude:10". Keys equal under that rule (they differ only in
// letter case or in leading zeros) are ordered by plain byte comparison, which makes the order
// total: no two distinct keys compare equal, so it can order a std::map.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ravelind {

[[nodiscard]] bool jsonKeyLess(std::string_view a, std::string_view b) noexcept;

struct JsonKeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return jsonKeyLess(a, b); }
};

// A string-keyed map that iterates in written order.
template <class T>
using JsonMap = std::map<std::string, T, JsonKeyLess>;

}  // namespace ravelind
