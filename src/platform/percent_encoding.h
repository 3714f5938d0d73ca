// Percent-encoding: writing any bytes with a small set of characters, each other byte as "%" and
// two upper-case hexadecimal digits, and reading it back. Used for URIs, and for file names made
// from any text. Cannot fail.
#pragma once

#include <string>
#include <string_view>

namespace ravelind {

// The characters besides ASCII letters and digits that a URI never needs encoded ("unreserved").
inline constexpr std::string_view kUriUnreserved = "-._~";

// `text` with every byte that is neither an ASCII letter or digit nor one of `plain` encoded: by
// default a URI component (a query name or value, a path segment).
[[nodiscard]] std::string percentEncoded(std::string_view text, std::string_view plain = kUriUnreserved);

// A path as a URI's path (a "file:" URI, a trash info's Path): the unreserved characters and "/"
// stay, so nothing in it reads as URI syntax.
[[nodiscard]] std::string percentEncodedPath(std::string_view path);

// The bytes that `percentEncoded` wrote; a "%" not followed by two hexadecimal digits stays as it
// is.
[[nodiscard]] std::string percentDecoded(std::string_view text);

}  // namespace ravelind
