#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "compress/lzfse.h"
#include "compress/lzfse_block_encoder.h"
#include "compress/lzfse_format.h"
#include "compress/lzvn.h"
#include "platform/error.h"

namespace ravelind {

namespace {

using namespace lzfse;

// Block policy: raw below this size, LZVN below kLzfseMinInput, LZFSE blocks from there on.
constexpr std::size_t kLzvnMinInput = 8;
constexpr std::size_t kLzfseMinInput = 4096;

// Match finder parameters. Positions live in 32-bit slots, offset so that an empty slot (0)
// always fails the distance test.
constexpr int kHashBits = 14;
constexpr std::uint32_t kPositionBias = 1u << 20;
constexpr std::uint64_t kMaxInput = (std::uint64_t{1} << 32) - 2 * kPositionBias;
constexpr std::uint32_t kGoodMatch = 40;
constexpr std::size_t kLiteralBacklog = 8 * kMaxL;
constexpr std::uint32_t kMaxMatchLength = 100 * kMaxM;

// Collects the entries and literals of the block being built and writes each block when full.
class BlockBuilder {
 public:
  BlockBuilder() {
    entries_.reserve(kMaxMatchesPerBlock);
    pieces_.reserve(128);
  }

  // Starts on a new input; nothing of the last one is kept.
  void reset(const std::uint8_t* input, std::vector<std::uint8_t>& out) {
    in_ = input;
    out_ = &out;
    entries_.clear();
    literalCount_ = 0;
  }

  // Adds the literals in [literalStart, start) and the match of `length` bytes from `distance`
  // back, as one or more entries. The match goes whole into a fresh block when it does not fit
  // into this one. Returns true when a block was written.
  bool add(std::size_t literalStart, std::size_t start, std::size_t length, std::size_t distance) {
    pieces_.clear();
    auto literals = static_cast<std::uint32_t>(start - literalStart);
    auto match = static_cast<std::uint64_t>(length);
    const std::uint32_t totalLiterals = literals;
    while (literals > kMaxL) {
      pieces_.push_back(Entry{kMaxL, 0, 1});
      literals -= kMaxL;
    }
    while (match > kMaxM) {
      pieces_.push_back(Entry{literals, kMaxM, static_cast<std::uint32_t>(distance)});
      literals = 0;
      match -= kMaxM;
    }
    if (literals > 0 || match > 0) {
      pieces_.push_back(Entry{literals, static_cast<std::uint32_t>(match), static_cast<std::uint32_t>(distance)});
    }

    bool wrote = false;
    if (entries_.size() + pieces_.size() + 8 > kMaxMatchesPerBlock ||
        literalCount_ + totalLiterals + 16 > kMaxLiteralsPerBlock) {
      wrote = close();
    }
    entries_.insert(entries_.end(), pieces_.begin(), pieces_.end());
    std::memcpy(literals_.data() + literalCount_, in_ + literalStart, totalLiterals);
    literalCount_ += totalLiterals;
    return wrote;
  }

  bool close() {
    if (entries_.empty()) return false;
    encodeV2Block(entries_.data(), entries_.size(), literals_.data(), literalCount_, *out_);
    entries_.clear();
    literalCount_ = 0;
    return true;
  }

