// Small text rules of session transfer: identifiers, paths, shell quoting and the folder name Claude Code
// gives a project.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "json/date.h"

namespace ravelind::SessionTransfer {

// Makes a new identifier: a UUID in lower-case text form with dashes (36 characters). Exports and
// imports take one so that tests can make the identifiers predictable; the program's own is
// randomUUID (cloud/crypto_random.h).
using NewID = std::function<std::string()>;

// The same text with its dashes removed (32 characters for a UUID).
[[nodiscard]] std::string withoutDashes(std::string_view id);
// The same text in upper case (the form temporary file names use).
[[nodiscard]] std::string upperCase(std::string_view id);

// The path with "." and ".." resolved by name, as a URL's standard form has it: no trailing "/".
[[nodiscard]] std::filesystem::path standardPath(const std::filesystem::path& path);

// "'" + text with every "'" written as '\'' + "'": one shell word, whatever the text holds.
[[nodiscard]] std::string shellQuote(std::string_view text);

// The folder name Claude Code keeps a project's sessions under: every Unicode scalar of the path
// that is not an ASCII letter or digit becomes one "-" ("/Users/ann/café" gives
// "-Users-ann-caf-"). A byte that is not valid UTF-8 counts as one scalar.
[[nodiscard]] std::string encodedProjectPath(std::string_view path);

// Whole milliseconds since 1970-01-01 UTC (toward zero).
[[nodiscard]] std::int64_t unixMilliseconds(Date date);

}  // namespace ravelind::SessionTransfer
