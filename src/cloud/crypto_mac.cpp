/*
 * Computes HMAC-SHA256 codes through OpenSSL and checks a given code by computing the expected one
 * afresh and comparing the two.
 */
#include "cloud/crypto_mac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "cloud/crypto_error.h"

namespace ravelind {

std::array<std::uint8_t, kHmacSha256Size> hmacSha256(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> message) {
  // The one-shot call keeps the keyed context inside OpenSSL, which wipes it when freeing it.
  static const std::uint8_t kEmpty = 0;
  std::array<std::uint8_t, kHmacSha256Size> code{};
  std::size_t length = 0;
  clearOpenSslErrors();
  // An empty span may hold a null pointer, so the address of a static byte stands in; the size
  // stays 0, so that byte is never part of the input.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &kEmpty : key.data(), key.size(),
                message.empty() ? &kEmpty : message.data(), message.size(), code.data(), code.size(),
                &length) == nullptr ||
      length != code.size()) {
    throw openSslError("HMAC-SHA256");
  }
  return code;
}

bool isValidHmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t> code) {
  const auto expected = hmacSha256(key, message);
  // The length test must come first: CRYPTO_memcmp reads 32 bytes from both sides.
  return code.size() == expected.size() && CRYPTO_memcmp(code.data(), expected.data(), expected.size()) == 0;
}

}  // namespace ravelind