 private:
  const std::uint8_t* in_ = nullptr;
  std::vector<std::uint8_t>* out_ = nullptr;
  std::vector<Entry> entries_;
  std::vector<Entry> pieces_;
  std::array<std::uint8_t, kMaxLiteralsPerBlock + 4> literals_;
  std::size_t literalCount_ = 0;
};

// One hash line: the four most recent positions with this hash, newest first, and the 4 bytes
// found at each.
struct alignas(32) Line {
  std::array<std::uint32_t, 4> position;  // biased by kPositionBias; 0 = empty
  std::array<std::uint32_t, 4> value;
};

// Pushes (position, value) onto the front of `line`. Returns the slots that held `value`
// before, as a bit mask, and their positions in `previous`.
inline unsigned pushAndMatch(Line& line, std::uint32_t position, std::uint32_t value,
                             std::array<std::uint32_t, 4>& previous) {
#if defined(__SSE2__)
  auto* positions = reinterpret_cast<__m128i*>(line.position.data());
  auto* values = reinterpret_cast<__m128i*>(line.value.data());
  const __m128i oldPositions = _mm_load_si128(positions);
  const __m128i oldValues = _mm_load_si128(values);
  _mm_store_si128(positions,
                  _mm_or_si128(_mm_slli_si128(oldPositions, 4), _mm_cvtsi32_si128(static_cast<int>(position))));
  _mm_store_si128(values, _mm_or_si128(_mm_slli_si128(oldValues, 4), _mm_cvtsi32_si128(static_cast<int>(value))));
  const __m128i equal = _mm_cmpeq_epi32(oldValues, _mm_set1_epi32(static_cast<int>(value)));
  const auto hits = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(equal)));
  if (hits != 0) _mm_storeu_si128(reinterpret_cast<__m128i*>(previous.data()), oldPositions);
  return hits;
#else
  const Line old = line;
  line.position = {position, old.position[0], old.position[1], old.position[2]};
  line.value = {value, old.value[0], old.value[1], old.value[2]};
  previous = old.position;
  unsigned hits = 0;
  for (unsigned k = 0; k < 4; ++k) hits |= (old.value[k] == value ? 1u : 0u) << k;
  return hits;
#endif
}

struct PendingMatch {
  std::size_t start;
  std::size_t ref;
  std::size_t length;
};

// Appends LZFSE blocks for the whole input. Stops early, returning false, once the output
// passes `limit`.
bool encodeLzfseBlocks(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out, std::size_t limit) {
  // The working memory stays with the thread: a caller that compresses many inputs and keeps
  // their (smaller) results would otherwise leave a hole in the heap after each one.
  struct Scratch {
    BlockBuilder builder;
    std::array<Line, 1u << kHashBits> table;
  };
  thread_local std::unique_ptr<Scratch> scratch;
  if (!scratch) scratch = std::make_unique<Scratch>();
  BlockBuilder* const builder = &scratch->builder;
  builder->reset(in, out);
  auto* const table = &scratch->table;
  table->fill(Line{});  // all empty
  std::size_t literalStart = 0;
  bool hasPending = false;
  PendingMatch pending{};

  const auto emit = [&](const PendingMatch& m) {
    const bool wrote = builder->add(literalStart, m.start, m.length, m.start - m.ref);
    literalStart = m.start + m.length;
    return !(wrote && out.size() > limit);
  };
  const auto emitLiterals = [&](std::size_t count) {
    const bool wrote = builder->add(literalStart, literalStart + count, 0, 1);
    literalStart += count;
    return !(wrote && out.size() > limit);
  };

  Line* const lines = table->data();
  const auto lineOf = [lines](std::uint32_t v) { return lines + ((v * 2654435761u) >> (32 - kHashBits)); };
  for (std::size_t pos = 0; pos + 9 <= n; ++pos) {
    const std::uint32_t v = loadLE32(in + pos);
    Line& line = *lineOf(v);
    __builtin_prefetch(lineOf(loadLE32(in + pos + 1)), 1);  // the table does not fit in L1
    const auto biased = static_cast<std::uint32_t>(pos) + kPositionBias;
    std::array<std::uint32_t, 4> previous;
    unsigned hits = pushAndMatch(line, biased, v, previous);
    if (pos < literalStart) continue;

    std::size_t bestLength = 0;
    std::size_t bestRef = 0;
    const std::size_t limitLength = n - pos - 8;
    for (; hits != 0; hits &= hits - 1) {  // slot order: on equal length the newer slot wins
      const std::uint32_t slotPosition = previous[static_cast<unsigned>(std::countr_zero(hits))];
      if (biased - slotPosition > kMaxD) continue;
      const std::size_t ref = slotPosition - kPositionBias;
      std::size_t length = 4;
      while (length < limitLength) {
        const std::uint64_t diff = loadLE64(in + ref + length) ^ loadLE64(in + pos + length);
        if (diff != 0) {
          length += static_cast<std::size_t>(std::countr_zero(diff)) / 8;
          break;
        }
        length += 8;
      }
      if (length > bestLength) {
        bestLength = length;
        bestRef = ref;
      }
    }

    if (bestLength == 0) {
      if (pos - literalStart > kLiteralBacklog) {
        bool ok;
        if (hasPending) {
          ok = emit(pending);
          hasPending = false;
        } else {
          ok = emitLiterals(kMaxL);
        }
        if (!ok) return false;
      }
      continue;
    }

    PendingMatch m{pos, bestRef, std::min<std::size_t>(bestLength, kMaxMatchLength)};
    while (m.start > literalStart && m.ref > 0 && in[m.start - 1] == in[m.ref - 1]) {
      --m.start;
      --m.ref;
      ++m.length;
    }

    bool ok = true;
    if (m.length >= kGoodMatch) {
      ok = emit(m);
      hasPending = false;
    } else if (!hasPending) {
      pending = m;
      hasPending = true;
    } else if (pending.start + pending.length <= m.start) {
      ok = emit(pending);
      pending = m;
    } else {
      ok = emit(m.length > pending.length ? m : pending);
      hasPending = false;
    }
    if (!ok) return false;
  }

  if (hasPending && !emit(pending)) return false;
  if (literalStart < n && !emitLiterals(n - literalStart)) return false;
  builder->close();
  return out.size() <= limit;
}

