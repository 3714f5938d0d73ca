// Reading and writing the fields of a "FleetPairing" record, shared by the broker's
// operations. Internal to the broker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cloud/record_store.h"
#include "model/device.h"

namespace ravelind::pairing_record {

inline constexpr std::string_view kRole = "role";
inline constexpr std::string_view kPublicKey = "publicKey";
inline constexpr std::string_view kExpiresAt = "expiresAt";
inline constexpr std::string_view kPlatform = "platform";
inline constexpr std::string_view kRecipientID = "recipientID";
inline constexpr std::string_view kDevice = "device";
inline constexpr std::string_view kPeerKey = "peerKey";
inline constexpr std::string_view kProof = "proof";
inline constexpr std::string_view kState = "state";

inline constexpr std::string_view kRoleComputer = "computer";
inline constexpr std::string_view kRolePhone = "phone";
inline constexpr std::string_view kStateOpen = "open";
inline constexpr std::string_view kStateClaimed = "claimed";
inline constexpr std::string_view kStateComplete = "complete";

// True when the record carries an "expiresAt" date later than `now`.
[[nodiscard]] bool expiresAfter(const Record& record, Date now);
// True when the string field `field` is present and equals `value`.
[[nodiscard]] bool hasString(const Record& record, std::string_view field, std::string_view value);

// The record JSON of a Device, as bytes for the "device" field.
[[nodiscard]] RecordBytes encodeDevice(const Device& device);
// The Device in "device" bytes; a decoding Error when they are not one.
[[nodiscard]] Device decodeDevice(const RecordBytes& bytes);

}  // namespace ravelind::pairing_record
