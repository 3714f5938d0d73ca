// The two bit streams of an LZFSE block payload. The encoder appends bits forward from the start
// of the payload; the decoder reads them back from the end, so the last value written is the first
// one read. Internal to src/compress.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compress/lzfse_format.h"

namespace ravelind::lzfse {

// Appends bit fields, least significant bit first, to a caller-owned buffer. The caller reserves
// the worst case plus 8 bytes: whole 64-bit words are stored at the write position.
class ForwardBitWriter {
 public:
  explicit ForwardBitWriter(std::uint8_t* out) : begin_(out), out_(out) {}

  // `value` < 2^bits; at most 56 bits between two flushes.
  void put(std::uint64_t value, unsigned bits) {
    accumulator_ |= value << count_;
    count_ += bits;
  }

  // Stores the whole bytes gathered so far; keeps up to 7 bits pending.
  void flush() {
    storeLE64(out_, accumulator_);
    const unsigned bytes = count_ >> 3;
    out_ += bytes;
    accumulator_ = bytes == 8 ? 0 : accumulator_ >> (8 * bytes);
    count_ &= 7;
  }

  // Pads the last byte with zeros. Returns the number of payload bytes; `paddingBits` gets the
  // header's bits field, minus the number of padding bits (-7..0).
  std::size_t finish(int& paddingBits) {
    flush();
    std::size_t bytes = static_cast<std::size_t>(out_ - begin_);
    paddingBits = 0;
    if (count_ != 0) {
      paddingBits = static_cast<int>(count_) - 8;
      ++bytes;  // flush() already stored the partial byte, zero-padded
    }
    return bytes;
  }

 private:
  std::uint8_t* begin_;
  std::uint8_t* out_;
  std::uint64_t accumulator_ = 0;
  unsigned count_ = 0;
};

// Reads a payload backwards through a 64-bit accumulator, refilling in whole bytes exactly as the
// decoders on the other side do, so that a stream is accepted or rejected alike. The accumulator
// holds `count_` valid bits; `next_` is the lowest byte loaded so far.
class BackwardBitReader {
 public:
  // `end` is the payload end, `bits` the header's bits field (-8..0 accepted), `lowest` the first
  // byte that may be loaded at all (the start of the input) and `lowestAtInit` the first byte the
  // initial load may touch. Returns false when the payload is malformed.
  bool init(const std::uint8_t* end, int bits, const std::uint8_t* lowest, const std::uint8_t* lowestAtInit) {
    lowest_ = lowest;
    if (bits == 0) {
      if (end - lowestAtInit < 7) return false;
      next_ = end - 7;
      accumulator_ = 0;
      for (int i = 6; i >= 0; --i) accumulator_ = (accumulator_ << 8) | next_[i];
      count_ = 56;
    } else {
      if (bits < -8 || bits > 0 || end - lowestAtInit < 8) return false;
      next_ = end - 8;
      accumulator_ = loadLE64(next_);
      count_ = 64 + bits;
      if (count_ < 64 && (accumulator_ >> count_) != 0) return false;  // padding must be zero
    }
    return true;
  }

  // Tops the accumulator up to 56..63 bits. False when that would load below the input.
  bool refill() {
    const unsigned bytes = (63 - count_) >> 3;
    if (bytes != 0) {
      if (static_cast<std::size_t>(next_ - lowest_) < bytes) return false;
      next_ -= bytes;
      const unsigned shift = 8 * bytes;
      accumulator_ = (accumulator_ << shift) | (loadLE64(next_) & ((std::uint64_t{1} << shift) - 1));
      count_ += shift;
    }
    return true;
  }

  // At most 56 bits between refills.
  std::uint64_t read(unsigned bits) {
    count_ -= bits;
    const std::uint64_t value = accumulator_ >> count_;
    accumulator_ &= (std::uint64_t{1} << count_) - 1;
    return value;
  }

 private:
  const std::uint8_t* lowest_ = nullptr;
  const std::uint8_t* next_ = nullptr;
  std::uint64_t accumulator_ = 0;
  unsigned count_ = 0;
};

}  // namespace ravelind::lzfse
