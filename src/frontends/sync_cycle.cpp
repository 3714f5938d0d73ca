/*
 * Carries one cycle from the phone-written preferences to the published mirror. The preferences
 * are fetched once and steer what follows: which paired keys remain, how many days are collected
 * and what the filter lets through. Keys are chosen before the collection, so a cycle with no
 * phone to serve fails before it collects anything.
 */
#include "frontends/sync_cycle.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "collect/mirror_preferences.h"
#include "json/json_reader.h"
#include "model/fleet_error.h"
#include "platform/error.h"

namespace ravelind {
namespace {

constexpr std::int64_t kDefaultUsageDays = 90;
constexpr std::int64_t kLongestUsageDays = 366;

}  // namespace

FleetPreferences fetchFleetPreferences(CloudKitTransport& transport) {
  std::optional<Record> record = transport.fetchRecord(kPreferencesRecordName);
  if (!record) return {};
  const RecordBytes* payload = record->get<RecordBytes>("payload");
  if (payload == nullptr) return {};
  return decodeJson<FleetPreferences>(
      std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
}

std::vector<PairedMirrorKey> keysToPublish(std::vector<PairedMirrorKey> peers, const FleetPreferences& preferences,
                                           std::string_view deviceID) {
  if (preferences.revokedBefore) {
    auto revoked = preferences.revokedBefore->find(std::string(deviceID));
    if (revoked != preferences.revokedBefore->end()) {
      Date before = revoked->second;
      // The bound is inclusive: a key paired at the very moment of revocation goes too, and only a
      // later pairing counts again.
      std::erase_if(peers, [before](const PairedMirrorKey& key) { return key.pairedAt <= before; });
    }
  }
  if (peers.empty()) throw FleetError::invalidPairing(kNoPhoneMessage);
  if (preferences.removedDeviceIDs.contains(std::string(deviceID))) {
    throw FleetError::invalidPairing(kComputerRemovedMessage);
  }
  return peers;
}

std::int64_t syncUsageDays(const PrivacyPreferences& privacy) {
  if (!privacy.usageRetentionDays) return kDefaultUsageDays;
  // A stored 0 or negative count becomes 1, and 1000 becomes 366.
  return std::clamp<std::int64_t>(*privacy.usageRetentionDays, 1, kLongestUsageDays);
}

SyncOutcome runSyncCycle(SyncParts& parts, std::stop_token stop) {
  // Only completes what phones claimed meanwhile; the keys are read again just below.
  (void)parts.broker.pollPairings();
  FleetPreferences preferences = fetchFleetPreferences(parts.transport);
  std::vector<PairedMirrorKey> keys = keysToPublish(parts.broker.peers(), preferences, parts.device.id);

  // One instant serves both the collection and the filter, so their day limits are measured from
  // the same point.
  Date now = currentTime();
  // The history retention goes in as the phone stored it: the collector and the privacy filter
  // each bound it themselves, so neither 0 nor a huge count can leave the clock's range.
  DeviceMirror mirror =
      parts.collector.collect(now, preferences.privacy.historyRetentionDays, syncUsageDays(preferences.privacy));
  // The token is handed to neither the collector nor the publisher, so this is the one place where
  // a stop takes effect.
  if (stop.stop_requested()) throw Cancelled();
  DeviceMirror published = applyPreferences(std::move(mirror), preferences, now);
  parts.publisher.publish(published, keys, parts.transport);
  // Counted after the filter, so the number matches what the phones were sent.
  return {published.sessions.size(), keys.size()};
}

}  // namespace ravelind
