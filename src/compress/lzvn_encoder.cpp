/*
 * Compresses a small input into LZVN opcodes with a hash table of recent positions and one match
 * of lookahead. The search loop weighs the candidates at each position and holds the best one back
 * until a later match either leaves it intact or competes with it for the same bytes. Emitting a
 * match first writes the literals before it, then moves `literalStart_` to its end, so output
 * always follows input order. What no match covered goes out as literals, followed by the
 * end-of-stream opcode.
 */
#include <array>
#include <bit>
#include <memory>

#include "compress/lzfse_format.h"
#include "compress/lzvn.h"

namespace ravelind::lzfse {

namespace {

constexpr int kHashBits = 14;
constexpr std::uint32_t kMaxDistance = 65535;
constexpr std::size_t kLiteralBacklog = 400;
// The long forms store the count minus 16 in one byte, so they cover 16 to 16 + 255 = 271.
constexpr std::size_t kMaxLiteralChunk = 271;

struct Slot {
  std::uint32_t position;
  std::uint32_t value;
};
using Line = std::array<Slot, 4>;

// A match as the encoder weighs it: it covers [begin, end) and copies from `distance` back;
// `gain` estimates the bytes it saves over literals.
struct Match {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t distance = 0;
  long gain = 0;
};

// Number of equal low-order bytes of two little-endian words (0..4).
inline unsigned equalLowBytes(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t x = a ^ b;
  return x == 0 ? 4 : static_cast<unsigned>(std::countr_zero(x)) / 8;
}

class LzvnEncoder {
 public:
  LzvnEncoder(const std::uint8_t* input, std::size_t size, std::vector<std::uint8_t>& out)
      : in_(input), size_(size), out_(out) {}

  void run() {
    if (size_ >= 9) findMatches();
    // A match still held back at the end is dropped; its bytes go out as literals.
    std::size_t remaining = size_ - literalStart_;
    const std::uint8_t* literal = in_ + literalStart_;
    // 300 leftover bytes become a chunk of 271 and one of 29 (E0 0D). A short run must not be
    // empty, because 0xE0 itself announces the long form.
    while (remaining > 15) {
      const std::size_t chunk = std::min(remaining, kMaxLiteralChunk);
      putLargeLiterals(literal, chunk);
      literal += chunk;
      remaining -= chunk;
    }
    if (remaining > 0) {
      out_.push_back(static_cast<std::uint8_t>(0xE0 + remaining));
      out_.insert(out_.end(), literal, literal + remaining);
    }
    const std::uint8_t endOfStream[8] = {0x06, 0, 0, 0, 0, 0, 0, 0};
    out_.insert(out_.end(), endOfStream, endOfStream + 8);
  }

 private:
  void findMatches() {
    auto table = std::make_unique<std::array<Line, 1u << kHashBits>>();
    // Position 0 with its real first word makes an unused slot a truthful candidate, so no
    // separate empty mark is needed; at `cur` 0 the distance test rejects it.
    const Slot initial{0, loadLE32(in_)};
    for (Line& line : *table) line.fill(initial);

    bool hasPending = false;
    Match pending;
    // Stopping 9 bytes before the end keeps the 4-byte loads inside the input.
    for (std::size_t cur = 0; cur + 9 <= size_; ++cur) {
      const std::uint32_t v = loadLE32(in_ + cur);
      // Only three bytes are hashed, so matches of just 3 bytes land in the same line. The
      // multiplication may wrap; only the resulting bits matter.
      const std::uint32_t h = (((v & 0xFFFFFF) * 4161u) >> 12) & ((1u << kHashBits) - 1);
      Line& line = (*table)[h];
      const Line old = line;
      // The newest position goes in front and the oldest drops out. This runs before the skip
      // below so that positions inside an emitted match can still serve as sources later.
      line = Line{Slot{static_cast<std::uint32_t>(cur), v}, old[0], old[1], old[2]};
      if (cur < literalStart_) continue;

      bool found = false;
      Match best;
      for (const Slot& slot : old) {
        if (equalLowBytes(slot.value, v) < 3) continue;
        const std::size_t distance = cur - slot.position;
        if (distance < 1 || distance > kMaxDistance) continue;
        Match m = extend(cur, distance, equalLowBytes(slot.value, v));
        const long length = static_cast<long>(m.end - m.begin);
        // The gain is the length minus the opcode's size: two bytes for distances up to 1535,
        // three beyond, and one below when the previous distance is repeated.
        m.gain = distance < 1536 ? length - 2 : length - 3;
        consider(found, best, m);
      }
      if (previousDistance_ != 0 && cur >= previousDistance_) {
        const unsigned equal = equalLowBytes(loadLE32(in_ + cur - previousDistance_), v);
        if (equal >= 3) {
          Match m = extend(cur, previousDistance_, equal);
          m.gain = static_cast<long>(m.end - m.begin) - 1;
          consider(found, best, m);
        }
      }

      if (!found) {
        // A long stretch without matches forces output. Literals are flushed only when nothing is
        // pending, since a pending match must not begin before `literalStart_`; taking 271 of at
        // least 400 leaves 129 or more for backward extension.
        if (cur - literalStart_ >= kLiteralBacklog) {
          if (hasPending) {
            putMatch(pending);
            hasPending = false;
          } else {
            putLargeLiterals(in_ + literalStart_, kMaxLiteralChunk);
            literalStart_ += kMaxLiteralChunk;
          }
        }
      } else if (!hasPending) {
        pending = best;
        hasPending = true;
      } else if (pending.end <= best.begin) {
        putMatch(pending);
        pending = best;
      } else {
        // The two overlap, so only one can be written. The higher gain wins, a tie keeps the
        // earlier find, and the loser is dropped.
        putMatch(best.gain > pending.gain ? best : pending);
        hasPending = false;
      }
    }
  }

