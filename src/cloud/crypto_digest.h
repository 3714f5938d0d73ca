// SHA-256 and its lowercase hexadecimal form.
//
// `hexDigest` names things in the cloud without revealing them: pairing records ("pair-" + digest
// of the code) and the per-account pairing state ("pairing-" + digest of the account name).
// Failures of the library are OpenSSL-domain Errors. Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ravelind {

inline constexpr std::size_t kSha256Size = 32;

std::array<std::uint8_t, kSha256Size> sha256(std::span<const std::uint8_t> bytes);

// SHA-256 of `bytes` as 64 lowercase hexadecimal digits, two per byte, no separators.
std::string hexDigest(std::span<const std::uint8_t> bytes);
// The same over the bytes of `text` (UTF-8).
std::string hexDigest(std::string_view text);

}  // namespace ravelind
