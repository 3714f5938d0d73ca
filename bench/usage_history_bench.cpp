// Time of one usage-history merge over a history of 200,000 samples (about a year of heavy use),
// the work every collection does, and of encoding the whole history. Three cases:
//   Idle: the collector hands over the samples it already gave last time; the merge reads,
//         decodes, merges and encodes, finds the bytes unchanged and writes nothing.
//   Changed: one session has grown by a sample; the file is rewritten atomically.
//   EncodeAll: every sample encoded as the history file's records, without the file.
// The history lives in a temporary folder that is removed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "collect/usage_history.h"
#include "json/codec.h"

namespace {

using namespace ravelind;
namespace fs = std::filesystem;

constexpr std::size_t kSamples = 200'000;
constexpr std::size_t kSamplesPerSession = 100;
// The collector still sees the logs of its most recent sessions; older ones exist only in the file.
constexpr std::size_t kLiveSessions = 40;

const Date kNow = Date(std::chrono::seconds(1'750'000'000));
const std::string kDevice = "0f8e2a4c-1111-4222-8333-444455556666";

std::string hexId(std::mt19937_64& random, std::size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += kHex[random() % 16];
  return text;
}

// Sessions spread over the last 360 days; ids shaped like those of the Claude Code parser.
std::vector<UsageSample> makeHistory() {
  std::mt19937_64 random(42);
  std::vector<UsageSample> samples;
  samples.reserve(kSamples);
  const std::size_t sessions = kSamples / kSamplesPerSession;
  for (std::size_t s = 0; s < sessions; ++s) {
    std::string session = kDevice + ":claude:" + hexId(random, 8) + "-" + hexId(random, 4) + "-4" + hexId(random, 3) +
                          "-a" + hexId(random, 3) + "-" + hexId(random, 12);
    // The newest sessions come last, so the live ones are the tail.
    Date start = kNow - std::chrono::hours(24 * 360) +
                 std::chrono::seconds(static_cast<long>(s) * 360 * 86400 / static_cast<long>(sessions));
    for (std::size_t i = 0; i < kSamplesPerSession; ++i) {
      UsageSample sample;
      sample.id = session + ":msg_" + hexId(random, 24);
      sample.sessionID = session;
      sample.timestamp = start + std::chrono::seconds(i * 30);
      sample.tokensIn = static_cast<std::int64_t>(random() % 20'000);
      sample.tokensOut = static_cast<std::int64_t>(random() % 4'000);
      sample.model = i % 3 == 0 ? "claude-opus-4-1-20250805" : "claude-sonnet-4-5-20250929";
      sample.cacheRead = static_cast<std::int64_t>(random() % 200'000);
      sample.cacheWrite = static_cast<std::int64_t>(random() % 10'000);
      sample.deviceID = kDevice;
      sample.harness = HarnessKind::claudeCode;
      sample.provider = Provider::anthropic;
      samples.push_back(std::move(sample));
    }
  }
  return samples;
}

struct Fixture {
  fs::path folder;
  std::vector<UsageSample> live;  // what the collector hands over each time
  std::uintmax_t fileBytes = 0;

  Fixture() {
    folder = fs::temp_directory_path() / ("ravelind-history-bench-" + std::to_string(std::random_device{}()));
    std::vector<UsageSample> all = makeHistory();
    live.assign(all.end() - kLiveSessions * kSamplesPerSession, all.end());
    (void)UsageHistory::inDataDirectory(folder).merge(std::move(all), kNow);
    fileBytes = fs::file_size(UsageHistory::inDataDirectory(folder).file());
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void mergeIdle(benchmark::State& state) {
  Fixture& f = fixture();
  UsageHistory history = UsageHistory::inDataDirectory(f.folder);
  std::size_t kept = 0;
  for (auto _ : state) {
    std::vector<UsageSample> batch = f.live;  // the collector builds a fresh list each time
    kept = history.merge(std::move(batch), kNow).size();
  }
  state.counters["samples"] = static_cast<double>(kept);
  state.counters["fileMB"] = static_cast<double>(f.fileBytes) / 1e6;
}

void mergeChanged(benchmark::State& state) {
  Fixture& f = fixture();
  UsageHistory history = UsageHistory::inDataDirectory(f.folder);
  std::vector<UsageSample> live = f.live;
  std::size_t kept = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The newest sample's answer grew since the last collection.
    live.back().tokensOut = 5'000 + ++round;
    std::vector<UsageSample> batch = live;
    state.ResumeTiming();
    kept = history.merge(std::move(batch), kNow).size();
  }
  state.counters["samples"] = static_cast<double>(kept);
}

void encodeAll(benchmark::State& state) {
  const std::vector<UsageSample> samples = makeHistory();
  std::string out;
  for (auto _ : state) {
    out.clear();
    JsonWriter writer(out);
    writer.value(samples);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["MB"] = static_cast<double>(out.size()) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

BENCHMARK(mergeIdle)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(mergeChanged)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(encodeAll)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
