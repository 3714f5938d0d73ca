// Decoding of one DeepSeek Harness session log (zstd-compressed JSONL) into timeline entries and
// per-step usage samples.
//
// The decompressed stream is cut into lines as it is produced, by the incremental cursor's rules:
// line feeds separate lines, a line that grows past 16,000,000 bytes is skipped whole, and a last
// line without a line feed is handled too. Every line counts towards the step number n, whatever it
// holds; usable lines add a usage sample ("<sid>:step:<n>") or a message ("<sid>:message:<n>").
//
// One decoder serves many logs in turn; its buffers (the decompression window, the JSON parser's
// storage, a line assembled across pieces) grow to the largest log seen and are freed with it.
// Not thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "ingest/zstd_stream_decoder.h"
#include "model/agent_session.h"

namespace ravelind {

struct DeepSeekDecodedLog {
  std::vector<TimelineEvent> timeline;  // at most 400 entries, the newest kept
  std::vector<UsageSample> usage;
};

class DeepSeekLogDecoder {
 public:
  DeepSeekLogDecoder();

  // Throws the file system's Error when the log cannot be read and a zstd Error when it is not
  // complete zstd data; nothing of a failed decoding is returned.
  [[nodiscard]] DeepSeekDecodedLog decode(const std::filesystem::path& log, std::string_view sessionID);

 private:
  class Lines;
  ZstdStreamDecoder zstd_;
  simdjson::dom::parser parser_;
  std::string pending_;  // a line that spans decompressed pieces
};

}  // namespace ravelind
