// Lookup of user-facing texts in the program's string table.
//
// The English text is both the key and the default, so a build without translations shows every
// text unchanged. No translations ship yet; this is the one seam where they would be added.
#pragma once

#include <string>
#include <string_view>

namespace ravelind {

[[nodiscard]] std::string localized(std::string_view text);

}  // namespace ravelind
