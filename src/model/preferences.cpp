/*
 * Reads and writes the user's preferences as JSON: notification settings, privacy settings and the
 * fleet record that contains both. The fleet codec passes its two nested records to the codecs
 * above it and handles its maps and sets through the generic ones. Encoding writes the keys in
 * alphabetical order, while decoding looks them up by name. A key added on one side must be added
 * on the other, and making it required means that documents written before the change no longer
 * satisfy decode.
 */
#include "model/preferences.h"

namespace ravelind {

void JsonCodec<NotificationPreferences>::encode(JsonWriter& w, const NotificationPreferences& v) {
  w.beginObject();
  w.field("approvalWaiting", v.approvalWaiting);
  w.field("connectorErrors", v.connectorErrors);
  w.field("criticalAlerts", v.criticalAlerts);
  w.field("deviceOffline", v.deviceOffline);
  w.field("offlineGraceSeconds", v.offlineGraceSeconds);
  w.field("quietEnd", v.quietEnd);
  w.field("quietHoursAllowApprovals", v.quietHoursAllowApprovals);
  w.field("quietHoursEnabled", v.quietHoursEnabled);
  w.field("quietStart", v.quietStart);
  w.field("quotaLow", v.quotaLow);
  w.field("quotaThresholdPercent", v.quotaThresholdPercent);
  w.field("taskFinished", v.taskFinished);
  w.field("watchHaptics", v.watchHaptics);
  w.endObject();
}

// All thirteen keys are required. The record starts with the struct's defaults, but each of them
// is overwritten here, so none survives as a silent fallback.
NotificationPreferences JsonCodec<NotificationPreferences>::decode(JsonElement e) {
  ObjectReader r(e);
  NotificationPreferences v;
  v.deviceOffline = r.required<bool>("deviceOffline");
  v.offlineGraceSeconds = r.required<std::int64_t>("offlineGraceSeconds");
  v.approvalWaiting = r.required<bool>("approvalWaiting");
  v.taskFinished = r.required<bool>("taskFinished");
  v.quotaLow = r.required<bool>("quotaLow");
  v.quotaThresholdPercent = r.required<std::int64_t>("quotaThresholdPercent");
  v.connectorErrors = r.required<bool>("connectorErrors");
  v.watchHaptics = r.required<bool>("watchHaptics");
  v.criticalAlerts = r.required<bool>("criticalAlerts");
  v.quietHoursEnabled = r.required<bool>("quietHoursEnabled");
  // Both quiet times are minutes of the day and are stored as read, without a check of range or
  // order. The start may be larger than the end: the defaults 22 * 60 = 1320 and 7 * 60 = 420
  // describe a span that crosses midnight.
  v.quietStart = r.required<std::int64_t>("quietStart");
  v.quietEnd = r.required<std::int64_t>("quietEnd");
  v.quietHoursAllowApprovals = r.required<bool>("quietHoursAllowApprovals");
  return v;
}

void JsonCodec<PrivacyPreferences>::encode(JsonWriter& w, const PrivacyPreferences& v) {
  w.beginObject();
  w.field("historyRetentionDays", v.historyRetentionDays);
  w.field("mirrorBlockedCommands", v.mirrorBlockedCommands);
  w.field("mirrorFilePaths", v.mirrorFilePaths);
  w.field("redactPrompts", v.redactPrompts);
  w.field("requireFaceID", v.requireFaceID);
  w.field("usageRetentionDays", v.usageRetentionDays);
  w.endObject();
}

PrivacyPreferences JsonCodec<PrivacyPreferences>::decode(JsonElement e) {
  ObjectReader r(e);
  PrivacyPreferences v;
  v.redactPrompts = r.required<bool>("redactPrompts");
  v.mirrorBlockedCommands = r.required<bool>("mirrorBlockedCommands");
  v.mirrorFilePaths = r.required<bool>("mirrorFilePaths");
  v.historyRetentionDays = r.required<std::int64_t>("historyRetentionDays");
  // The only optional key of this record. Its absence is kept as an empty optional and not turned
  // into a number, so whoever applies the retention can still tell "not set" from a chosen value.
  v.usageRetentionDays = r.optional<std::int64_t>("usageRetentionDays");
  v.requireFaceID = r.required<bool>("requireFaceID");
  return v;
}

void JsonCodec<FleetPreferences>::encode(JsonWriter& w, const FleetPreferences& v) {
  w.beginObject();
  w.field("connectorEvents", v.connectorEvents);
  w.field("favorites", v.favorites);
  w.field("names", v.names);
  w.field("notifications", v.notifications);
  w.field("privacy", v.privacy);
  w.field("readAlertIDs", v.readAlertIDs);
  w.field("removedDeviceIDs", v.removedDeviceIDs);
  w.field("revokedBefore", v.revokedBefore);
  w.endObject();
}

// The nested records are required as a whole, and their own required keys apply inside them.
FleetPreferences JsonCodec<FleetPreferences>::decode(JsonElement e) {
  ObjectReader r(e);
  FleetPreferences v;
  v.notifications = r.required<NotificationPreferences>("notifications");
  v.privacy = r.required<PrivacyPreferences>("privacy");
  v.names = r.required<JsonMap<std::string>>("names");
  // A set holds each id once and in sorted order, so the order in which ids were added is not
  // kept.
  v.removedDeviceIDs = r.required<std::set<std::string>>("removedDeviceIDs");
  v.readAlertIDs = r.required<std::set<std::string>>("readAlertIDs");
  v.favorites = r.required<JsonMap<bool>>("favorites");
  v.connectorEvents = r.required<JsonMap<bool>>("connectorEvents");
  // No key leaves the optional empty, which differs from an empty map; test the optional before
  // looking up a device id.
  v.revokedBefore = r.optional<JsonMap<Date>>("revokedBefore");
  return v;
}

}  // namespace ravelind
