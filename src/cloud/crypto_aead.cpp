#include "cloud/crypto_aead.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <openssl/err.h>

#include <algorithm>
#include <array>

#include "cloud/crypto_error.h"
#include "cloud/crypto_handles.h"

namespace ravelind {
namespace {

enum class Direction { encrypt = 1, decrypt = 0 };

// EVP update calls take an int length; larger inputs go through in pieces of this size.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

void checkSizes(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
  if (key.size() != kAes256KeySize) throw openSslError("AES-256-GCM key", ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
  if (nonce.size() != kGcmNonceSize) throw openSslError("AES-256-GCM nonce", ERR_LIB_EVP, EVP_R_INVALID_IV_LENGTH);
}

openssl::CipherContext start(Direction direction, std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> additionalData) {
  checkSizes(key, nonce);
  clearOpenSslErrors();

  openssl::CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) throw openSslError("AES-256-GCM");
  // 12 bytes is GCM's default nonce length; stating it keeps the layout independent of defaults.
  std::size_t nonceLength = kGcmNonceSize;
  const std::array<OSSL_PARAM, 2> params{OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &nonceLength),
                                         OSSL_PARAM_construct_end()};
  if (EVP_CipherInit_ex2(context.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), static_cast<int>(direction),
                         params.data()) != 1) {
    throw openSslError("AES-256-GCM");
  }
  while (!additionalData.empty()) {
    const std::size_t piece = std::min(additionalData.size(), kMaxPiece);
    int written = 0;
    if (EVP_CipherUpdate(context.get(), nullptr, &written, additionalData.data(), static_cast<int>(piece)) != 1) {
      throw openSslError("AES-256-GCM");
    }
    additionalData = additionalData.subspan(piece);
  }
  return context;
}

// Runs `input` through the cipher into `output` (same length, GCM being a stream mode); returns
// the number of bytes the library wrote, which the callers check.
std::size_t transform(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> input, std::uint8_t* output) {
  std::size_t total = 0;
  while (!input.empty()) {
    const std::size_t piece = std::min(input.size(), kMaxPiece);
    int written = 0;
    if (EVP_CipherUpdate(context, output + total, &written, input.data(), static_cast<int>(piece)) != 1) {
      throw openSslError("AES-256-GCM");
    }
    total += static_cast<std::size_t>(written);
    input = input.subspan(piece);
  }
  return total;
}

}  // namespace

Aes256GcmSealer::Aes256GcmSealer(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> additionalData)
    : context_(start(Direction::encrypt, key, nonce, additionalData)) {}

std::size_t Aes256GcmSealer::seal(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) {
  const std::size_t before = out.size();
  out.resize(before + plaintext.size());
  const std::size_t written = transform(context_.get(), plaintext, out.data() + before);
  out.resize(before + written);
  return written;
}

std::array<std::uint8_t, kGcmTagSize> Aes256GcmSealer::finish() {
  // GCM keeps nothing back for the final call; room for one block keeps the library's write safe.
  std::array<std::uint8_t, 16> rest{};
  int finalBytes = 0;
  if (EVP_CipherFinal_ex(context_.get(), rest.data(), &finalBytes) != 1 || finalBytes != 0) {
    throw openSslError("AES-256-GCM");
  }
  std::array<std::uint8_t, kGcmTagSize> tag{};
  std::array<OSSL_PARAM, 2> params{
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
      OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_get_params(context_.get(), params.data()) != 1) throw openSslError("AES-256-GCM tag");
  return tag;
}

std::vector<std::uint8_t> aes256GcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                        std::span<const std::uint8_t> additionalData,
                                        std::span<const std::uint8_t> plaintext) {
  Aes256GcmSealer sealer(key, nonce, additionalData);
  std::vector<std::uint8_t> sealed;
  sealed.reserve(plaintext.size() + kGcmTagSize);
  sealer.seal(plaintext, sealed);
  // Should the library ever write another length, the tag still goes right after what it wrote
  // and the caller sees the length it did not expect.
  const auto tag = sealer.finish();
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  return sealed;
}

std::optional<std::vector<std::uint8_t>> aes256GcmOpen(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> nonce,
                                                       std::span<const std::uint8_t> additionalData,
                                                       std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kGcmTagSize) {
    checkSizes(key, nonce);  // a bad key or nonce is still reported as such
    return std::nullopt;
  }
  const auto ciphertext = sealed.first(sealed.size() - kGcmTagSize);
  const auto tag = sealed.last(kGcmTagSize);
  openssl::CipherContext context = start(Direction::decrypt, key, nonce, additionalData);

  // Room for a final block too, so the buffer is never empty and never too short for the library.
  std::vector<std::uint8_t> plaintext(ciphertext.size() + kGcmTagSize);
  std::size_t written = transform(context.get(), ciphertext, plaintext.data());
  std::array<OSSL_PARAM, 2> params{
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<std::uint8_t*>(tag.data()), tag.size()),
      OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_set_params(context.get(), params.data()) != 1) throw openSslError("AES-256-GCM tag");

  int finalBytes = 0;
  const bool authentic = EVP_CipherFinal_ex(context.get(), plaintext.data() + written, &finalBytes) == 1;
  // A failed tag check leaves nothing useful on the error queue; it is an answer, not a fault.
  clearOpenSslErrors();
  written += static_cast<std::size_t>(finalBytes);
  if (!authentic || written != ciphertext.size()) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::nullopt;
  }
  plaintext.resize(written);
  return plaintext;
}

}  // namespace ravelind
