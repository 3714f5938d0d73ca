// The pairing broker's values and its persisted state: pending codes, paired phones' mirror keys,
// the token a front end shows, and the state's JSON form kept in the keychain item
// "pairing-<hexDigest(account)>".
//
// JSON form, keys sorted, dates in the record form (whole seconds, UTC, "Z"), bytes in standard
// Base64 with padding:
//   {"peers":[{"deviceID":"…","key":"<Base64>","pairedAt":"…","recipientID":"…"}],
//    "pending":[{"expiresAt":"…","privateKey":"<Base64>","recordName":"pair-…"}]}
// Decoding is strict: every field present with its JSON kind, Base64 without white space, and
// both secrets exactly 32 bytes; anything else is one decoding Error (json/json_reader.h domain),
// and no partial state is returned.
//
// Secrets (`privateKey`, `key`) live in SecureBytes. The encoded JSON necessarily holds them too:
// `encodePairingState` returns it in a buffer that wipes itself. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/crypto_secure_bytes.h"
#include "json/date.h"
#include "model/device.h"

namespace ravelind {

// One code this side created and has not completed.
struct PendingPairing {
  std::string recordName;  // "pair-" + hex digest of the code
  SecureBytes privateKey;  // raw 32-byte P-256 scalar of the code's handshake
  Date expiresAt;
  friend bool operator==(const PendingPairing&, const PendingPairing&) = default;
};

// One paired phone's mirror key; at most one per (deviceID, recipientID).
struct PairedMirrorKey {
  std::string deviceID;     // the computer's Device id
  std::string recipientID;  // the phone's recipient identifier
  SecureBytes key;          // 32-byte mirror key
  Date pairedAt;
  friend bool operator==(const PairedMirrorKey&, const PairedMirrorKey&) = default;
};

struct PairingState {
  std::vector<PendingPairing> pending;
  std::vector<PairedMirrorKey> peers;
  friend bool operator==(const PairingState&, const PairingState&) = default;
};

// What a front end shows while waiting for the other side.
struct PairingToken {
  std::string code;     // display form, "ABC-234"
  std::string payload;  // QR payload, "ravelind://pair?v=1&code=ABC-234"
  Date expiresAt;
  DevicePlatform platform = DevicePlatform::linux;
  friend bool operator==(const PairingToken&, const PairingToken&) = default;
};

// The QR payload of a code in display form.
[[nodiscard]] std::string pairingPayload(std::string_view displayCode);

// The state's JSON (UTF-8) in a self-wiping buffer. Throws an encoding Error only for a state
// that cannot be written (never for one built by the broker).
[[nodiscard]] SecureBytes encodePairingState(const PairingState& state);
// The state in `json`, or a decoding Error.
[[nodiscard]] PairingState decodePairingState(std::string_view json);

// Standard Base64 (RFC 4648 section 4) with padding.
[[nodiscard]] std::string encodeBase64(std::span<const std::uint8_t> bytes);
// The bytes of strict Base64 (padding required, no white space), or nothing.
[[nodiscard]] std::optional<SecureBytes> decodeBase64(std::string_view text);

}  // namespace ravelind
