/*
 * Creates, restores and uses the P-256 keys of a pairing through OpenSSL. A handshake comes either
 * from the library's generator or from a stored scalar whose public point is computed again, and
 * that key is its only state. For an agreement the peer's bytes are parsed and checked first, then
 * ECDH gives a shared secret and HKDF turns it into the mirror key. The proof is an HMAC under
 * that key, so both sides must build the transcript from the same three strings in the same order.
 */
#include "cloud/pairing_handshake.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <array>
#include <string>

#include "cloud/crypto_error.h"
#include "cloud/crypto_handles.h"
#include "cloud/crypto_kdf.h"
#include "cloud/crypto_mac.h"

namespace ravelind {
namespace {

static_assert(kPairingKeyLabel.size() == 19);
static_assert(kPairingProofSize == kHmacSha256Size);

constexpr const char* kCurveName = SN_X9_62_prime256v1;
constexpr std::uint8_t kUncompressedPrefix = 0x04;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Imports an EC key from a parameter list; `selection` says whether the list is read as a public
// key or a whole key pair. The const_cast only satisfies the C signature. The caller owns the
// result.
openssl::PKey keyFromParams(const OSSL_PARAM* params, int selection, std::string_view operation) {
  openssl::PKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, selection, const_cast<OSSL_PARAM*>(params)) != 1) {
    throw openSslError(operation);
  }
  return openssl::PKey(key);
}

// Only the uncompressed form is part of the protocol; OpenSSL would also take a compressed or
// hybrid point, so the layout is checked here before the library checks the point itself.
openssl::PKey parsePublicKey(std::span<const std::uint8_t> encoded) {
  constexpr std::string_view kOperation = "P-256 public key";
  // The size test comes first because `front()` on an empty span is undefined.
  if (encoded.size() != kPairingPublicKeySize || encoded.front() != kUncompressedPrefix) {
    throw openSslError(kOperation, ERR_LIB_EC, EC_R_INVALID_ENCODING);
  }
  // These entries point at the caller's bytes instead of copying them, so `encoded` must outlive
  // the import below. The length 0 makes OpenSSL measure the curve name itself.
  const std::array<OSSL_PARAM, 3> params{
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kCurveName), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(encoded.data()),
                                        encoded.size()),
      OSSL_PARAM_construct_end()};
  openssl::PKey key = keyFromParams(params.data(), EVP_PKEY_PUBLIC_KEY, kOperation);
  // Importing already refuses points off the curve; the full check also refuses the point at
  // infinity and points outside the prime-order group, whatever the import path lets through.
  openssl::PKeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) throw openSslError(kOperation);
  return key;
}

}  // namespace

void PairingHandshake::KeyDeleter::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

PairingHandshake::PairingHandshake(Key key) : key_(std::move(key)) {}

// Starts with a null key so that the assignment has nothing to release.
PairingHandshake::PairingHandshake(const PairingHandshake& other) : key_(nullptr) { *this = other; }

PairingHandshake& PairingHandshake::operator=(const PairingHandshake& other) {
  if (this != &other) {
    // The key never changes after creation, so copies share it instead of duplicating the scalar.
    if (EVP_PKEY_up_ref(other.key_.get()) != 1) throw openSslError("P-256 key");
    // The extra reference was taken before the old key is let go, so a failure above leaves this
    // handshake unchanged. Each copy's deleter later drops one reference, and the last one frees
    // the key.
    key_.reset(other.key_.get());
  }
  return *this;
}

PairingHandshake PairingHandshake::generate() {
  clearOpenSslErrors();
  EVP_PKEY* key = EVP_EC_gen(kCurveName);
  if (key == nullptr) throw openSslError("P-256 key generation");
  return PairingHandshake(Key(key));
}

PairingHandshake PairingHandshake::fromPrivateKey(std::span<const std::uint8_t> privateKey) {
  constexpr std::string_view kOperation = "P-256 private key";
  clearOpenSslErrors();
  if (privateKey.size() != kPairingPrivateKeySize) throw openSslError(kOperation, ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY);

  openssl::Group group(EC_GROUP_new_by_curve_name_ex(nullptr, nullptr, NID_X9_62_prime256v1));
  openssl::BigNumContext bnContext(BN_CTX_secure_new());
  // Allocated as a secure number so that the parameter copy OpenSSL makes of it is wiped too.
  openssl::BigNum scalar(BN_secure_new());
  if (!group || !bnContext || !scalar ||
      BN_bin2bn(privateKey.data(), static_cast<int>(privateKey.size()), scalar.get()) == nullptr) {
    throw openSslError(kOperation);
  }
  // Asks OpenSSL for its constant-time code paths where the secret scalar is used.
  BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
  // A valid scalar lies in 1 to order - 1. Zero would give the point at infinity, and 32 bytes of
  // 0xFF are above the order, so both are refused.
  if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    throw openSslError(kOperation, ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY);
  }

  // OpenSSL 3.0 does not compute the public point when a key is imported from its scalar alone,
  // and a key without one cannot show its public key.
  openssl::Point point(EC_POINT_new(group.get()));
  std::array<std::uint8_t, kPairingPublicKeySize> publicKey{};
  // With the last point and factor null, this computes scalar times the curve's generator. The
  // encoding must fill the array exactly: 1 prefix byte + 32 for X + 32 for Y = 65.
  if (!point || EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, bnContext.get()) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, publicKey.data(), publicKey.size(),
                         bnContext.get()) != publicKey.size()) {
    throw openSslError(kOperation);
  }

  // The builder keeps references to what is pushed until OSSL_PARAM_BLD_to_param copies it, so
  // `publicKey` and `scalar` must stay alive and unchanged up to that call.
  openssl::ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(), publicKey.size()) !=
          1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1) {
    throw openSslError(kOperation);
  }
  openssl::Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  if (!params) throw openSslError(kOperation);
  openssl::PKey key = keyFromParams(params.get(), EVP_PKEY_KEYPAIR, kOperation);
  // `release` gives up the first owner's claim, so the key has one owner and is freed once.
  return PairingHandshake(Key(key.release()));
}