void appendU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  storeLE32(out.data() + at, v);
}

void appendRawBlock(std::vector<std::uint8_t>& out, const std::uint8_t* in, std::size_t n) {
  appendU32(out, kMagicRaw);
  appendU32(out, static_cast<std::uint32_t>(n));
  out.insert(out.end(), in, in + n);
}

void appendLzvnBlock(std::vector<std::uint8_t>& out, std::size_t n, const std::vector<std::uint8_t>& payload) {
  appendU32(out, kMagicLzvn);
  appendU32(out, static_cast<std::uint32_t>(n));
  appendU32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<std::uint8_t> encodeLzvnOnly(const std::uint8_t* in, std::size_t n, std::size_t chunkBytes) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> payload;
  const std::size_t chunk = chunkBytes == 0 ? std::max<std::size_t>(n, 1) : chunkBytes;
  for (std::size_t at = 0; at < n; at += chunk) {
    const std::size_t size = std::min(chunk, n - at);
    payload.clear();
    encodeLzvnPayload(in + at, size, payload);
    appendLzvnBlock(out, size, payload);
  }
  appendU32(out, kMagicEndOfStream);
  return out;
}

[[noreturn]] void throwEncodeError(LzfseErrorCode code, const std::string& description) {
  throw Error(kLzfseErrorDomain, static_cast<std::int64_t>(code), description);
}

}  // namespace

void lzfseEncodeInto(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out,
                     const LzfseEncodeOptions& options) {
  const std::uint8_t* in = input.data();
  const std::size_t n = input.size();
  if (n > kMaxInput) throwEncodeError(LzfseErrorCode::inputTooLarge, "Input too large for the LZFSE encoder.");
  if (options.lzvnOnly) {
    out = encodeLzvnOnly(in, n, options.lzvnChunkBytes);
    return;
  }

  out.clear();
  bool fits = true;
  if (n >= kLzfseMinInput) {
    out.reserve(std::min(options.maxOutputBytes, n / 2 + 1024));  // a no-op for a buffer used before
    fits = encodeLzfseBlocks(in, n, out, options.maxOutputBytes >= 4 ? options.maxOutputBytes - 4 : 0);
  } else if (n >= kLzvnMinInput) {
    std::vector<std::uint8_t> payload;
    encodeLzvnPayload(in, n, payload);
    if (payload.size() < n) {
      appendLzvnBlock(out, n, payload);
    } else {
      appendRawBlock(out, in, n);
    }
  } else {
    appendRawBlock(out, in, n);
  }

  if (fits) {
    appendU32(out, kMagicEndOfStream);
    if (out.size() <= options.maxOutputBytes) return;
  }
  if (n > options.maxOutputBytes || options.maxOutputBytes - n < 12) {
    throwEncodeError(LzfseErrorCode::doesNotFit,
                     "LZFSE stream does not fit in " + std::to_string(options.maxOutputBytes) + " bytes.");
  }
  out.clear();
  appendRawBlock(out, in, n);
  appendU32(out, kMagicEndOfStream);
}

std::vector<std::uint8_t> lzfseEncode(std::span<const std::uint8_t> input, const LzfseEncodeOptions& options) {
  std::vector<std::uint8_t> out;
  lzfseEncodeInto(input, out, options);
  return out;
}

}  // namespace ravelind
