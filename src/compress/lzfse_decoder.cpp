#include <algorithm>
#include <array>
#include <memory>

#include "compress/bit_stream.h"
#include "compress/copy.h"
#include "compress/fse.h"
#include "compress/lzfse.h"
#include "compress/lzfse_format.h"
#include "compress/lzvn.h"

namespace ravelind {

namespace {

using namespace lzfse;

// Everything an LZFSE block header says, whichever of the two header forms carried it.
struct BlockHeader {
  std::size_t headerBytes = 0;
  std::uint32_t literalCount = 0;
  std::uint32_t matchCount = 0;
  std::uint64_t literalPayloadBytes = 0;
  std::uint64_t lmdPayloadBytes = 0;
  std::int32_t literalBits = 0;
  std::int32_t lmdBits = 0;
  std::array<std::uint32_t, 4> literalStates{};
  std::uint32_t lState = 0;
  std::uint32_t mState = 0;
  std::uint32_t dState = 0;
  std::array<std::uint16_t, kFrequencyCount> frequencies{};  // L, M, D, literal
};

struct LmdEntry {
  std::uint32_t literals;
  std::uint32_t match;
  std::uint32_t distance;
};

// Per-call scratch of the LZFSE block decoder: tables, the block's literals and its entries.
// Left uninitialised: every part is written before it is read, except the literal slack that
// wide copies read past the last literal and never use.
struct BlockScratch {
  std::array<LiteralDecodeEntry, kLiteralStates> literalTable;
  std::array<ValueDecodeEntry, kLStates> lTable;
  std::array<ValueDecodeEntry, kMStates> mTable;
  std::array<ValueDecodeEntry, kDStates> dTable;
  std::array<std::uint8_t, kMaxLiteralsPerBlock + kCopySlack> literals;
  std::array<LmdEntry, kMaxMatchesPerBlock> entries;
};

class StreamDecoder {
 public:
  StreamDecoder(std::span<const std::uint8_t> stream, std::size_t maxOutput)
      : begin_(stream.data()), end_(stream.data() + stream.size()), next_(begin_), maxOutput_(maxOutput) {}

  std::vector<std::uint8_t> run() {
    // One allocation up front: regrowing a multi-megabyte output costs more than decoding it.
    // Headers can lie, so the hint is also capped by a generous ratio to the stream's size.
    const std::uint64_t plausible = 256 * std::uint64_t{static_cast<std::size_t>(end_ - begin_)} + (1u << 20);
    out_.reserve(std::min({expectedOutput(), plausible, std::uint64_t{maxOutput_}}) + kCopySlack);
    for (;;) {
      if (left() < 4) throwTruncated("no end-of-stream marker");
      const std::uint32_t magic = loadLE32(next_);
      switch (magic) {
        case kMagicEndOfStream:
          out_.resize(produced_);
          return std::move(out_);
        case kMagicRaw:
          rawBlock();
          break;
        case kMagicLzvn:
          lzvnBlock();
          break;
        case kMagicV1:
        case kMagicV2:
          lzfseBlock(magic == kMagicV2);
          break;
        default:
          throwInvalid("unknown block magic");
      }
    }
  }

 private:
  std::size_t left() const { return static_cast<std::size_t>(end_ - next_); }

  // The output the block headers announce, each block's claim capped by what its payload can
  // produce, so that a lying header cannot make the reservation large. Only a hint: the scan
  // stops at anything malformed and decoding proper checks everything again.
  std::uint64_t expectedOutput() const {
    std::uint64_t total = 0;
    const std::uint8_t* p = next_;
    while (end_ - p >= 32) {
      const std::uint32_t magic = loadLE32(p);
      const std::uint32_t rawBytes = loadLE32(p + 4);
      std::uint64_t blockBytes;
      std::uint64_t claim;
      if (magic == kMagicRaw) {
        blockBytes = 8 + std::uint64_t{rawBytes};
        claim = rawBytes;
      } else if (magic == kMagicLzvn) {
        const std::uint32_t payloadBytes = loadLE32(p + 8);
        blockBytes = 12 + std::uint64_t{payloadBytes};
        claim = std::min<std::uint64_t>(rawBytes, std::uint64_t{payloadBytes} * 136);
      } else if (magic == kMagicV2) {
        const std::uint64_t w0 = loadLE64(p + 8), w1 = loadLE64(p + 16), w2 = loadLE64(p + 24);
        const std::uint64_t headerBytes = w2 & 0xFFFFFFFF;
        if (headerBytes < kV2FixedHeaderBytes) break;  // malformed, and would not advance
        blockBytes = headerBytes + ((w0 >> 20) & 0xFFFFF) + ((w1 >> 40) & 0xFFFFF);
        claim = std::min<std::uint64_t>(
            rawBytes, std::min<std::uint64_t>((w0 >> 40) & 0xFFFFF, kMaxMatchesPerBlock) * (kMaxL + kMaxM));
      } else {
        break;
      }
      if (blockBytes > static_cast<std::uint64_t>(end_ - p)) break;
      total += claim;
      p += blockBytes;
    }
    return total;
  }

