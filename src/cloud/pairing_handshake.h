// PairingHandshake: one side's ephemeral P-256 key in a pairing, and what both sides derive from it.
//
// The creator of a code keeps its handshake's raw private key with the pending code and rebuilds
// the handshake when the claim arrives; the claimer makes a fresh one. Each side combines its own
// private key with the other's public key (X9.63 uncompressed, 65 bytes) over the pairing
// transcript and obtains the same 32-byte mirror key: ECDH shared secret (the X coordinate) →
// HKDF-SHA256 with the transcript as salt and kPairingKeyLabel as info. The claimer proves it
// holds its key by sending HMAC-SHA256 of the transcript under that mirror key.
//
// A handshake is an immutable value: the key is never modified after creation, so copies share the
// one OpenSSL key object instead of duplicating the scalar, and concurrent read-only use is what
// OpenSSL supports for such objects. A moved-from handshake may only be destroyed or assigned to.
// Secrets leave it only as SecureBytes.
//
// Failures are OpenSSL-domain Errors, passed on from the library: a stored private key that is not
// 32 bytes or not a valid scalar (0, or not below the group order), a peer public key of the wrong
// length, without the 0x04 prefix or not a point of the curve, and any failure inside the library.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "cloud/crypto_secure_bytes.h"

namespace ravelind {

inline constexpr std::size_t kPairingPublicKeySize = 65;
inline constexpr std::size_t kPairingPrivateKeySize = 32;
inline constexpr std::size_t kPairingKeySize = 32;
inline constexpr std::size_t kPairingProofSize = 32;
// HKDF info: separates the mirror key from anything else ever derived from the same secret. Every
// computer and phone of a fleet must use exactly these 19 bytes.
inline constexpr std::string_view kPairingKeyLabel = "ravelind-mirror-key";

class PairingHandshake {
 public:
  // A fresh key from OpenSSL's secure key generator.
  static PairingHandshake generate();
  // The key whose raw 32-byte big-endian scalar is `privateKey` (as returned by `privateKey()`).
  static PairingHandshake fromPrivateKey(std::span<const std::uint8_t> privateKey);

  PairingHandshake(const PairingHandshake& other);
  PairingHandshake(PairingHandshake&& other) noexcept = default;
  PairingHandshake& operator=(const PairingHandshake& other);
  PairingHandshake& operator=(PairingHandshake&& other) noexcept = default;
  ~PairingHandshake() = default;

  // X9.63 uncompressed form: 0x04, X, Y (65 bytes).
  std::vector<std::uint8_t> publicKey() const;
  // The raw 32-byte scalar, for storing with a pending code.
  SecureBytes privateKey() const;

  // The 32-byte mirror key shared with the holder of `peerPublicKey` over `transcript`.
  SecureBytes derivePairingKey(std::span<const std::uint8_t> peerPublicKey,
                               std::span<const std::uint8_t> transcript) const;
  // HMAC-SHA256 of `transcript` under derivePairingKey(peerPublicKey, transcript) (32 bytes).
  std::vector<std::uint8_t> pairingProof(std::span<const std::uint8_t> peerPublicKey,
                                         std::span<const std::uint8_t> transcript) const;

 private:
  struct KeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept;
  };
  using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

  explicit PairingHandshake(Key key);
  Key key_;
};

// The bytes both sides authenticate: UTF-8 of recordName + ":" + deviceID + ":" + recipientID.
std::vector<std::uint8_t> pairingTranscript(std::string_view recordName, std::string_view deviceID,
                                            std::string_view recipientID);

// True when `proof` is the pairing proof of `transcript` under `pairingKey` (the key the verifying
// side derived itself). Constant time; a proof of the wrong length is simply invalid. A proof that
// does not validate is not an error here: the verifying side decides what to report.
bool isValidPairingProof(std::span<const std::uint8_t> pairingKey, std::span<const std::uint8_t> transcript,
                         std::span<const std::uint8_t> proof);

}  // namespace ravelind
