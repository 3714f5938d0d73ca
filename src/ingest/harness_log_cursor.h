// HarnessLogCursor: incremental reading of one append-only JSONL session log.
//
// Each advance reads only the bytes after `offset`, in 256 KiB chunks, and hands every complete
// line to the parser it owns; a line inside a chunk is parsed in place, only a line spanning two
// chunks is assembled. An unterminated last line is left for the next advance. A line that grows
// beyond 16,000,000 bytes is skipped whole, even across advances. A file that became shorter than
// `offset` was rewritten: reading starts over with a fresh parser. An unchanged file costs one
// open and one size check.
//
// A plain value. Advance throws the file system's Error when the file cannot be opened or read.
// A cursor that has consumed bytes before reads up to kAtomicReadBytes of new bytes whole before
// parsing any, so a failure leaves it as it was; otherwise the cursor may have consumed part of
// the new bytes, and callers advance a copy and keep it only on success (`readIsAtomic` tells
// which case applies).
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
// New bytes up to this count are read whole before parsing (see above).
inline constexpr std::size_t kAtomicReadBytes = 4 * 1024 * 1024;

class HarnessLogCursor {
 public:
  // harness: claudeCode for Claude Code logs, codexCLI for Codex logs; fallbackID: the file name
  // without its extension; now: the parser's creation time.
  HarnessLogCursor(HarnessKind harness, std::string deviceID, std::string fallbackID, Date now);

  // knownSize: the size from the directory listing, when the caller has it (negative counts as 0).
  // The same as `read` followed by `finalize`.
  std::optional<ParsedHarnessSession> advance(const std::filesystem::path& file, Date reference,
                                              std::optional<std::int64_t> knownSize, const CodexTitles& titles);

  // Reads and parses what was appended since the last read.
  void read(const std::filesystem::path& file, std::optional<std::int64_t> knownSize);
  // Whether a `read` up to a file of `size` bytes leaves the cursor untouched when it fails.
  [[nodiscard]] bool readIsAtomic(std::uint64_t size) const;
  // The session as parsed so far, titled from the Codex thread index.
  // loginAccount: as LogParser::finalize takes it.
  [[nodiscard]] std::optional<ParsedHarnessSession> finalize(
      Date reference, const CodexTitles& titles, WithTimeline timeline = WithTimeline::yes,
      const std::optional<std::string>& loginAccount = std::nullopt) const;
  // The title `finalize` gives the session.
  [[nodiscard]] std::optional<std::string> title(const CodexTitles& titles) const;

  // The newest `count` timeline entries, with bodies the parser released read again from `file`
  // (the log this cursor reads; a body whose line cannot be read stays absent). `known` may hold
  // entries built before, by id, whose bodies are taken instead of reading.
  [[nodiscard]] std::vector<TimelineEvent> newestTimelineEvents(std::size_t count, const std::filesystem::path& file,
                                                                const std::vector<TimelineEvent>& known = {}) const;

  // Drops the parser's timeline bodies (LogParser::releaseBodies); `newestTimelineEvents` with the
  // file reads the ones it needs again.
  void releaseBodies() { parser_.releaseBodies(); }

  // Changes whenever the parser may have changed (lines handed to it, or a fresh parser).
  std::uint64_t revision() const { return revision_; }
  // Unique to each fresh parser in this process (copies of a cursor share it): timeline entries of
  // two cursors with equal lineages and equal ids are the same entries.
  std::uint64_t lineage() const { return lineage_; }

  std::uint64_t offset() const { return offset_; }
  bool droppingOversizedLine() const { return droppingOversizedLine_; }
  const LogParser& parser() const { return parser_; }
  // Bytes read from the file by the latest advance.
  std::uint64_t lastBytesRead() const { return lastBytesRead_; }

 private:
  // data starts at file offset `at`.
  void consumeChunk(const char* data, std::size_t length, std::uint64_t at);
  void handOver(std::string_view line, std::uint64_t at);
  void restart();

  LogParser parser_;
  std::uint64_t offset_ = 0;
  bool droppingOversizedLine_ = false;
  HarnessKind harness_;
  std::string deviceID_;
  std::string fallbackID_;
  std::string pending_;
  std::uint64_t lastBytesRead_ = 0;
  std::uint64_t revision_ = 0;
  std::uint64_t lineage_;
};

}  // namespace ravelind
