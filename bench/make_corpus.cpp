// make_corpus: writes a generated home folder for the collection benchmark (see home_corpus.h).
//
//   make_corpus --home DIR --bytes SIZE --files N [--seed S] [--codex-share F] [--claude-only]
//
// SIZE takes a suffix K, M, G (powers of 1000) or KiB, MiB, GiB. --claude-only writes Claude Code
// logs alone (for the side-by-side with other tools).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "home_corpus.h"

using namespace ravelind::bench;

namespace {

std::uint64_t parseSize(const std::string& text) {
  std::size_t end = 0;
  double value = std::stod(text, &end);
  std::string unit = text.substr(end);
  double scale = 1;
  if (unit == "K")
    scale = 1e3;
  else if (unit == "M")
    scale = 1e6;
  else if (unit == "G")
    scale = 1e9;
  else if (unit == "KiB")
    scale = 1024.0;
  else if (unit == "MiB")
    scale = 1024.0 * 1024;
  else if (unit == "GiB")
    scale = 1024.0 * 1024 * 1024;
  else if (!unit.empty())
    throw std::invalid_argument("unknown size unit " + unit);
  return static_cast<std::uint64_t>(value * scale);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: make_corpus --home DIR --bytes SIZE --files N [--seed S] [--codex-share F] [--claude-only]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  CorpusSpec spec;
  spec.nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--home")
      spec.home = value();
    else if (arg == "--bytes")
      spec.logBytes = parseSize(value());
    else if (arg == "--files")
      spec.logFiles = std::stoul(value());
    else if (arg == "--seed")
      spec.seed = std::stoull(value());
    else if (arg == "--codex-share")
      spec.codexShare = std::stod(value());
    else if (arg == "--claude-only") {
      spec.codexShare = 0;
      spec.otherHarnesses = false;
    } else
      usage();
  }
  if (spec.home.empty() || spec.logBytes == 0 || spec.logFiles == 0) usage();
  auto start = std::chrono::steady_clock::now();
  CorpusSummary s = writeHomeCorpus(spec);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "%s: Claude Code %zu logs (%zu sub-agent) %.1f MB, Codex %zu logs %.1f MB, OpenCode %zu sessions, "
      "DeepSeek Harness %zu sessions; written in %.1f s\n",
      spec.home.c_str(), s.claudeFiles, s.subAgentFiles, static_cast<double>(s.claudeBytes) / 1e6, s.codexFiles,
      static_cast<double>(s.codexBytes) / 1e6, s.openCodeSessions, s.deepSeekSessions, seconds);
}
