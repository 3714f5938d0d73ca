// Throughput of the LZFSE codec: encoding (input bytes per second) and decoding (output bytes per
// second) on the shared fixture inputs and on a generated ~10 MB mirror-like JSON. The "ratio"
// counter is input size / stream size.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compress/lzfse.h"
#include "compress/mirror_payload.h"
#include "lzfse_mirror_corpus.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The stream size is kept from the last iteration because the stream itself is gone when the
// counters are set. A 10 MB input with a 2 MB stream gives a ratio of 5.
void encode(benchmark::State& state, const Bytes& input) {
  std::size_t streamSize = 0;
  for (auto _ : state) {
    Bytes stream = ravelind::lzfseEncode(input);
    streamSize = stream.size();
    benchmark::DoNotOptimize(stream.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["stream"] = static_cast<double>(streamSize);
  state.counters["ratio"] = static_cast<double>(input.size()) / static_cast<double>(streamSize);
}

// The stream is made once before the loop, so encoding is not timed. The codec is lossless, so the
// input size equals the decoded size and serves as the output byte count.
void decode(benchmark::State& state, const Bytes& input) {
  const Bytes stream = ravelind::lzfseEncode(input);
  for (auto _ : state) {
    Bytes output = ravelind::lzfseDecode(stream);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// Throughput is measured in JSON bytes going in, not in payload bytes coming out.
void mirrorPayload(benchmark::State& state, const std::string& json) {
  std::size_t payloadSize = 0;
  for (auto _ : state) {
    const std::string payload = ravelind::encodeMirrorPayload(json);
    payloadSize = payload.size();
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
  state.counters["payload"] = static_cast<double>(payloadSize);
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  // Inputs live as long as the benchmarks that capture them.
  static std::vector<std::pair<std::string, Bytes>> inputs;
  // Static as well, because the last benchmark holds only a reference to it.
  static std::string mirrorJson = ravelind::bench::makeMirrorLikeJson(10'000'000);
  inputs.emplace_back("mirror-json-10MB", Bytes(mirrorJson.begin(), mirrorJson.end()));

  const auto fixtures = std::filesystem::path(RAVELIND_SOURCE_DIR) / ".." / "shared" / "fixtures" / "lzfse";
  for (const char* name : {"json-3000.bin", "json-4096.bin", "snapshot-70000.bin", "mixed-1000000.bin",
                           "multiblock-2000000.bin", "random-300000.bin", "zeros-1000000.bin"}) {
    // Fixtures that are absent are left out, so the benchmark still runs on the generated input
    // alone.
    if (std::filesystem::exists(fixtures / name)) inputs.emplace_back(name, readFile(fixtures / name));
  }

  // Register only after the list is complete: std::cref keeps the address of each Bytes object,
  // and a later emplace_back could move the elements and leave those references dangling.
  for (const auto& [name, bytes] : inputs) {
    benchmark::RegisterBenchmark(("encode/" + name).c_str(), encode, std::cref(bytes))->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("decode/" + name).c_str(), decode, std::cref(bytes))->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("encodeMirrorPayload/mirror-json-10MB", mirrorPayload, std::cref(mirrorJson))
      ->Unit(benchmark::kMillisecond);

  // Runs before the benchmarks so that flags such as a name filter take effect.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
