/*
 * Draws bytes from OpenSSL's generator and shapes them into integers, unbiased indexes and UUID
 * text. Everything random here comes through fillRandom, except that uniformIndex takes its draws
 * from the caller's function; randomIndex passes it randomUInt64.
 */
#include "cloud/crypto_random.h"

#include <openssl/rand.h>

#include <array>
#include <climits>
#include <stdexcept>

#include "cloud/crypto_error.h"

namespace ravelind {
namespace {

struct Product {
  std::uint64_t high;
  std::uint64_t low;
};

// The full 128-bit product of two 64-bit values, from 32-bit halves so that no compiler extension
// is needed.
Product multiply(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t aLow = a & 0xFFFFFFFFu, aHigh = a >> 32;
  const std::uint64_t bLow = b & 0xFFFFFFFFu, bHigh = b >> 32;
  const std::uint64_t lowLow = aLow * bLow;
  const std::uint64_t highLow = aHigh * bLow;
  const std::uint64_t lowHigh = aLow * bHigh;
  const std::uint64_t highHigh = aHigh * bHigh;
  // Sums what lands in bits 32 to 63. Three 32-bit values cannot overflow 64 bits, and the carry
  // goes to the high half: for a = b = 2^64 - 1 the sum is 2^32, so the carry is 1.
  const std::uint64_t middle = (lowLow >> 32) + (highLow & 0xFFFFFFFFu) + (lowHigh & 0xFFFFFFFFu);
  return {highHigh + (highLow >> 32) + (lowHigh >> 32) + (middle >> 32), (middle << 32) | (lowLow & 0xFFFFFFFFu)};
}

}  // namespace

void fillRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes its count as an int, so longer spans are filled in pieces.
    const std::size_t chunk = out.size() < static_cast<std::size_t>(INT_MAX) ? out.size() : INT_MAX;
    clearOpenSslErrors();
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) throw openSslError("secure random source");
    out = out.subspan(chunk);
  }
}

std::uint64_t randomUInt64() {
  std::array<std::uint8_t, 8> bytes{};
  fillRandom(bytes);
  std::uint64_t value = 0;
  for (std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

std::uint64_t uniformIndex(std::uint64_t bound, const std::function<std::uint64_t()>& draw) {
  if (bound == 0) throw std::invalid_argument("uniformIndex: bound must be positive");
  Product product = multiply(draw(), bound);
  // The rejection threshold is below bound, so a low half of at least bound is accepted without
  // the division. For bound 6 the threshold is 4: draw 0 gives low 0 and is repeated, draw 1 gives
  // low 6 and yields index 0.
  if (product.low < bound) {
    // 2^64 mod bound, computed in 64 bits as (2^64 - bound) mod bound.
    const std::uint64_t threshold = (0 - bound) % bound;
    while (product.low < threshold) product = multiply(draw(), bound);
  }
  return product.high;
}

std::uint64_t randomIndex(std::uint64_t bound) { return uniformIndex(bound, randomUInt64); }

std::string randomUUID() {
  std::array<std::uint8_t, 16> bytes{};
  fillRandom(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before these bytes group the 32 digits as 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace ravelind
