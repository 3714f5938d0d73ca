// sync_cycle_bench: what one sync cycle costs on a generated home folder (make_corpus), with the
// default preferences and 1 or 3 paired phones over an embedded record store in a temporary folder.
// Prints, per phone count: the first cycle and the median of the cycles with nothing new in the
// logs: CPU time of the process, wall time, where the time goes (ms), the payload per cycle, the
// JSON it was made from and how many compressed parts were remembered from the cycle before; then
// the peak resident memory.
//
//   sync_cycle_bench --home DIR [--cycles N]
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cloud/cloudkit_transport.h"
#include "cloud/crypto_random.h"
#include "cloud/embedded_record_store.h"
#include "cloud/mirror_publisher.h"
#include "collect/local_harness_collector.h"
#include "collect/mirror_preferences.h"
#include "platform/heap.h"

using namespace ravelind;
namespace fs = std::filesystem;

namespace {

// Counts CPU time across all threads of the process, so a cycle's CPU figure can exceed its wall
// time when work runs in parallel.
double processSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The steady clock's starting point is arbitrary, so only the difference between two readings
// means anything.
double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Linux reports `ru_maxrss` in KiB, so the division gives MiB. It is a high-water mark that never
// falls, which is why it is printed once for the whole run and not per phone count.
double peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Takes a copy, so sorting leaves the caller's order alone. With an even count it returns the
// upper of the two middle values: for 10 values, index 5, the sixth smallest. The list must not be
// empty; `main` keeps at least one cycle for that reason.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: sync_cycle_bench --home DIR [--cycles N]\n");
  std::exit(2);
}

PairedMirrorKey phoneKey(const std::string& deviceID, int n) {
  std::vector<std::uint8_t> key(32);
  fillRandom(key);
  return {deviceID, "BENCH-PHONE-" + std::to_string(n), SecureBytes(key), currentTime()};
}

// Wall time per stage of one cycle, in seconds; `printRow` turns it into milliseconds.
struct Steps {
  double collect = 0, preferences = 0, json = 0, digest = 0, compress = 0, sealAndSave = 0;
};

// The payload, JSON and parts columns come from the publisher's latest publish, so in the
// "unchanged" row they describe the last cycle, while the times beside them are medians.
void printRow(int phones, const char* cycle, double cpu, double wall, const Steps& s,
              const MirrorPublisher& publisher) {
  const auto& e = publisher.lastEncoding();
  std::printf(
      "| %6d | %-9s | %6.1f | %7.1f | %7.1f | %11.1f | %4.0f | %6.1f | %8.1f | %9.1f | %10.2f | %7.2f | %5zu of %-4zu "
      "|\n",
      phones, cycle, cpu * 1e3, wall * 1e3, s.collect * 1e3, s.preferences * 1e3, s.json * 1e3, s.digest * 1e3,
      s.compress * 1e3, s.sealAndSave * 1e3, static_cast<double>(publisher.lastPayloadBytes()) / 1e6,
      static_cast<double>(e.jsonBytes) / 1e6, e.reusedParts, e.parts);
}

}  // namespace

