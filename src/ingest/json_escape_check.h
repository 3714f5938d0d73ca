// Checking the escapes of a JSON text without decoding its strings, for the quick reading of long
// lines whose big strings are never looked at (see tool_result_line.h).
//
// Decoding is what makes a full parse of such lines expensive; its only verdict that matters for
// them is whether every escape is well formed. This check gives that verdict at a fraction of the
// cost by looking at sixty-four bytes at a time. Plain function of its argument; cannot fail.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace ravelind {

// Readable bytes the check needs after the text; their values do not matter.
inline constexpr std::size_t kEscapeCheckPadding = 64;

// True when every backslash in `text` begins an escape that every JSON parser accepts: \" \\ \/
// \b \f \n \r \t, or \u with four hexadecimal digits naming no surrogate. False otherwise, which
// includes texts that are valid JSON but hold a surrogate escape; a caller treats false as "decide
// by a full parse". Backslashes are never legal outside strings, so the text need not be split
// into its strings first.
// It looks at sixty-four bytes at a time with the widest instructions the processor has.
[[nodiscard]] bool hasOnlyPlainEscapes(std::string_view text);

// For tests: the answer of each way of checking this build and processor have, byte by byte first.
[[nodiscard]] std::vector<bool> hasOnlyPlainEscapesEachWay(std::string_view text);

}  // namespace ravelind
