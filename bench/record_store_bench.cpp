// Time of the embedded record store's save and fetch, as the mirror publisher and the pairing
// broker use them: a "FleetMirror" record whose 10 MiB payload is a file attachment, and a small
// "FleetPairing" record of strings, bytes and a date. Each save is the conditional one (with the
// change tag of the record as stored) and is confirmed on disk; each fetch reads the whole record.
// Targets on the development machine: under 100 ms for the 10 MiB save, under 5 ms for a small one.
// The store lives in a temporary folder that is removed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "cloud/embedded_record_store.h"

namespace {

using namespace ravelind;
namespace fs = std::filesystem;

constexpr std::string_view kZone = "Ravelind-v1";
constexpr std::size_t kPayloadBytes = 10 * 1024 * 1024;

struct Scratch {
  fs::path folder =
      fs::temp_directory_path() / ("ravelind-record-store-bench-" + std::to_string(std::random_device()()));
  Scratch() { fs::create_directories(folder); }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Scratch& scratch() {
  static Scratch instance;
  return instance;
}

// A payload like a sealed mirror: random bytes, which do not compress.
fs::path payloadFile() {
  fs::path file = scratch().folder / "payload.bin";
  if (!fs::exists(file)) {
    std::mt19937_64 random(7);
    std::string bytes(kPayloadBytes, '\0');
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t word = random();
      std::memcpy(bytes.data() + i, &word, 8);
    }
    std::ofstream(file, std::ios::binary) << bytes;
  }
  return file;
}

Record mirrorRecord() {
  Record record;
  record.type = "FleetMirror";
  record.name = "mirror-0f8e2a4c-1111-4222-8333-444455556666-9a1b2c3d-0000-4000-8000-000000000001";
  record.fields["deviceID"] = std::string("0f8e2a4c-1111-4222-8333-444455556666");
  record.fields["recipientID"] = std::string("9a1b2c3d-0000-4000-8000-000000000001");
  record.fields["generatedAt"] = Date(std::chrono::seconds(1'750'000'000));
  record.fields["payload"] = FileAttachment::fromFile(payloadFile());
  return record;
}

Record pairingRecord() {
  Record record;
  record.type = "FleetPairing";
  record.name = "pair-3f79bb7b435b05321651daefd374cdc681dc06faa65e374e38337b88ca046dea";
  record.fields["role"] = std::string("computer");
  record.fields["publicKey"] = RecordBytes(65, 0x04);
  record.fields["expiresAt"] = Date(std::chrono::seconds(1'750'000'600));
  record.fields["platform"] = std::string("linux");
  record.fields["recipientID"] = std::string();
  record.fields["device"] = RecordBytes(900, '{');
  record.fields["state"] = std::string("open");
  return record;
}

// Saves `record` over its stored version and keeps the new change tag.
void saveOver(EmbeddedRecordStore& store, Record& record) {
  auto results = store.saveRecord(kZone, record);
  if (results.empty() || results.front().error) throw std::runtime_error("save refused");
  record.changeTag = results.front().changeTag;
}

void run(benchmark::State& state, Record record, bool save) {
  EmbeddedRecordStore store(scratch().folder / (record.type + ".sqlite3"));
  store.saveZone(kZone);
  // Google Benchmark calls this more than once: the record may be stored already.
  try {
    record.changeTag = store.fetchRecord(kZone, record.name).changeTag;
  } catch (const Error&) {
    record.changeTag.reset();
  }
  saveOver(store, record);
  // The slowest single call matters as much as the mean: a save that checkpoints the log into
  // the file takes longer than the others.
  double worst = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (save) {
      saveOver(store, record);
    } else {
      benchmark::DoNotOptimize(store.fetchRecord(kZone, record.name));
    }
    worst =
        std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["worst_ms"] = worst;
}

void saveMirror(benchmark::State& state) { run(state, mirrorRecord(), true); }
void fetchMirror(benchmark::State& state) { run(state, mirrorRecord(), false); }
void savePairing(benchmark::State& state) { run(state, pairingRecord(), true); }
void fetchPairing(benchmark::State& state) { run(state, pairingRecord(), false); }

}  // namespace

BENCHMARK(saveMirror)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(fetchMirror)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(savePairing)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(fetchPairing)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

BENCHMARK_MAIN();
