/*
 * Turns the broker's pairing state into JSON for the keychain item and back again. Encoding goes
 * from the state codec down to the codecs of its entries, and secret keys are written as Base64
 * through buffers that are reserved in advance and wiped afterwards. Decoding takes the same path
 * in reverse, and one missing field, malformed Base64 text or key of the wrong length fails the
 * whole state. The size estimate and the codecs depend on each other: a field added to a codec
 * must also be counted in the estimate.
 */
#include "cloud/pairing_broker_state.h"

#include <openssl/crypto.h>

#include <array>

#include "cloud/pairing_handshake.h"
#include "json/codec.h"

namespace ravelind {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Rounds up to whole groups of three bytes: 32 bytes give 34 / 3 = 11 groups, so 44 characters.
std::size_t base64Length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

void appendBase64(std::string& out, std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  // Three bytes form a 24-bit group that is cut into four 6-bit digits from the top: the bytes of
  // "Man" give 19, 22, 5 and 46, so "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64Alphabet[(group >> shift) & 0x3F];
  }
  std::size_t left = bytes.size() - i;
  if (left == 0) return;
  // One or two bytes are left, and the missing low bits stay zero, as decodeBase64 demands. A
  // single byte 0xFF gives the digits 63 and 48, so "/w==".
  std::uint32_t group = std::uint32_t{bytes[i]} << 16;
  if (left == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
  out += kBase64Alphabet[(group >> 18) & 0x3F];
  out += kBase64Alphabet[(group >> 12) & 0x3F];
  out += left == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
  out += '=';
}

// '=' gives -1 like any other foreign character, so decodeBase64 has to accept padding before it
// asks here.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A string whose whole buffer is wiped when it goes away. Its capacity is reserved up front by the
// caller so that no reallocation leaves an unwiped copy behind.
struct WipedString {
  std::string text;
  explicit WipedString(std::size_t capacity) { text.reserve(capacity); }
  ~WipedString() { OPENSSL_cleanse(text.data(), text.capacity()); }
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
};

// Encodes a secret as a JSON string value through a wiped temporary.
void writeSecret(JsonWriter& writer, std::string_view key, const SecureBytes& secret) {
  // base64Length is the exact number of characters appended, so the text never outgrows the
  // reserved buffer.
  WipedString text(base64Length(secret.size()) + 1);
  appendBase64(text.text, secret);
  writer.key(key);
  writer.string(text.text);
}

SecureBytes readSecret(JsonElement element) {
  auto bytes = decodeBase64(readString(element));
  if (!bytes) failDecoding(DecodingErrorKind::dataCorrupted, "The data is not valid Base64.");
  // Text can be valid Base64 and still hold a key of the wrong length, so the size is checked
  // separately.
  if (bytes->size() != kPairingKeySize) {
    failDecoding(DecodingErrorKind::dataCorrupted, "Expected " + std::to_string(kPairingKeySize) + " bytes.");
  }
  return std::move(*bytes);
}

// Reads a secret field with the key in the failure's path.
SecureBytes requiredSecret(const ObjectReader& reader, std::string_view key) {
  auto found = reader.object().at_key(key);
  if (found.error()) failDecoding(DecodingErrorKind::keyNotFound, "No value for key \"" + std::string(key) + "\".");
  try {
    // Only failures of the value itself get the key added to their path; a missing key is reported
    // above, with its name in the message. The bare `throw` passes on the same, amended exception.
    return readSecret(found.value());
  } catch (DecodeFailure& failure) {
    failure.prependKey(key);
    throw;
  }
}

// An upper bound of the encoded size, so that the buffer never moves: JSON escaping makes at most
// 6 bytes of one ("/" in Base64 becomes "\/", 2), a date is 22 bytes with its quotes, and each
// entry's punctuation and keys fit in 96.
std::size_t encodedBound(const PairingState& state) {
  // One peer with two 36-character ids and a 32-byte key adds 96 + 432 + 88 + 2 + 22 = 640 to the
  // initial 64, so 704 bytes are reserved. Too low a bound would let the string reallocate and
  // leave key text in freed memory.
  std::size_t bound = 64;
  for (const auto& entry : state.pending) {
    bound += 96 + 6 * entry.recordName.size() + 2 * base64Length(entry.privateKey.size()) + 2 + 22;
  }
  for (const auto& peer : state.peers) {
    bound += 96 + 6 * (peer.deviceID.size() + peer.recipientID.size()) + 2 * base64Length(peer.key.size()) + 2 + 22;
  }
  return bound;
}

}  // namespace