  // Makes room for `bytes` more output plus copy scratch; returns where they go.
  std::uint8_t* reserveOutput(std::uint64_t bytes) {
    if (bytes > maxOutput_ - produced_) throwOutputTooLarge(maxOutput_);
    const std::size_t needed = produced_ + static_cast<std::size_t>(bytes) + kCopySlack;
    if (out_.size() < needed) out_.resize(needed);
    return out_.data() + produced_;
  }

  void rawBlock() {
    if (left() < 8) throwTruncated("raw block header cut short");
    const std::uint32_t size = loadLE32(next_ + 4);
    if (left() - 8 < size) throwTruncated("raw block cut short");
    std::uint8_t* out = reserveOutput(size);
    if (size != 0) std::memcpy(out, next_ + 8, size);
    produced_ += size;
    next_ += 8 + std::size_t{size};
  }

  void lzvnBlock() {
    if (left() < 12) throwTruncated("LZVN block header cut short");
    const std::uint32_t rawBytes = loadLE32(next_ + 4);
    const std::uint32_t payloadBytes = loadLE32(next_ + 8);
    if (left() - 12 < payloadBytes) throwTruncated("LZVN block cut short");
    if (rawBytes == 0 || payloadBytes == 0) throwInvalid("empty LZVN block");
    // No opcode yields more than 271 bytes from 2 payload bytes: a larger claim is malformed,
    // and refusing it here keeps a 12-byte header from reserving gigabytes.
    if (rawBytes > std::uint64_t{payloadBytes} * 136)
      throwInvalid("LZVN block claims more output than its payload can hold");
    std::uint8_t* out = reserveOutput(rawBytes);
    const std::uint8_t* payload = next_ + 12;
    decodeLzvnPayload(payload, payload + payloadBytes, out, produced_, rawBytes);
    produced_ += rawBytes;
    next_ = payload + payloadBytes;
  }

  void readV1Header(BlockHeader& h) {
    if (left() < kV1HeaderBytes) throwTruncated("LZFSE v1 header cut short");
    const std::uint8_t* p = next_;
    h.headerBytes = kV1HeaderBytes;
    h.literalCount = loadLE32(p + 12);
    h.matchCount = loadLE32(p + 16);
    h.literalPayloadBytes = loadLE32(p + 20);
    h.lmdPayloadBytes = loadLE32(p + 24);
    h.literalBits = static_cast<std::int32_t>(loadLE32(p + 28));
    for (int q = 0; q < 4; ++q) h.literalStates[q] = loadLE16(p + 32 + 2 * q);
    h.lmdBits = static_cast<std::int32_t>(loadLE32(p + 40));
    h.lState = loadLE16(p + 44);
    h.mState = loadLE16(p + 46);
    h.dState = loadLE16(p + 48);
    for (int i = 0; i < kFrequencyCount; ++i) h.frequencies[i] = loadLE16(p + 50 + 2 * i);
  }

