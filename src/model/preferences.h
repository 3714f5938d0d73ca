// The preferences the user sets on the phone. A new record holds the defaults; reading JSON never
// fills defaults in (every key except `usageRetentionDays` and `revokedBefore` is required).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "json/codec.h"

namespace ravelind {

struct NotificationPreferences {
  bool deviceOffline = true;
  std::int64_t offlineGraceSeconds = 60;
  bool approvalWaiting = true;
  bool taskFinished = true;
  bool quotaLow = true;
  std::int64_t quotaThresholdPercent = 15;
  bool connectorErrors = false;
  bool watchHaptics = true;
  bool criticalAlerts = true;
  bool quietHoursEnabled = true;
  std::int64_t quietStart = 1320;  // minute of the day: 22:00
  std::int64_t quietEnd = 420;     // 07:00
  bool quietHoursAllowApprovals = true;
  bool operator==(const NotificationPreferences&) const = default;
};

struct PrivacyPreferences {
  bool redactPrompts = true;
  bool mirrorBlockedCommands = false;
  bool mirrorFilePaths = false;
  std::int64_t historyRetentionDays = 30;
  std::optional<std::int64_t> usageRetentionDays;  // absent: the mirror assembly's default window
  bool requireFaceID = false;
  bool operator==(const PrivacyPreferences&) const = default;
};

struct FleetPreferences {
  NotificationPreferences notifications;
  PrivacyPreferences privacy;
  JsonMap<std::string> names;
  std::set<std::string> removedDeviceIDs;
  std::set<std::string> readAlertIDs;
  JsonMap<bool> favorites;
  // Keyed by device id + ":" + harness raw string; false silences that harness's events.
  JsonMap<bool> connectorEvents;
  // Per device id: pairings made at or before this instant no longer count.
  std::optional<JsonMap<Date>> revokedBefore;
};

template <>
struct JsonCodec<NotificationPreferences> {
  static void encode(JsonWriter& w, const NotificationPreferences& v);
  static NotificationPreferences decode(JsonElement e);
};
template <>
struct JsonCodec<PrivacyPreferences> {
  static void encode(JsonWriter& w, const PrivacyPreferences& v);
  static PrivacyPreferences decode(JsonElement e);
};
template <>
struct JsonCodec<FleetPreferences> {
  static void encode(JsonWriter& w, const FleetPreferences& v);
  static FleetPreferences decode(JsonElement e);
};

}  // namespace ravelind
