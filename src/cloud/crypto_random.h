// The secure random source: OpenSSL's DRBG (RAND_bytes), seeded by the operating system.
//
// A failure of the source is an OpenSSL-domain Error; there is never a fallback to a weaker
// generator. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace ravelind {

// Fills `out` with cryptographically secure random bytes.
void fillRandom(std::span<std::uint8_t> out);

std::uint64_t randomUInt64();

// Maps 64-bit uniform draws to a uniform index in [0, bound) without modulo bias: the index is the
// high half of draw × bound, and a draw whose low half falls below 2^64 mod bound is thrown away
// and `draw` called again. For a bound that divides 2^64 (such as 32) no draw is ever rejected.
// `bound` must not be 0 (std::invalid_argument).
std::uint64_t uniformIndex(std::uint64_t bound, const std::function<std::uint64_t()>& draw);

// uniformIndex over the secure source.
std::uint64_t randomIndex(std::uint64_t bound);

// A version 4 (random) UUID in its lower-case text form: 36 characters with dashes.
[[nodiscard]] std::string randomUUID();

}  // namespace ravelind