int main(int argc, char** argv) {
  heap::mapLargeBlocksApart();  // as ravelind-sync does at start
  fs::path home;
  int cycles = 10;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances `i` past the option's value, so the loop does not read that value as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--home")
      home = value();
    else if (arg == "--cycles")
      cycles = std::max(1, std::stoi(value()));
    else
      usage();
  }
  if (home.empty()) usage();
  home = fs::absolute(home);
  // An inherited value of either variable could point away from the folder given by --home.
  unsetenv("CLAUDE_CONFIG_DIR");
  unsetenv("CODEX_HOME");
  fs::path scratch = fs::temp_directory_path() / ("ravelind-sync-bench-" + std::to_string(::getpid()));
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  // By the XDG convention user data goes under this folder, so it is moved into the scratch folder
  // before the first collector exists.
  setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  fs::path storeFile = scratch / "records.sqlite3";

  std::printf(
      "| phones | cycle     | CPU ms | wall ms | collect | preferences | JSON | digest | compress | seal+save | "
      "payload MB | JSON MB | parts reused |\n");
  std::printf(
      "|--------|-----------|--------|---------|---------|-------------|------|--------|----------|-----------|--------"
      "----|---------|--------------|\n");
  // Collector, transport and publisher are new for each phone count, but the store file and the
  // data folder carry over. The "first" row for 3 phones therefore starts with fresh objects over
  // files left by the 1-phone pass.
  for (int phones : {1, 3}) {
    LocalHarnessCollector collector([] { return std::string("BENCH-DEVICE"); }, home);
    CloudKitTransport transport([&] { return std::make_unique<EmbeddedRecordStore>(storeFile); }, [] { return true; });
    MirrorPublisher publisher;
    std::vector<PairedMirrorKey> keys;
    for (int n = 0; n < phones; ++n) keys.push_back(phoneKey("BENCH-DEVICE", n));
    FleetPreferences preferences;
    std::vector<double> cpu, wall;
    Steps first, steps;
    std::vector<Steps> unchanged;
    // Runs one cycle more than asked: with 10, cycle 0 becomes the "first" row and cycles 1 to 10
    // feed the medians.
    for (int cycle = 0; cycle <= cycles; ++cycle) {
      double cpuStart = processSeconds(), wallStart = wallSeconds();
      Steps s;
      Date now = currentTime();
      DeviceMirror mirror = collector.collect(now, preferences.privacy.historyRetentionDays, 90);
      s.collect = wallSeconds() - wallStart;
      double t = wallSeconds();
      DeviceMirror published = applyPreferences(std::move(mirror), preferences, now);
      s.preferences = wallSeconds() - t;
      t = wallSeconds();
      publisher.publish(published, keys, transport);
      const auto& e = publisher.lastEncoding();
      s.compress = e.compressSeconds;
      s.digest = e.digestSeconds;
      // JSON time is what remains of the encoding total, and sealing and saving is what remains of
      // the publish call. If publish takes 50 ms, of which encoding is 30, compression 18 and
      // digests 4, then JSON gets 8 ms and seal+save 20 ms.
      s.json = e.totalSeconds - e.compressSeconds - e.digestSeconds;
      s.sealAndSave = wallSeconds() - t - e.totalSeconds;
      // Read before `printRow`, so terminal output does not count towards the cycle.
      double cpuTook = processSeconds() - cpuStart, wallTook = wallSeconds() - wallStart;
      if (cycle == 0) {
        printRow(phones, "first", cpuTook, wallTook, s, publisher);
        continue;
      }
      cpu.push_back(cpuTook);
      wall.push_back(wallTook);
      unchanged.push_back(s);
    }
    // Takes the median of one stage, chosen by member pointer, in milliseconds. Each stage is
    // ranked separately, so the medians in a row need not add up to the median wall time.
    auto stepMedian = [&](double Steps::*field) {
      std::vector<double> v;
      for (const Steps& s : unchanged) v.push_back(s.*field);
      return median(v) * 1e3;
    };
    // Back to seconds, because `printRow` multiplies by 1000 itself: 0.012 s becomes 12 here, then
    // 0.012 again, and prints as 12.0.
    Steps m{stepMedian(&Steps::collect) / 1e3,  stepMedian(&Steps::preferences) / 1e3,
            stepMedian(&Steps::json) / 1e3,     stepMedian(&Steps::digest) / 1e3,
            stepMedian(&Steps::compress) / 1e3, stepMedian(&Steps::sealAndSave) / 1e3};
    printRow(phones, "unchanged", median(cpu), median(wall), m, publisher);
  }
  std::printf("\npeak resident memory: %.0f MiB\n", peakMegabytes());
  // The stores' owners went out of scope with the loop body, so the folder is removed after them.
  fs::remove_all(scratch);
  return 0;
}
