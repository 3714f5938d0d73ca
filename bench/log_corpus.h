// Generators of realistic Claude Code and Codex session logs for benchmarks. Output depends only
// on the seed, so runs are repeatable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

namespace ravelind::bench {

class LogWriter {
 public:
  explicit LogWriter(std::uint64_t seed) : random_(seed) {}

  // Appends one Claude Code turn: prompt, repeated assistant lines with usage, tool calls with
  // large results, progress and bookkeeping lines. Returns the bytes appended.
  std::size_t appendClaudeTurn(std::string& out, const std::string& sessionID);
  // Appends a Codex session_meta line (with long instructions).
  std::size_t appendCodexMeta(std::string& out, const std::string& sessionID);
  // Appends one Codex turn: both message families, tool calls with outputs, token counts.
  std::size_t appendCodexTurn(std::string& out);

 private:
  std::string text(std::size_t length, bool escapes = true);
  std::string timestamp();
  std::string id(const char* prefix);

  std::mt19937_64 random_;
  std::int64_t clock_ = 1'770'000'000'000;  // milliseconds
  std::int64_t counter_ = 0;
  std::int64_t totalIn_ = 0, totalOut_ = 0;
};

// Writes `bytes` (about) of whole turns into `file`. Returns the bytes written.
std::size_t writeClaudeLog(const std::filesystem::path& file, std::size_t bytes, std::uint64_t seed);
std::size_t writeCodexLog(const std::filesystem::path& file, std::size_t bytes, std::uint64_t seed);

}  // namespace ravelind::bench
