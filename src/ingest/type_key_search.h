// Finding the key "type" in the raw bytes of a log line, for the filter that decides whether a
// long line is worth a JSON parse at all.
//
// Every long line a log holds goes through this search, most of it through bytes that hold no key
// (tool output, file snapshots), so it looks at sixteen positions at a time where the processor
// allows. Plain function of its arguments; cannot fail.
#pragma once

#include <cstddef>
#include <string_view>

namespace ravelind {

inline constexpr std::string_view kTypeKey = "\"type\":";

// The position of the first "\"type\":" in `text` at or after `from`, or std::string_view::npos.
std::size_t findTypeKey(std::string_view text, std::size_t from);

}  // namespace ravelind
