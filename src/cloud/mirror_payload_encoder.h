// Encoding mirror after mirror into the payload the publisher seals, without holding a mirror's
// JSON whole and without compressing again what did not change.
//
// The JSON is cut, while it is written, into parts of about 0.5–4 MiB at seams between the
// members of its outer lists and maps; where a seam falls depends on the bytes just before it, so
// a change in one place moves no cut far from it. Each part is compressed on its own as LZFSE and
// the streams are joined into one (one part's blocks after the other's, one end marker): a valid
// LZFSE stream that decodes to the JSON, whose matches never reach back into an earlier part
// (LZFSE's own window is a quarter of a part, so little is lost). The encoder remembers, from the
// last mirror to the next, the compressed form of each part under the SHA-256 digest of its bytes;
// a part that comes out byte for byte as before takes its remembered form, so the payload is the
// same bytes as when everything is compressed anew.
//
// The rule of mirror_payload.h holds for the whole: JSON of at most kMirrorCompressionThreshold
// bytes, or whose compressed form does not beat it by more than the marker, goes out plain; a
// compression failure falls back to plain JSON without a report. Encoding errors (a number that is
// not finite) and std::bad_alloc are thrown. One thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "compress/mirror_payload.h"
#include "model/device_mirror.h"

namespace ravelind {

// One mirror's payload: its bytes are the pieces in order. Pieces are shared with the encoder's
// memory and with later payloads, never changed.
struct MirrorPayload {
  std::vector<std::shared_ptr<const std::string>> pieces;
  std::size_t size = 0;
  bool compressed = false;
};

class MirrorPayloadEncoder {
 public:
  // What the last `encode` did, for the benchmark.
  struct Statistics {
    std::size_t jsonBytes = 0;
    std::size_t parts = 0;        // compressed parts of the JSON (0 when it went out plain)
    std::size_t reusedParts = 0;  // of which were remembered
    double compressSeconds = 0;   // compressing the parts that were not remembered
    double digestSeconds = 0;
    double totalSeconds = 0;  // the whole encode, JSON writing included
  };

  // `compress` turns one part into a whole LZFSE stream (end marker included) and may throw to
  // report a failure; tests pass their own, the default (empty) is LZFSE.
  explicit MirrorPayloadEncoder(MirrorCompressor compress = {});

  [[nodiscard]] MirrorPayload encode(const DeviceMirror& mirror);
  [[nodiscard]] const Statistics& lastStatistics() const { return statistics_; }

  // Where parts are cut: never before kMinPartBytes, always at the first seam after kMaxPartBytes.
  static constexpr std::size_t kMinPartBytes = std::size_t{1} << 19;
  static constexpr std::size_t kMaxPartBytes = std::size_t{1} << 22;

 private:
  using Remembered = std::unordered_map<std::string, std::shared_ptr<const std::string>>;
  MirrorCompressor compress_;         // empty: LZFSE
  std::vector<std::uint8_t> stream_;  // one part's stream; the memory is reused for the next part
  Remembered remembered_;             // digest of a part's JSON → its LZFSE blocks (no end marker)
  Statistics statistics_;
};

}  // namespace ravelind
