// A generated home folder with the data of every harness the collector reads, for benchmarks:
// Claude Code project folders with session logs and sub-agent logs, Codex rollout logs in dated
// folders with a thread index, an OpenCode database and DeepSeek Harness logs. Sizes, file counts
// and contents follow from the seed alone, so runs are repeatable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ravelind::bench {

struct CorpusSpec {
  std::filesystem::path home;  // created when missing; existing harness folders are replaced
  std::uint64_t logBytes = 0;  // JSONL log bytes in all (Claude Code and Codex), about
  std::size_t logFiles = 0;    // JSONL log files in all
  std::uint64_t seed = 1;
  double codexShare = 0.15;     // share of the files and bytes that are Codex logs; 0 for Claude Code only
  bool otherHarnesses = true;   // an OpenCode database and DeepSeek Harness logs as well
  std::int64_t nowSeconds = 0;  // every timestamp lies in the 25 days before this instant
};

struct CorpusSummary {
  std::size_t claudeFiles = 0, subAgentFiles = 0, codexFiles = 0;
  std::uint64_t claudeBytes = 0, codexBytes = 0;
  std::size_t openCodeSessions = 0, deepSeekSessions = 0;
};

// Writes the corpus. Throws std::runtime_error when a file cannot be written.
CorpusSummary writeHomeCorpus(const CorpusSpec& spec);

// One log file grown by `appendToLogs`, with what it takes to undo it.
struct AppendedLog {
  std::filesystem::path file;
  std::uintmax_t originalSize = 0;
  std::filesystem::file_time_type originalTime;
  std::size_t appendedBytes = 0;
};

// Appends one new turn, dated just before nowSeconds, to `fraction` of the JSONL logs under home
// (chosen from the seed). `restoreLogs` cuts them back to their size and time.
std::vector<AppendedLog> appendToLogs(const std::filesystem::path& home, double fraction, std::uint64_t seed,
                                      std::int64_t nowSeconds);
void restoreLogs(const std::vector<AppendedLog>& logs);

// Every JSONL log under the harness folders of home, in a fixed order.
std::vector<std::filesystem::path> listLogs(const std::filesystem::path& home);

}  // namespace ravelind::bench
