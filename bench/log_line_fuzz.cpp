// libFuzzer target: any bytes as one Claude Code line and one Codex line; finalising must not
// crash either.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingest/log_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  static const ravelind::Date now{};
  for (auto harness : {ravelind::HarnessKind::claudeCode, ravelind::HarnessKind::codexCLI}) {
    ravelind::LogParser parser("DEV", now, harness, "rollout-x");
    parser.handleLine(line);
    parser.handleLine(line);
    (void)parser.finalize(now, std::nullopt);
  }
  return 0;
}