std::vector<std::uint8_t> PairingHandshake::publicKey() const {
  std::vector<std::uint8_t> encoded(kPairingPublicKeySize);
  std::size_t length = 0;
  clearOpenSslErrors();
  if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, encoded.data(), encoded.size(),
                                      &length) != 1) {
    throw openSslError("P-256 public key");
  }
  // A longer encoding already fails the call above, but a compressed one of 33 bytes would fit the
  // buffer and succeed, so the length and prefix are checked here.
  if (length != kPairingPublicKeySize || encoded.front() != kUncompressedPrefix) {
    throw openSslError("P-256 public key", ERR_LIB_EC, EC_R_INVALID_ENCODING);
  }
  return encoded;
}

SecureBytes PairingHandshake::privateKey() const {
  // Left null so that OpenSSL allocates the number; `scalar` takes ownership of it below.
  BIGNUM* raw = nullptr;
  clearOpenSslErrors();
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) throw openSslError("P-256 private key");
  openssl::BigNum scalar(raw);
  SecureBytes bytes(kPairingPrivateKeySize);
  // Pads with leading zeros: a scalar of 1 becomes 31 zero bytes and 0x01. Without the padding a
  // small scalar would come out shorter than the 32 bytes `fromPrivateKey` requires.
  if (BN_bn2binpad(scalar.get(), bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) {
    throw openSslError("P-256 private key");
  }
  return bytes;
}

SecureBytes PairingHandshake::derivePairingKey(std::span<const std::uint8_t> peerPublicKey,
                                               std::span<const std::uint8_t> transcript) const {
  clearOpenSslErrors();
  openssl::PKey peer = parsePublicKey(peerPublicKey);
  openssl::PKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  std::size_t length = 0;
  // The final 1 has OpenSSL validate the peer key against this one too. The derive call with a
  // null buffer computes nothing and only reports the size needed.
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(context.get(), peer.get(), 1) != 1 ||
      EVP_PKEY_derive(context.get(), nullptr, &length) != 1) {
    throw openSslError("P-256 key agreement");
  }
  // The ECDH output of OpenSSL is the X coordinate of the shared point, 32 bytes for P-256.
  SecureBytes sharedSecret(length);
  // `length` goes in as the buffer's capacity and comes back as the bytes written, hence the
  // second comparison.
  if (EVP_PKEY_derive(context.get(), sharedSecret.data(), &length) != 1 || length != sharedSecret.size()) {
    throw openSslError("P-256 key agreement");
  }
  // With the transcript as salt, a change in any of its names gives a different mirror key even
  // for the same two key pairs.
  return hkdfSha256(sharedSecret, transcript, bytesOf(kPairingKeyLabel), kPairingKeySize);
}

std::vector<std::uint8_t> PairingHandshake::pairingProof(std::span<const std::uint8_t> peerPublicKey,
                                                         std::span<const std::uint8_t> transcript) const {
  const SecureBytes key = derivePairingKey(peerPublicKey, transcript);
  const auto proof = hmacSha256(key, transcript);
  return {proof.begin(), proof.end()};
}

std::vector<std::uint8_t> pairingTranscript(std::string_view recordName, std::string_view deviceID,
                                            std::string_view recipientID) {
  std::string text;
  // The extra 2 is for the colons: "pair-x", "d1" and "r1" need 6 + 2 + 2 + 2 = 12 bytes.
  text.reserve(recordName.size() + deviceID.size() + recipientID.size() + 2);
  text.append(recordName).append(":").append(deviceID).append(":").append(recipientID);
  return {text.begin(), text.end()};
}

bool isValidPairingProof(std::span<const std::uint8_t> pairingKey, std::span<const std::uint8_t> transcript,
                         std::span<const std::uint8_t> proof) {
  return isValidHmacSha256(pairingKey, transcript, proof);
}

}  // namespace ravelind
