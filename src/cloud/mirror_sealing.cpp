/*
 * Seals and opens payloads laid out as nonce, ciphertext, tag. The one-shot function runs on the
 * same piecewise sealer that streaming callers use, so both produce one layout, which the opening
 * function splits again by fixed sizes.
 */
#include "cloud/mirror_sealing.h"

#include <algorithm>

#include <array>
#include <utility>

#include "cloud/crypto_aead.h"
#include "cloud/crypto_random.h"
#include "model/fleet_error.h"

namespace ravelind {
namespace {

// The header writes these sizes as plain numbers; a cipher constant that differs stops the build
// here.
static_assert(kSealedMirrorOverhead == kGcmNonceSize + kGcmTagSize);
static_assert(kMirrorKeySize == kAes256KeySize);

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void checkKey(std::span<const std::uint8_t> key) {
  if (key.size() != kMirrorKeySize) throw FleetError::invalidData("Invalid mirror key.");
}

std::array<std::uint8_t, kGcmNonceSize> freshNonce(std::span<const std::uint8_t> key) {
  checkKey(key);  // before the random source or the cipher sees it
  std::array<std::uint8_t, kGcmNonceSize> nonce{};
  fillRandom(nonce);
  return nonce;
}

}  // namespace

MirrorSealer::MirrorSealer(std::span<const std::uint8_t> key, std::string_view deviceID)
    : MirrorSealer(key, deviceID, freshNonce(key)) {}

// The cipher is built from the member `nonce_`, so `nonce_` must stay declared before `cipher_` in
// the class.
MirrorSealer::MirrorSealer(std::span<const std::uint8_t> key, std::string_view deviceID,
                           std::array<std::uint8_t, kGcmNonceSize> nonce)
    : nonce_(nonce), cipher_(key, nonce_, bytesOf(deviceID)) {}

void MirrorSealer::seal(std::span<const std::uint8_t> piece, std::vector<std::uint8_t>& out) {
  // The layout relies on ciphertext being exactly as long as its plaintext. On a mismatch `out`
  // may already hold appended bytes.
  if (cipher_.seal(piece, out) != piece.size()) throw FleetError::invalidData("Unable to encrypt telemetry.");
}

std::vector<std::uint8_t> sealMirror(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
                                     std::string_view deviceID) {
  MirrorSealer sealer(key, deviceID);
  std::vector<std::uint8_t> sealed;
  sealed.reserve(kSealedMirrorOverhead + plaintext.size());
  sealed.assign(sealer.nonce().begin(), sealer.nonce().end());
  sealer.seal(plaintext, sealed);
  const auto tag = sealer.finish();
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  return sealed;
}

std::vector<std::uint8_t> openMirror(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> key,
                                     std::string_view deviceID) {
  checkKey(key);
  // Guards the fixed-size split below, which needs at least 12 bytes. Exactly 28 bytes passes and
  // stands for an empty plaintext; 27 is refused.
  if (sealed.size() < kSealedMirrorOverhead) throw FleetError::invalidData("Unable to decrypt telemetry.");
  auto plaintext = aes256GcmOpen(key, sealed.first(kGcmNonceSize), bytesOf(deviceID), sealed.subspan(kGcmNonceSize));
  if (!plaintext) throw FleetError::invalidData("Unable to decrypt telemetry.");
  // Without the move, returning the dereferenced optional would copy the whole plaintext.
  return std::move(*plaintext);
}

}  // namespace ravelind
