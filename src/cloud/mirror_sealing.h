// Sealing a device mirror for one paired phone, and opening it again.
//
// A sealed mirror is AES-256-GCM's combined form: a 12-byte nonce, the ciphertext (as long as the
// plaintext) and the 16-byte tag, so it is always 28 bytes longer than what was sealed. The UTF-8
// bytes of the computer's device id are authenticated with it, so a payload moved to another
// device's record does not open. Every seal draws a fresh random nonce: sealing the same mirror
// twice gives different bytes.
//
// Failures: a key that is not 32 bytes is FleetError invalidData "Invalid mirror key." (checked
// before anything is encrypted); a result without the combined layout is invalidData "Unable to
// encrypt telemetry."; a payload that does not authenticate is invalidData "Unable to decrypt
// telemetry."; failures of OpenSSL or the random source are OpenSSL-domain Errors. Pure functions
// apart from the random source; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "cloud/crypto_aead.h"

namespace ravelind {

inline constexpr std::size_t kMirrorKeySize = 32;
inline constexpr std::size_t kSealedMirrorOverhead = 12 + 16;  // nonce + tag

std::vector<std::uint8_t> sealMirror(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
                                     std::string_view deviceID);

// Sealing a payload that comes in pieces, for writing it out as it goes: the nonce, then the
// pieces' ciphertexts in order, then the tag are exactly a sealMirror result. The constructor
// checks the key (before anything is encrypted) and draws the nonce. One object per payload.
class MirrorSealer {
 public:
  MirrorSealer(std::span<const std::uint8_t> key, std::string_view deviceID);
  [[nodiscard]] std::span<const std::uint8_t> nonce() const { return nonce_; }
  // Appends the ciphertext of `piece` to `out`.
  void seal(std::span<const std::uint8_t> piece, std::vector<std::uint8_t>& out);
  [[nodiscard]] std::array<std::uint8_t, kGcmTagSize> finish() { return cipher_.finish(); }

 private:
  MirrorSealer(std::span<const std::uint8_t> key, std::string_view deviceID,
               std::array<std::uint8_t, kGcmNonceSize> nonce);
  std::array<std::uint8_t, kGcmNonceSize> nonce_;
  Aes256GcmSealer cipher_;
};

// The inverse of sealMirror, for the reading side: fails unless `sealed` was made by sealMirror
// under this key for this device id and is unchanged.
std::vector<std::uint8_t> openMirror(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> key,
                                     std::string_view deviceID);

}  // namespace ravelind
