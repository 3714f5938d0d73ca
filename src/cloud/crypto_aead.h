// AES-256-GCM with a 12-byte nonce and a 16-byte tag, on caller-chosen nonces.
//
// This is the primitive under mirror sealing; it takes the nonce as an argument so that it can be
// checked against published vectors. Callers must never use one nonce twice under one key:
// `sealMirror` draws a fresh one for every call. Library failures and a key or nonce of the wrong
// size are OpenSSL-domain Errors. Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cloud/crypto_handles.h"

namespace ravelind {

inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// Sealing one message in pieces, so a large one is never held whole: the ciphertexts of the pieces
// put together and the final tag are what aes256GcmSeal gives for the whole message. One object
// per message; `finish` once, after the last piece.
class Aes256GcmSealer {
 public:
  Aes256GcmSealer(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> additionalData);
  // Appends the ciphertext of `plaintext` to `out` and returns its length, which the library
  // decides (GCM writes exactly as much as it reads; callers check).
  std::size_t seal(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);
  [[nodiscard]] std::array<std::uint8_t, kGcmTagSize> finish();

 private:
  openssl::CipherContext context_;
};

// Ciphertext (as long as `plaintext`) followed by the tag.
std::vector<std::uint8_t> aes256GcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                        std::span<const std::uint8_t> additionalData,
                                        std::span<const std::uint8_t> plaintext);

// The plaintext of ciphertext-followed-by-tag, or nothing when it does not authenticate under this
// key, nonce and additional data (including input shorter than a tag). Unauthenticated plaintext
// is wiped and never returned.
std::optional<std::vector<std::uint8_t>> aes256GcmOpen(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> nonce,
                                                       std::span<const std::uint8_t> additionalData,
                                                       std::span<const std::uint8_t> sealed);

}  // namespace ravelind
