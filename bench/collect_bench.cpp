// collect_bench: the collector's cost on a generated home folder (make_corpus), as the sync loop
// sees it. Prints one table:
//   - the first `collect` of a new collector, with the page cache warm (best, median, worst of the
//     runs), with and without an existing usage history;
//   - a `collect` with nothing changed (the steady-state cycle), repeated;
//   - a `collect` after one new turn was appended to 1% of the logs, twice (undone after each run);
//   - one usage history merge of the collection's samples on its own;
//   - the peak resident memory of the process.
//
//   collect_bench --home DIR [--runs N] [--cycles N] [--append F] [--unchanged-only]
//
// The usage history goes to a temporary data folder, never to the real one.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "collect/local_harness_collector.h"
#include "collect/usage_history.h"
#include "home_corpus.h"
#include "platform/directory_walk.h"
#include "platform/heap.h"
#include "platform/paths.h"

using namespace ravelind;
namespace fs = std::filesystem;

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Reads every file under home once, so the timed collections read from the page cache.
std::uint64_t warmPageCache(const fs::path& home) {
  std::uint64_t total = 0;
  static char buffer[1 << 20];
  std::error_code error;
  for (fs::recursive_directory_iterator it(home, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) total += static_cast<std::uint64_t>(in.gcount());
  }
  return total;
}

struct Series {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double best() const { return *std::min_element(values.begin(), values.end()); }
  double worst() const { return *std::max_element(values.begin(), values.end()); }
  double median() const {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
};

void row(const char* name, const Series& s, double megabytes = 0) {
  std::printf("| %-44s | %9.1f | %9.1f | %9.1f | %4zu |", name, s.best() * 1e3, s.median() * 1e3, s.worst() * 1e3,
              s.values.size());
  if (megabytes > 0) {
    std::printf(" %9.1f | %8.0f |\n", megabytes, megabytes / s.best());
  } else {
    std::printf("           |          |\n");
  }
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: collect_bench --home DIR [--runs N] [--cycles N] [--append FRACTION] [--unchanged-only]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  heap::mapLargeBlocksApart();  // as ravelind-sync does at start
  fs::path home;
  int runs = 3, cycles = 10;
  double fraction = 0.01;
  bool unchangedOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--home")
      home = value();
    else if (arg == "--runs")
      runs = std::max(1, std::stoi(value()));
    else if (arg == "--cycles")
      cycles = std::max(1, std::stoi(value()));
    else if (arg == "--append")
      fraction = std::stod(value());
    else if (arg == "--unchanged-only")
      unchangedOnly = true;  // for a profiler: one first collection, then cycles
    else
      usage();
  }
  if (home.empty()) usage();
  home = fs::absolute(home);
  unsetenv("CLAUDE_CONFIG_DIR");
  unsetenv("CODEX_HOME");
  fs::path data = fs::temp_directory_path() / ("ravelind-collect-bench-" + std::to_string(::getpid()));
  fs::remove_all(data);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  auto identity = [] { return std::string("BENCH-DEVICE"); };

  std::vector<fs::path> logs = bench::listLogs(home);
  std::uint64_t logBytes = 0;
  for (const fs::path& log : logs) logBytes += fs::file_size(log);
  warmPageCache(home);
  double logMegabytes = static_cast<double>(logBytes) / 1e6;