  static void consider(bool& found, Match& best, const Match& m) {
    // On equal gain a candidate must end at least two bytes further to win; otherwise the one seen
    // first stays, which among table slots is the nearer.
    if (!found || m.gain > best.gain || (m.gain == best.gain && m.end > best.end + 1)) {
      best = m;
      found = true;
    }
  }

  // The match at `cur` from `distance` back whose first `equal` bytes are known to agree,
  // extended forward in 4-byte steps and backward over bytes not yet emitted.
  Match extend(std::size_t cur, std::size_t distance, unsigned equal) const {
    std::size_t end = cur + equal;
    unsigned last = equal;
    // The strict bound keeps `end` below `size_`, so the last input byte is never part of a match.
    while (last == 4 && end + 4 < size_) {
      last = equalLowBytes(loadLE32(in_ + end), loadLE32(in_ + end - distance));
      end += last;
    }
    std::size_t begin = cur;
    std::size_t ref = cur - distance;
    while (begin > literalStart_ && ref > 0 && in_[begin - 1] == in_[ref - 1]) {
      --begin;
      --ref;
    }
    return Match{begin, end, distance, 0};
  }

  void putLargeLiterals(const std::uint8_t* literal, std::size_t count) {
    out_.push_back(0xE0);
    out_.push_back(static_cast<std::uint8_t>(count - 16));
    out_.insert(out_.end(), literal, literal + count);
  }

  void putMatch(const Match& m) {
    const std::uint8_t* literal = in_ + literalStart_;
    std::size_t literals = m.begin - literalStart_;
    while (literals > 15) {
      const std::size_t chunk = std::min(literals, kMaxLiteralChunk);
      putLargeLiterals(literal, chunk);
      literal += chunk;
      literals -= chunk;
    }
    if (literals > 3) {
      out_.push_back(static_cast<std::uint8_t>(0xE0 + literals));
      out_.insert(out_.end(), literal, literal + literals);
      literal += literals;
      literals = 0;
    }

    const std::size_t length = m.end - m.begin;
    const std::size_t distance = m.distance;
    // With literals in the top two bits, a longer head would spill into another opcode range: for
    // 1 literal the limit is 8, giving at most 0x6F, and 9 would give 0x70, which is undefined.
    std::size_t head = std::min(length, 10 - 2 * literals);  // what the first opcode carries
    std::size_t rest = length - head;
    const auto ll = static_cast<std::uint8_t>(literals << 6);
    if (distance == previousDistance_) {
      // Without literals the low-bits-6 form is unusable: a head of 3 would produce 0x06, the
      // end-of-stream opcode.
      if (literals == 0) {
        out_.push_back(static_cast<std::uint8_t>(0xF0 + head));
      } else {
        out_.push_back(static_cast<std::uint8_t>(ll | ((head - 3) << 3) | 6));
      }
    } else if (distance < 1536) {
      out_.push_back(static_cast<std::uint8_t>(ll | ((head - 3) << 3) | (distance >> 8)));
      // Both remaining forms take three bytes. The medium one holds lengths up to 34 whole, so it
      // is chosen when it saves a follow-up opcode and the distance fits 14 bits.
      out_.push_back(static_cast<std::uint8_t>(distance & 0xFF));
    } else if (distance >= 16384 || rest == 0 || length > 34) {
      out_.push_back(static_cast<std::uint8_t>(ll | ((head - 3) << 3) | 7));
      out_.push_back(static_cast<std::uint8_t>(distance & 0xFF));
      out_.push_back(static_cast<std::uint8_t>(distance >> 8));
    } else {
      const std::size_t w = (distance << 2) | ((length - 3) & 3);
      out_.push_back(static_cast<std::uint8_t>(0xA0 | (literals << 3) | ((length - 3) >> 2)));
      out_.push_back(static_cast<std::uint8_t>(w & 0xFF));
      out_.push_back(static_cast<std::uint8_t>(w >> 8));
      rest = 0;
    }
    out_.insert(out_.end(), literal, literal + literals);

    // These opcodes carry no distance; the decoder goes on with the one just set.
    while (rest > 15) {
      const std::size_t chunk = std::min(rest, kMaxLiteralChunk);
      out_.push_back(0xF0);
      out_.push_back(static_cast<std::uint8_t>(chunk - 16));
      rest -= chunk;
    }
    if (rest > 0) out_.push_back(static_cast<std::uint8_t>(0xF0 + rest));

    previousDistance_ = distance;
    literalStart_ = m.end;
  }

  const std::uint8_t* in_;
  std::size_t size_;
  std::vector<std::uint8_t>& out_;
  std::size_t literalStart_ = 0;
  // Mirrors the decoder's current distance. Zero matches no real distance, so the first match
  // spells its own out.
  std::size_t previousDistance_ = 0;
};

}  // namespace

void encodeLzvnPayload(const std::uint8_t* input, std::size_t size, std::vector<std::uint8_t>& out) {
  LzvnEncoder(input, size, out).run();
}

}  // namespace ravelind::lzfse
