// Reading Claude Code "user" lines that carry only tool results, without decoding their contents.
//
// Such lines hold the output of every tool call sent back to the model, and with it most of a
// Claude Code log's bytes. The parser needs only their header (session, version, folder, branch)
// and their time: their content has no text, so they add no prompt. A full parse would decode
// every string of the output to learn that; this reading checks the whole line is valid JSON the
// way a full parse does, but decodes only the header.
//
// It answers only when it is sure. For a line that is not a "user" line, whose content may hold
// text, that nests deeper than it follows, that holds a surrogate escape, or that it finds
// invalid, it declines, and the caller parses the line fully. So the parser's result never depends
// on which of the two read a line.
//
// Thread-safe: each thread reads with a parser of its own. The views in the result point into that
// parser and stay valid until the thread's next call.
#pragma once

#include <optional>
#include <string_view>

namespace ravelind {

// The fields a tool-result line gives the parser, each absent when its first occurrence in the
// line is missing or not a string, as a full parse's field lookup would find them.
struct ToolResultLine {
  std::optional<std::string_view> sessionId;
  std::optional<std::string_view> version;
  std::optional<std::string_view> cwd;
  std::optional<std::string_view> gitBranch;
  std::optional<std::string_view> timestamp;
};

// `line`: one log line without its line feed, with `kLinePadding` readable bytes after it.
// Absent when the line is not certainly a valid JSON object whose "type" is "user" and whose
// message content holds no text block (see above).
[[nodiscard]] std::optional<ToolResultLine> readToolResultLine(std::string_view line);

}  // namespace ravelind
