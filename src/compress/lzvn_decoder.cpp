/*
 * Turns one LZVN payload back into bytes in a single forward pass. A table built at compile time
 * classifies the first byte of each opcode, the switch unpacks its fields into a literal count, a
 * match length and perhaps a new distance, and the shared tail checks them, copies the literals
 * and then the match. The distance carries over from one opcode to the next, and the end-of-stream
 * opcode is the only way to return without throwing.
 */
#include <array>
#include <cstring>

#include "compress/copy.h"
#include "compress/lzfse_format.h"
#include "compress/lzvn.h"

namespace ravelind::lzfse {

namespace {

enum class Op : std::uint8_t { smlD, medD, lrgD, preD, smlM, lrgM, smlL, lrgL, nop, eos, undefined };

// The order of the tests settles overlaps: 0xA7 ends in 7 but is medD, because the range 0xA0 to
// 0xBF is tested before the low bits. Low bits of 6 mean preD only from 0x40 up; below that, where
// the literal field is zero, they give end-of-stream, nop or undefined.
constexpr std::array<Op, 256> makeOpTable() {
  std::array<Op, 256> ops{};
  for (int b = 0; b < 256; ++b) {
    const int low = b & 7;
    Op op;
    if (b >= 0xF0) {
      op = b == 0xF0 ? Op::lrgM : Op::smlM;
    } else if (b >= 0xE0) {
      op = b == 0xE0 ? Op::lrgL : Op::smlL;
    } else if ((b >= 0x70 && b <= 0x7F) || (b >= 0xD0 && b <= 0xDF)) {
      op = Op::undefined;
    } else if (b >= 0xA0 && b <= 0xBF) {
      op = Op::medD;
    } else if (low == 7) {
      op = Op::lrgD;
    } else if (low < 6) {
      op = Op::smlD;
    } else if (b >= 0x40) {
      op = Op::preD;
    } else if (b == 0x06) {
      op = Op::eos;
    } else if (b == 0x0E || b == 0x16) {
      op = Op::nop;
    } else {
      op = Op::undefined;
    }
    ops[b] = op;
  }
  return ops;
}

constexpr std::array<Op, 256> kOps = makeOpTable();

}  // namespace

void decodeLzvnPayload(const std::uint8_t* payload, const std::uint8_t* payloadEnd, std::uint8_t* out,
                       std::size_t produced, std::size_t rawBytes) {
  const std::uint8_t* p = payload;
  std::uint8_t* const outStart = out;
  std::uint8_t* const outEnd = out + rawBytes;
  std::size_t distance = 0;  // none yet in this block

  for (;;) {
    // A valid payload ends with the 8-byte end-of-stream opcode, so every other opcode, with its
    // literals, leaves at least one byte after it.
    const std::size_t left = static_cast<std::size_t>(payloadEnd - p);
    if (left == 0) throwInvalid("LZVN payload without end-of-stream opcode");
    const std::uint8_t op = p[0];
    std::size_t opBytes;
    std::size_t literals = 0;
    std::size_t match = 0;
    bool setsDistance = false;
    std::size_t newDistance = 0;

    switch (kOps[op]) {
      case Op::smlD:
        opBytes = 2;
        if (left <= opBytes) throwInvalid("LZVN opcode runs past its payload");
        literals = op >> 6;
        match = ((op >> 3) & 7) + 3;
        newDistance = (std::size_t{op & 7u} << 8) | p[1];
        setsDistance = true;
        break;
      // The match length is split between the opcode and the low two bits of `w`. Bytes AC 41 1F
      // give w = 0x1F41, so 1 literal, a match of (4 << 2 | 1) + 3 = 20 and a distance of 8001 >>
      // 2 = 2000.
      case Op::medD: {
        opBytes = 3;
        if (left <= opBytes) throwInvalid("LZVN opcode runs past its payload");
        const std::uint16_t w = loadLE16(p + 1);
        literals = (op >> 3) & 3;
        match = (((op & 7u) << 2) | (w & 3u)) + 3;
        newDistance = w >> 2;
        setsDistance = true;
        break;
      }
      case Op::lrgD:
        opBytes = 3;
        if (left <= opBytes) throwInvalid("LZVN opcode runs past its payload");
        literals = op >> 6;
        match = ((op >> 3) & 7) + 3;
        newDistance = loadLE16(p + 1);
        setsDistance = true;
        break;
      case Op::preD:
        opBytes = 1;
        literals = op >> 6;
        match = ((op >> 3) & 7) + 3;
        break;
      case Op::smlM:
        opBytes = 1;
        match = op & 0xF;
        break;
      case Op::lrgM:
        opBytes = 2;
        if (left <= opBytes) throwInvalid("LZVN opcode runs past its payload");
        match = std::size_t{p[1]} + 16;
        break;
      case Op::smlL:
        opBytes = 1;
        literals = op & 0xF;
        break;
      case Op::lrgL:
        opBytes = 2;
        if (left <= opBytes) throwInvalid("LZVN opcode runs past its payload");
        literals = std::size_t{p[1]} + 16;
        break;
      case Op::nop:
        opBytes = 1;
        break;
      case Op::eos:
        if (left != 8)
          throwInvalid(left < 8 ? "LZVN end-of-stream opcode cut short" : "bytes after the LZVN end-of-stream opcode");
        if (out != outEnd) throwInvalid("LZVN block produced fewer bytes than its header states");
        return;
      case Op::undefined:
      default:
        throwInvalid("undefined LZVN opcode");
    }

    if (left <= opBytes + literals) throwInvalid("LZVN literals run past their payload");
    // Checked before either copy, so a rejected opcode writes nothing.
    if (static_cast<std::size_t>(outEnd - out) < literals + match) {
      throwInvalid("LZVN block produces more bytes than its header states");
    }
    if (literals != 0) {
      std::memcpy(out, p + opBytes, literals);
      out += literals;
    }
    p += opBytes + literals;
    if (match != 0) {
      if (setsDistance) distance = newDistance;
      // Measured after the literals are written, since a match may begin inside them: with
      // `produced` 0 and 3 literals as the only output, 3 is the largest valid distance. Zero also
      // catches a match that comes before any opcode has set a distance.
      const std::size_t reach = produced + static_cast<std::size_t>(out - outStart);
      if (distance == 0 || distance > reach) throwInvalid("LZVN match distance out of range");
      copyMatch(out, distance, match);
      out += match;
    }
  }
}

}  // namespace ravelind::lzfse
