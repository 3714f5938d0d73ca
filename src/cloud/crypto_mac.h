// HMAC-SHA256 (RFC 2104) and its constant-time check.
//
// Failures of the library are OpenSSL-domain Errors; a code that does not match is not an error.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ravelind {

inline constexpr std::size_t kHmacSha256Size = 32;

std::array<std::uint8_t, kHmacSha256Size> hmacSha256(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> message);

// True when `code` is the HMAC-SHA256 of `message` under `key`. The comparison takes the same time
// wherever the first differing byte is, so a forger learns nothing from timing; a code of the
// wrong length is simply invalid.
bool isValidHmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t> code);

}  // namespace ravelind
