// HarnessLogCursor: incremental reading of one append-only JSONL session log.
//
// Each advance reads only the bytes after `offset`, in 256 KiB chunks, and hands every complete
// line to the parser it owns; a line inside a chunk is parsed in place, only a line spanning two
// chunks is assembled. An unterminated last line is left for the next advance. A line that grows
// beyond 16,000,000 bytes is skipped whole, even across advances. A file that became shorter than
// `offset` was rewritten: reading starts over with a fresh parser. An unchanged file costs one
// open and one size check.
//
// A plain value. Advance throws the file system's Error when the file cannot be opened or read;
// the cursor may then have consumed part of the new bytes, so callers advance a copy and keep it
// only on success.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ingest/codex_index.h"
#include "ingest/log_parser.h"

namespace ravelind {

inline constexpr std::size_t kReadChunkBytes = 262'144;
inline constexpr std::size_t kMaxLineBytes = 16'000'000;

class HarnessLogCursor {
 public:
  // harness: claudeCode for Claude Code logs, codexCLI for Codex logs; fallbackID: the file name
  // without its extension; now: the parser's creation time.
  HarnessLogCursor(HarnessKind harness, std::string deviceID, std::string fallbackID, Date now);

  // knownSize: the size from the directory listing, when the caller has it (negative counts as 0).
  std::optional<ParsedHarnessSession> advance(const std::filesystem::path& file, Date reference,
                                              std::optional<std::int64_t> knownSize, const CodexTitles& titles);

  std::uint64_t offset() const { return offset_; }
  bool droppingOversizedLine() const { return droppingOversizedLine_; }
  const LogParser& parser() const { return parser_; }
  // Bytes read from the file by the latest advance.
  std::uint64_t lastBytesRead() const { return lastBytesRead_; }

 private:
  void consumeChunk(const char* data, std::size_t length);
  void handOver(std::string_view line);

  LogParser parser_;
  std::uint64_t offset_ = 0;
  bool droppingOversizedLine_ = false;
  HarnessKind harness_;
  std::string deviceID_;
  std::string fallbackID_;
  std::string pending_;
  std::uint64_t lastBytesRead_ = 0;
};

}  // namespace ravelind