  void readV2Header(BlockHeader& h) {
    if (left() < kV2FixedHeaderBytes) throwTruncated("LZFSE v2 header cut short");
    const std::uint8_t* p = next_;
    const std::uint64_t w0 = loadLE64(p + 8);
    const std::uint64_t w1 = loadLE64(p + 16);
    const std::uint64_t w2 = loadLE64(p + 24);
    const auto field = [](std::uint64_t w, int at, int width) {
      return static_cast<std::uint32_t>((w >> at) & ((std::uint64_t{1} << width) - 1));
    };
    h.literalCount = field(w0, 0, 20);
    h.literalPayloadBytes = field(w0, 20, 20);
    h.matchCount = field(w0, 40, 20);
    h.literalBits = static_cast<std::int32_t>(field(w0, 60, 3)) - 7;
    for (int q = 0; q < 4; ++q) h.literalStates[q] = field(w1, 10 * q, 10);
    h.lmdPayloadBytes = field(w1, 40, 20);
    h.lmdBits = static_cast<std::int32_t>(field(w1, 60, 3)) - 7;
    const std::uint32_t headerBytes = field(w2, 0, 32);
    h.lState = field(w2, 32, 10);
    h.mState = field(w2, 42, 10);
    h.dState = field(w2, 52, 10);

    if (left() < headerBytes) throwTruncated("LZFSE v2 header cut short");
    if (headerBytes < kV2FixedHeaderBytes) throwInvalid("LZFSE v2 header size too small");
    h.headerBytes = headerBytes;
    if (headerBytes == kV2FixedHeaderBytes) {
      h.frequencies.fill(0);
    } else if (!readFrequencyCodes(p + kV2FixedHeaderBytes, headerBytes - kV2FixedHeaderBytes, h.frequencies.data())) {
      throwInvalid("malformed frequency table");
    }
  }

  // A table must hand out exactly all its states; an empty one is allowed for a stream that
  // decodes no symbols, whose states are then never looked up.
  static void checkFrequencies(const std::uint16_t* f, int symbols, int states, bool used) {
    int sum = 0;
    for (int s = 0; s < symbols; ++s) sum += f[s];
    if (sum == states || (sum == 0 && !used)) return;
    throwInvalid("frequency table does not sum to its state count");
  }

  void lzfseBlock(bool v2) {
    BlockHeader h;
    if (v2) {
      readV2Header(h);
    } else {
      readV1Header(h);
    }
    if (left() - h.headerBytes < h.literalPayloadBytes + h.lmdPayloadBytes) throwTruncated("LZFSE block cut short");

    if (h.literalCount > kMaxLiteralsPerBlock) throwInvalid("too many literals in a block");
    if (h.matchCount > kMaxMatchesPerBlock) throwInvalid("too many matches in a block");
    for (std::uint32_t s : h.literalStates) {
      if (s >= kLiteralStates) throwInvalid("literal state out of range");
    }
    if (h.lState >= kLStates || h.mState >= kMStates || h.dState >= kDStates) throwInvalid("LMD state out of range");
    const std::uint16_t* fL = h.frequencies.data();
    const std::uint16_t* fM = fL + kLSymbols;
    const std::uint16_t* fD = fM + kMSymbols;
    const std::uint16_t* fLiteral = fD + kDSymbols;
    const bool hasMatches = h.matchCount != 0;
    checkFrequencies(fL, kLSymbols, kLStates, hasMatches);
    checkFrequencies(fM, kMSymbols, kMStates, hasMatches);
    checkFrequencies(fD, kDSymbols, kDStates, hasMatches);
    checkFrequencies(fLiteral, kLiteralSymbols, kLiteralStates, h.literalCount != 0);

    const std::uint8_t* literalPayload = next_ + h.headerBytes;
    const std::uint8_t* lmdPayload = literalPayload + h.literalPayloadBytes;
    const std::uint8_t* blockEnd = lmdPayload + h.lmdPayloadBytes;

    if (!scratch_) scratch_ = std::make_unique_for_overwrite<BlockScratch>();
    BlockScratch& s = *scratch_;
    if (h.literalCount != 0) buildLiteralDecodeTable(fLiteral, s.literalTable.data());
    if (hasMatches) {
      buildValueDecodeTable(kLStates, kLSymbols, fL, kLExtraBits.data(), kLBase.data(), s.lTable.data());
      buildValueDecodeTable(kMStates, kMSymbols, fM, kMExtraBits.data(), kMBase.data(), s.mTable.data());
      buildValueDecodeTable(kDStates, kDSymbols, fD, kDExtraBits.data(), kDBase.data(), s.dTable.data());
    }

    // The literal reader may prefetch bytes below its payload (encoders rely on it), never
    // below the input; the LMD reader must start inside its own payload.
    BackwardBitReader literalReader;
    if (!literalReader.init(lmdPayload, h.literalBits, begin_, begin_)) throwInvalid("malformed literal payload");
    BackwardBitReader lmdReader;
    if (!lmdReader.init(blockEnd, h.lmdBits, begin_, lmdPayload)) throwInvalid("malformed LMD payload");

    decodeLiterals(h, literalReader);
    const std::uint64_t blockOutput = decodeEntries(h, lmdReader);

    std::uint8_t* out = reserveOutput(blockOutput);
    const std::uint8_t* literal = s.literals.data();
    for (std::uint32_t i = 0; i < h.matchCount; ++i) {
      const LmdEntry& e = s.entries[i];
      copyLiterals(out, literal, e.literals);
      out += e.literals;
      literal += e.literals;
      copyMatch(out, e.distance, e.match);
      out += e.match;
    }
    produced_ += static_cast<std::size_t>(blockOutput);
    next_ = blockEnd;
  }

