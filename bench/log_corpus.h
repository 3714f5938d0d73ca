// Generators of realistic Claude Code and Codex session logs for benchmarks. Output depends only
// on the seed, so runs are repeatable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

namespace ravelind::bench {

// Variations of a Claude Code turn; the defaults give the plain turn of `appendClaudeTurn`.
struct ClaudeTurnOptions {
  std::string agentID;            // non-empty: a sub-agent's log line ("isSidechain":true, "agentId")
  bool streamedOutput = false;    // the first line of each message carries a partial output count
  std::size_t snapshotBytes = 0;  // the closing file-history snapshot carries about this many bytes
  bool brief = false;             // one tool step with small bodies, for small logs
};

class LogWriter {
 public:
  explicit LogWriter(std::uint64_t seed) : random_(seed) {}

  // Appends one Claude Code turn: prompt, repeated assistant lines with usage, tool calls with
  // large results, progress and bookkeeping lines. Returns the bytes appended.
  std::size_t appendClaudeTurn(std::string& out, const std::string& sessionID);
  std::size_t appendClaudeTurn(std::string& out, const std::string& sessionID, const ClaudeTurnOptions& options);
  // Appends a Codex session_meta line (with long instructions).
  std::size_t appendCodexMeta(std::string& out, const std::string& sessionID);
  // Appends one Codex turn: both message families, tool calls with outputs, token counts.
  std::size_t appendCodexTurn(std::string& out);
  std::size_t appendCodexTurn(std::string& out, bool brief);  // brief: one tool step with small bodies

  // The clock of the timestamps, in milliseconds since 1970; every line moves it on by 0.2 to 5.2 s.
  void setClock(std::int64_t milliseconds) { clock_ = milliseconds; }
  std::int64_t clock() const { return clock_; }

  // Words of about `length` characters, with JSON escapes when `escapes`.
  std::string text(std::size_t length, bool escapes = true);
  std::string id(const char* prefix);
  std::uint64_t next() { return random_(); }

 private:
  std::string timestamp();

  std::mt19937_64 random_;
  std::int64_t clock_ = 1'770'000'000'000;  // milliseconds
  std::int64_t counter_ = 0;
  std::int64_t totalIn_ = 0, totalOut_ = 0;
};

// Writes `bytes` (about) of whole turns into `file`. Returns the bytes written.
std::size_t writeClaudeLog(const std::filesystem::path& file, std::size_t bytes, std::uint64_t seed);
std::size_t writeCodexLog(const std::filesystem::path& file, std::size_t bytes, std::uint64_t seed);

}  // namespace ravelind::bench
