// HKDF-SHA256 (RFC 5869): extract with `salt`, expand with `info` to `length` bytes.
//
// Failures of the library (including a length over 255 × 32) are OpenSSL-domain Errors. Pure;
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cloud/crypto_secure_bytes.h"

namespace ravelind {

SecureBytes hkdfSha256(std::span<const std::uint8_t> inputKey, std::span<const std::uint8_t> salt,
                       std::span<const std::uint8_t> info, std::size_t length);

}  // namespace ravelind