  Series firstNoHistory, first, unchanged, appended, appendedAgain, merge;
  CollectionTimings firstSteps, unchangedSteps, appendSteps, appendAgainSteps;
  int historyRemerged = 0;
  double firstPeak = 0, historyPeak = 0, unchangedPeak = 0, collectionsPeak = 0;
  std::size_t sessions = 0, samples = 0, appendedFiles = 0;
  std::uint64_t appendedBytes = 0, appendRead = 0;
  for (int run = 0; run < runs; ++run) {
    fs::remove_all(data);  // the first run also measures a collection that writes a new history
    for (int withHistory = 0; withHistory < 2; ++withHistory) {
      LocalHarnessCollector collector(identity, home);
      auto start = std::chrono::steady_clock::now();
      DeviceMirror mirror = collector.collect(currentTime(), 30, 90);
      double took = seconds(std::chrono::steady_clock::now() - start);
      if (withHistory && (first.values.empty() || took < first.best())) firstSteps = collector.lastTimings();
      (withHistory ? first : firstNoHistory).add(took);
      if (run == 0) (withHistory ? historyPeak : firstPeak) = peakMegabytes();
      sessions = mirror.sessions.size();
      samples = mirror.usage ? mirror.usage->size() : 0;
      if (!withHistory) continue;

      for (int cycle = 0; cycle < cycles; ++cycle) {
        start = std::chrono::steady_clock::now();
        mirror = DeviceMirror{};  // as a sync loop, which lets each cycle's mirror go
        mirror = collector.collect(currentTime(), 30, 90);
        double thisCycle = seconds(std::chrono::steady_clock::now() - start);
        if (unchanged.values.empty() || thisCycle < unchanged.best()) unchangedSteps = collector.lastTimings();
        if (collector.lastHistoryPath() != UsageHistoryCache::Path::unchanged) ++historyRemerged;
        unchanged.add(thisCycle);
      }

      if (run == 0) unchangedPeak = peakMegabytes();
      if (unchangedOnly) return 0;
      // Two rounds: the first after the start also learns the layout of the history file; the
      // second is the steady state of a running loop.
      std::vector<std::vector<bench::AppendedLog>> rounds;
      for (int round = 0; round < 2; ++round) {
        std::int64_t nowSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        rounds.push_back(
            bench::appendToLogs(home, fraction, 1000 + 10 * static_cast<std::uint64_t>(run) + round, nowSeconds));
        appendedFiles = rounds.back().size();
        appendedBytes = 0;
        for (const auto& log : rounds.back()) appendedBytes += log.appendedBytes;
        mirror = DeviceMirror{};
        start = std::chrono::steady_clock::now();
        mirror = collector.collect(currentTime(), 30, 90);
        took = seconds(std::chrono::steady_clock::now() - start);
        Series& series = round == 0 ? appended : appendedAgain;
        if (series.values.empty() || took < series.best())
          (round == 0 ? appendSteps : appendAgainSteps) = collector.lastTimings();
        series.add(took);
        appendRead = collector.lastBytesRead();
      }
      for (auto round = rounds.rbegin(); round != rounds.rend(); ++round) bench::restoreLogs(*round);

      if (run == 0) collectionsPeak = peakMegabytes();
      UsageHistory history = UsageHistory::inDataDirectory(paths::dataDirectory());
      std::vector<UsageSample> batch = mirror.usage ? mirror.usage->items() : std::vector<UsageSample>{};
      Date now = currentTime();
      start = std::chrono::steady_clock::now();
      std::vector<UsageSample> merged = history.merge(std::move(batch), now);
      merge.add(seconds(std::chrono::steady_clock::now() - start));
    }
  }
  fs::remove_all(data);

  std::printf("corpus %s: %zu log files, %.1f MB of logs; %zu sessions, %zu usage samples\n\n", home.c_str(),
              logs.size(), logMegabytes, sessions, samples);
  std::printf("| %-44s | %9s | %9s | %9s | %4s | %9s | %8s |\n", "phase", "best ms", "median ms", "worst ms", "runs",
              "MB read", "MB/s");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str(), std::string(11, '-').c_str(), std::string(6, '-').c_str(),
              std::string(11, '-').c_str(), std::string(10, '-').c_str());
  row("first collect, new usage history", firstNoHistory, logMegabytes);
  row("first collect, usage history present", first, logMegabytes);
  row("unchanged collect", unchanged);
  char name[96];
  std::snprintf(name, sizeof name, "collect after appends to %zu files (%.2f MB)", appendedFiles,
                static_cast<double>(appendedBytes) / 1e6);
  row(name, appended, static_cast<double>(appendRead) / 1e6);
  row("  the same again, a while later", appendedAgain, static_cast<double>(appendRead) / 1e6);
  std::snprintf(name, sizeof name, "usage history merge alone (%zu samples)", samples);
  row(name, merge);
  std::printf(
      "\nsteps of the fastest run, ms (the history file is written during the assembly; \"file wait\" is what"
      " was left of it after):\n| phase | device | logs | databases | DeepSeek | fold+quota | session list |"
      " history | assembly | file wait |\n");
  auto steps = [](const char* phase, const CollectionTimings& t) {
    std::printf("%-16s | %8.1f | %8.1f | %8.1f | %8.1f | %8.1f | %8.1f | %8.1f | %8.1f | %8.1f |\n", phase,
                t.device * 1e3, t.logs * 1e3, t.databases * 1e3, t.deepSeek * 1e3, t.fold * 1e3, t.sessions * 1e3,
                t.history * 1e3, t.assembly * 1e3, t.historyWrite * 1e3);
  };
  steps("first collect", firstSteps);
  steps("unchanged", unchangedSteps);
  steps("after appends", appendSteps);
  steps("appends again", appendAgainSteps);
  std::printf("unchanged cycles that merged the usage history again: %d of %zu\n", historyRemerged,
              unchanged.values.size());
  // The listing alone, as a floor for the unchanged cycle: every file is looked at once.
  Series listing;
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::size_t files = 0;
    for (const char* root : {".codex/sessions", ".codex/archived_sessions", ".claude/projects"}) {
      walkFiles(home / root, ".jsonl", [&](const WalkEntry&) { ++files; });
    }
    listing.add(seconds(std::chrono::steady_clock::now() - start));
  }
  std::printf("listing the log folders alone: best %.1f ms, median %.1f ms\n", listing.best() * 1e3,
              listing.median() * 1e3);
  // The peak is a high-water mark, so each figure is the largest so far.
  std::printf(
      "\npeak resident memory, the largest so far: %.0f MiB after the first collection with a new history, "
      "%.0f MiB after the one with a history present, %.0f MiB after the unchanged cycles, %.0f MiB after the "
      "collections after appends, %.0f MiB at the end (the merge alone works on a copy of the history)\n",
      firstPeak, historyPeak, unchangedPeak, collectionsPeak, peakMegabytes());
}
