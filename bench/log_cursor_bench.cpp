// Throughput of one cursor advance over a fresh 256 MB Claude Code log and a 256 MB Codex log,
// from the page cache (each file is read once before timing). Prints MB/s per harness.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ingest/harness_log_cursor.h"
#include "log_corpus.h"

using namespace ravelind;

namespace {

// Reads the file to its end and drops the data. The final short read sets the fail state but still
// has a count, hence the gcount test; the read after it returns 0 and ends the loop, as does a
// file that cannot be opened.
void warm(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  static char buffer[1 << 20];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
  }
}

// Each run builds a new cursor, so it parses from the start of the file instead of resuming, and
// building it stays outside the timed part. The fastest run counts, which needs runs to be at
// least 1. The printed counts come from the last run that returned a result.
double measure(HarnessKind harness, const std::filesystem::path& file, int runs) {
  double best = 1e9;
  std::size_t usage = 0, timeline = 0;
  for (int run = 0; run < runs; ++run) {
    auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    HarnessLogCursor cursor(harness, "DEV", file.stem().string(), now);
    auto start = std::chrono::steady_clock::now();
    auto parsed = cursor.advance(file, now, std::nullopt, {});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, seconds);
    if (parsed) {
      usage = parsed->usage.size();
      timeline = parsed->timeline.size();
    }
  }
  double megabytes = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
  std::printf("%-12s %8.1f MB  best of %d: %7.3f s  %8.1f MB/s  (usage %zu, timeline %zu)\n",
              std::string(rawValue(harness)).c_str(), megabytes, runs, best, megabytes / best, usage, timeline);
  return megabytes / best;
}

}  // namespace

int main(int argc, char** argv) {
  // The size is in units of 1,000,000 bytes, matching the division in measure.
  std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "ravelind-cursor-bench";
  std::filesystem::create_directories(dir);
  auto claude = dir / "5e1f0c2a-bench.jsonl";
  auto codex = dir / "rollout-2026-05-11T11-26-55-bench.jsonl";
  bench::writeClaudeLog(claude, megabytes * 1000 * 1000, 1);
  bench::writeCodexLog(codex, megabytes * 1000 * 1000, 2);
  // Both files are read before either is timed, so neither measurement includes the first load
  // from disk.
  warm(claude);
  warm(codex);
  measure(HarnessKind::claudeCode, claude, 3);
  measure(HarnessKind::codexCLI, codex, 3);
  std::filesystem::remove_all(dir);
}
