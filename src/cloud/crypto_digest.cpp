/*
 * Hashes bytes in one OpenSSL call and spells the digest as hex; the text overload passes its
 * bytes through the same path.
 */
#include "cloud/crypto_digest.h"

#include <openssl/evp.h>

#include "cloud/crypto_error.h"

namespace ravelind {

std::array<std::uint8_t, kSha256Size> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, kSha256Size> digest{};
  unsigned int length = 0;
  // openSslError reports the oldest queued error, so leftovers from earlier calls must go first.
  clearOpenSslErrors();
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw openSslError("SHA-256");
  }
  return digest;
}

std::string hexDigest(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto digest = sha256(bytes);
  std::string hex;
  hex.reserve(2 * digest.size());
  for (std::uint8_t byte : digest) {
    // High half first: 0x3A gives '3', then 'a'.
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

std::string hexDigest(std::string_view text) {
  return hexDigest(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace ravelind
