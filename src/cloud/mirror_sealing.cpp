#include "cloud/mirror_sealing.h"

#include <algorithm>

#include <array>
#include <utility>

#include "cloud/crypto_aead.h"
#include "cloud/crypto_random.h"
#include "model/fleet_error.h"

namespace ravelind {
namespace {

static_assert(kSealedMirrorOverhead == kGcmNonceSize + kGcmTagSize);
static_assert(kMirrorKeySize == kAes256KeySize);

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void checkKey(std::span<const std::uint8_t> key) {
  if (key.size() != kMirrorKeySize) throw FleetError::invalidData("Invalid mirror key.");
}

}  // namespace

std::vector<std::uint8_t> sealMirror(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
                                     std::string_view deviceID) {
  checkKey(key);
  std::array<std::uint8_t, kGcmNonceSize> nonce{};
  fillRandom(nonce);
  const std::vector<std::uint8_t> box = aes256GcmSeal(key, nonce, bytesOf(deviceID), plaintext);
  if (box.size() != plaintext.size() + kGcmTagSize) throw FleetError::invalidData("Unable to encrypt telemetry.");

  std::vector<std::uint8_t> sealed(nonce.size() + box.size());
  std::copy(nonce.begin(), nonce.end(), sealed.begin());
  std::copy(box.begin(), box.end(), sealed.begin() + static_cast<std::ptrdiff_t>(nonce.size()));
  return sealed;
}

std::vector<std::uint8_t> openMirror(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> key,
                                     std::string_view deviceID) {
  checkKey(key);
  if (sealed.size() < kSealedMirrorOverhead) throw FleetError::invalidData("Unable to decrypt telemetry.");
  auto plaintext = aes256GcmOpen(key, sealed.first(kGcmNonceSize), bytesOf(deviceID), sealed.subspan(kGcmNonceSize));
  if (!plaintext) throw FleetError::invalidData("Unable to decrypt telemetry.");
  return std::move(*plaintext);
}

}  // namespace ravelind