  void decodeLiterals(const BlockHeader& h, BackwardBitReader& reader) {
    const LiteralDecodeEntry* table = scratch_->literalTable.data();
    std::uint8_t* literals = scratch_->literals.data();
    std::uint32_t s0 = h.literalStates[0], s1 = h.literalStates[1], s2 = h.literalStates[2], s3 = h.literalStates[3];
    // Literals come in groups of four, one per state; a count that is not a multiple of four
    // still decodes the whole last group.
    for (std::uint32_t i = 0; i < h.literalCount; i += 4) {
      if (!reader.refill()) throwInvalid("literal payload runs past the input");
      const LiteralDecodeEntry e0 = table[s0];
      literals[i] = e0.symbol;
      s0 = e0.delta + static_cast<std::uint32_t>(reader.read(e0.bits));
      const LiteralDecodeEntry e1 = table[s1];
      literals[i + 1] = e1.symbol;
      s1 = e1.delta + static_cast<std::uint32_t>(reader.read(e1.bits));
      const LiteralDecodeEntry e2 = table[s2];
      literals[i + 2] = e2.symbol;
      s2 = e2.delta + static_cast<std::uint32_t>(reader.read(e2.bits));
      const LiteralDecodeEntry e3 = table[s3];
      literals[i + 3] = e3.symbol;
      s3 = e3.delta + static_cast<std::uint32_t>(reader.read(e3.bits));
    }
  }

  // Decodes and checks every (L, M, D) entry of the block; returns the bytes they produce.
  std::uint64_t decodeEntries(const BlockHeader& h, BackwardBitReader& reader) {
    const ValueDecodeEntry* lTable = scratch_->lTable.data();
    const ValueDecodeEntry* mTable = scratch_->mTable.data();
    const ValueDecodeEntry* dTable = scratch_->dTable.data();
    LmdEntry* entries = scratch_->entries.data();
    std::uint32_t lState = h.lState, mState = h.mState, dState = h.dState;
    std::uint64_t literalsUsed = 0;
    std::uint64_t reach = produced_;  // output so far, this block's entries included
    std::uint32_t distance = 0;       // none yet in this block

    const auto decodeValue = [&reader](const ValueDecodeEntry* table, std::uint32_t& state) {
      const ValueDecodeEntry e = table[state];
      const std::uint64_t bits = reader.read(e.totalBits);
      state = e.delta + static_cast<std::uint32_t>(bits >> e.extraBits);
      return e.base + static_cast<std::uint32_t>(bits & ((std::uint64_t{1} << e.extraBits) - 1));
    };

    for (std::uint32_t i = 0; i < h.matchCount; ++i) {
      if (!reader.refill()) throwInvalid("LMD payload runs past the input");
      const std::uint32_t literals = decodeValue(lTable, lState);
      const std::uint32_t match = decodeValue(mTable, mState);
      const std::uint32_t coded = decodeValue(dTable, dState);
      if (coded != 0) {
        distance = coded;
      } else if (distance == 0) {
        throwInvalid("repeated distance before any distance in the block");
      }
      literalsUsed += literals;
      if (literalsUsed > h.literalCount) throwInvalid("entries use more literals than the block holds");
      reach += literals;
      if (distance > reach) throwInvalid("match distance reaches before the start of the output");
      reach += match;
      entries[i] = LmdEntry{literals, match, distance};
    }
    return reach - produced_;
  }

  const std::uint8_t* begin_;
  const std::uint8_t* end_;
  const std::uint8_t* next_;
  std::size_t maxOutput_;
  std::vector<std::uint8_t> out_;  // produced_ bytes of output, then scratch room
  std::size_t produced_ = 0;
  std::unique_ptr<BlockScratch> scratch_;
};

}  // namespace

std::vector<std::uint8_t> lzfseDecode(std::span<const std::uint8_t> stream, std::size_t maxOutputBytes) {
  return StreamDecoder(stream, maxOutputBytes).run();
}

}  // namespace ravelind
