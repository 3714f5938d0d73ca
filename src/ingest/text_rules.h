// Text rules shared by the harness parsers: trimming, character caps and prompt titles.
// "Characters" are Unicode scalar values; cuts never split a UTF-8 sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ravelind {

inline constexpr std::size_t kMaxTextCharacters = 24'000;
inline constexpr std::size_t kMaxTitleCharacters = 100;

// Removes white space and line breaks (ASCII and Unicode) at both ends.
[[nodiscard]] std::string_view trimWhitespace(std::string_view text);
// The first `count` characters of text.
[[nodiscard]] std::string_view prefixCharacters(std::string_view text, std::size_t count);
// Words of text joined by single spaces, cut to 100 characters.
[[nodiscard]] std::string promptTitle(std::string_view text);

}  // namespace ravelind