template <>
struct JsonCodec<PendingPairing> {
  static void encode(JsonWriter& w, const PendingPairing& v) {
    w.beginObject();
    w.field("expiresAt", v.expiresAt);
    writeSecret(w, "privateKey", v.privateKey);
    w.field("recordName", v.recordName);
    w.endObject();
  }
  static PendingPairing decode(JsonElement e) {
    ObjectReader reader(e);
    PendingPairing entry;
    entry.expiresAt = reader.required<Date>("expiresAt");
    entry.privateKey = requiredSecret(reader, "privateKey");
    entry.recordName = reader.required<std::string>("recordName");
    return entry;
  }
};

template <>
struct JsonCodec<PairedMirrorKey> {
  static void encode(JsonWriter& w, const PairedMirrorKey& v) {
    w.beginObject();
    w.field("deviceID", v.deviceID);
    writeSecret(w, "key", v.key);
    w.field("pairedAt", v.pairedAt);
    w.field("recipientID", v.recipientID);
    w.endObject();
  }
  static PairedMirrorKey decode(JsonElement e) {
    ObjectReader reader(e);
    PairedMirrorKey peer;
    peer.deviceID = reader.required<std::string>("deviceID");
    peer.key = requiredSecret(reader, "key");
    peer.pairedAt = reader.required<Date>("pairedAt");
    peer.recipientID = reader.required<std::string>("recipientID");
    return peer;
  }
};

template <>
struct JsonCodec<PairingState> {
  static void encode(JsonWriter& w, const PairingState& v) {
    w.beginObject();
    w.field("peers", v.peers);
    w.field("pending", v.pending);
    w.endObject();
  }
  // Both lists must be present, even when empty. Another required field here would make items
  // saved without it fail to load in configurePairing.
  static PairingState decode(JsonElement e) {
    ObjectReader reader(e);
    PairingState state;
    state.peers = reader.required<std::vector<PairedMirrorKey>>("peers");
    state.pending = reader.required<std::vector<PendingPairing>>("pending");
    return state;
  }
};

// The code goes into the query as it stands, without percent-encoding, so it must hold only
// characters that a URL allows there.
std::string pairingPayload(std::string_view displayCode) {
  return "ravelind://pair?v=1&code=" + std::string(displayCode);
}

SecureBytes encodePairingState(const PairingState& state) {
  WipedString out(encodedBound(state));
  JsonWriter writer(out.text);
  writer.value(state);
  // The result is copied out before `out` is destroyed and its buffer wiped.
  return SecureBytes(std::span(reinterpret_cast<const std::uint8_t*>(out.text.data()), out.text.size()));
}

PairingState decodePairingState(std::string_view json) { return decodeJson<PairingState>(json); }

// Returns an ordinary string that nobody wipes; the codecs use writeSecret for keys instead.
std::string encodeBase64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(base64Length(bytes.size()));
  appendBase64(out, bytes);
  return out;
}

std::optional<SecureBytes> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Non-empty text has at least four characters here, so looking at the second to last is in
  // range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // 44 characters with one '=' give 11 * 3 - 1 = 32 bytes.
  SecureBytes bytes(text.size() / 4 * 3 - padding);
  std::size_t written = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      int value = 0;
      // Padding counts only in the final places of the last group. In "A===" `padding` is 2, so
      // the '=' at index 1 falls through to base64Value and the text is refused.
      if (c == '=' && last && j >= 4 - padding) {
        value = 0;
      } else {
        value = base64Value(c);
        if (value < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    std::array<std::uint8_t, 3> three{static_cast<std::uint8_t>(group >> 16), static_cast<std::uint8_t>(group >> 8),
                                      static_cast<std::uint8_t>(group)};
    // "Zg==" leaves 0x66 and a zero byte, so one byte is taken; "Zh==" leaves 0x66 and 0x10 and is
    // refused.
    std::size_t take = last ? 3 - padding : 3;
    // Bits below the last byte must be zero, so each byte string has exactly one encoding.
    if (last && padding > 0 && three[take] != 0) return std::nullopt;
    for (std::size_t k = 0; k < take; ++k) bytes.data()[written++] = three[k];
    OPENSSL_cleanse(three.data(), three.size());
  }
  return bytes;
}

}  // namespace ravelind
