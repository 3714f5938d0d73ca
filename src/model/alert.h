// Alerts the phone shows about a computer, its sessions and accounts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"

namespace ravelind {

// Describes an alert as a plain value that names its devices in a list and may point to a session
// and an account by id, together with the spelled names of its kinds and the codec that carries it
// to JSON and back.
enum class AlertKind { quotaLow, approvalRequired, runCompleted, runFailed, deviceIdle, deviceOffline, connectorError };
template <>
struct EnumNames<AlertKind> {
  // Names stand in enumerator order, so a kind added or moved above needs the same change here.
  static constexpr std::array<std::string_view, 7> names{"quotaLow",   "approvalRequired", "runCompleted",  "runFailed",
                                                         "deviceIdle", "deviceOffline",    "connectorError"};
};

struct FleetAlert {
  std::string id;
  AlertKind kind = AlertKind::quotaLow;
  std::string title;
  std::string message;
  std::optional<std::string> badge;
  std::optional<std::string> command;
  std::vector<std::string> deviceIDs;
  std::optional<std::string> sessionID;
  std::optional<std::string> accountID;
  Date createdAt;
  bool isRead = false;
  // Compares isRead too, so marking an alert as read makes it unequal to its earlier copy.
  bool operator==(const FleetAlert&) const = default;
};

template <>
struct JsonCodec<FleetAlert> {
  static void encode(JsonWriter& w, const FleetAlert& v);
  static FleetAlert decode(JsonElement e);
};

}  // namespace ravelind
