// LZFSE: the compressed stream format the phone decodes with its platform decoder.
//
// `lzfseEncode` writes streams byte-identical to the public reference encoder: inputs under 8
// bytes as one raw block, 8..4095 bytes as one LZVN block (raw when LZVN gains nothing), larger
// inputs as LZFSE v2 blocks, then the end-of-stream marker. `lzfseDecode` reads every block type
// (raw, LZVN, LZFSE v1 and v2) and stops at the first end marker, ignoring anything after it.
//
// Both functions are pure and safe to call from any thread; the encoder keeps its working memory
// per thread between calls.
// The decoder never reads or writes outside its buffers whatever the input; it fails with an
// `Error` of domain `kLzfseErrorDomain` (codes in `LzfseErrorCode`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace ravelind {

inline constexpr const char* kLzfseErrorDomain = "RavelindCollector.LZFSE";

enum class LzfseErrorCode : std::int64_t {
  invalid = 1,         // malformed stream: bad magic, bad table, bad distance, ...
  truncated = 2,       // the input ends before the stream does
  outputTooLarge = 3,  // decoding would produce more than the caller's limit
  doesNotFit = 4,      // encoding: neither the compressed nor the raw stream fits the caller's limit
  inputTooLarge = 5,   // encoding: input beyond what the encoder's 32-bit positions can address
};

// Decoded output beyond this is refused unless the caller passes a larger limit: a 64 KiB stream
// can legitimately expand to hundreds of megabytes, so an untrusted stream must be capped.
inline constexpr std::size_t kLzfseDefaultMaxOutput = std::size_t{1} << 30;

struct LzfseEncodeOptions {
  // The largest stream the caller accepts. When the LZFSE stream would be larger, the encoder
  // writes one raw block instead if that fits, and otherwise fails with `doesNotFit`. This is the
  // reference encoder's behaviour for a too-small output buffer.
  std::size_t maxOutputBytes = std::numeric_limits<std::size_t>::max();
  // Diagnostics: LZVN blocks only, whatever the input size, with no raw fallback; one block per
  // `lzvnChunkBytes` of input (0: one block for the whole input). Not for data that leaves here.
  bool lzvnOnly = false;
  std::size_t lzvnChunkBytes = 0;
};

// Throws `Error` (doesNotFit, inputTooLarge) or std::bad_alloc.
[[nodiscard]] std::vector<std::uint8_t> lzfseEncode(std::span<const std::uint8_t> input,
                                                    const LzfseEncodeOptions& options = {});
// The same stream into `out` (its content replaced, its memory reused): for many inputs in a row.
// The encoder's own working memory (about 0.7 MB) stays with the calling thread.
void lzfseEncodeInto(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out,
                     const LzfseEncodeOptions& options = {});

// Throws `Error` (invalid, truncated, outputTooLarge) or std::bad_alloc.
[[nodiscard]] std::vector<std::uint8_t> lzfseDecode(std::span<const std::uint8_t> stream,
                                                    std::size_t maxOutputBytes = kLzfseDefaultMaxOutput);

}  // namespace ravelind
