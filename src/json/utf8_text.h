// Valid UTF-8 out of bytes from outside: file names, database rows, error texts.
//
// Record JSON is always valid UTF-8, so the writer repairs a broken string as it writes it. Text
// that is also used as a key in memory (a session or sample id) is repaired the same way where it
// enters, so the key held in memory is the one the written records carry.
#pragma once

#include <string>
#include <string_view>

namespace ravelind {

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool isValidUtf8(std::string_view text);

// `text` with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD; valid
// text comes back unchanged.
[[nodiscard]] std::string repairedUtf8(std::string_view text);

}  // namespace ravelind
