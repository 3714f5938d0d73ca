// Claude Code quota readings taken from its status line, the file that keeps the latest one, and
// the Claude Code account built from it.
//
// The status-line command hands its standard input to `parseStatusLineUsage` and stores the result
// with `writeClaudeUsageFile`; each collection reads it back with `readClaudeUsageFile` and gives
// the session it names the account of `claudeAccount`. The file holds only the latest reading.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "model/account.h"
#include "model/device.h"

namespace ravelind {

inline constexpr std::size_t kLargestStatusLineInput = 1'048'576;
inline constexpr std::string_view kClaudeUsageFileName = "ravelind-usage.json";

// The reading in the status-line JSON, or nothing when the input is larger than
// `kLargestStatusLineInput`, is not a JSON object, has no canonical-UUID "session_id", no
// "rate_limits" object, or no usable window. A window ("five_hour" then "seven_day") is skipped
// unless its "used_percentage" is a number (not a boolean) from 0 to 100 and its "resets_at" a
// number of Unix seconds after `now` and before 4001-01-01T00:00:00Z. Never throws on bad input.
[[nodiscard]] std::optional<ClaudeUsage> parseStatusLineUsage(std::string_view input, Date now);

// "ravelind-usage.json" in the given Claude home.
[[nodiscard]] std::filesystem::path claudeUsageFile(const std::filesystem::path& claudeHome);

// Replaces the file with the reading's record JSON atomically (missing folders 0700, the file
// 0600). Throws the file system's Error when it cannot be written.
void writeClaudeUsageFile(const std::filesystem::path& file, const ClaudeUsage& usage);

// The reading in the file; nothing when it is missing, unreadable, larger than a megabyte, not a
// regular file (a FIFO is never waited for), a symbolic link, or does not decode.
[[nodiscard]] std::optional<ClaudeUsage> readClaudeUsageFile(const std::filesystem::path& file);

// The Claude Code account of this computer for the reading, with the windows that have renewed by
// `now` dropped.
[[nodiscard]] ProviderAccount claudeAccount(const ClaudeUsage& usage, const Device& device, Date now);

}  // namespace ravelind
