// One sync cycle: publish this computer's mirror, filtered by the user's preferences, to every
// phone that still counts as paired.
//
// In order: complete the pairings phones claimed meanwhile; read the phone-written preferences
// record; keep the paired keys made after this computer's revocation time; stop when none is left
// or the phone removed this computer; collect; apply the privacy preferences and connector
// switches; publish to each kept phone in turn.
//
// Ownership: the cycle only borrows what `SyncParts` names; the caller keeps them for as many
// cycles as it runs (the collector and publisher carry what makes later cycles cheap). Nothing of
// one cycle's mirror or preferences outlives it.
//
// Failures: FleetError invalidPairing with kNoPhoneMessage or kComputerRemovedMessage; preferences
// bytes that do not decode (the decoding error, unchanged); and whatever the broker, the transport,
// the collector and the publisher throw. The first failed phone ends the cycle, and the phones
// after it get nothing that time. A stop requested while it collects ends the cycle with
// Cancelled before anything is published.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "cloud/cloudkit_transport.h"
#include "cloud/mirror_publisher.h"
#include "cloud/pairing_broker.h"
#include "collect/local_harness_collector.h"
#include "model/device.h"
#include "model/preferences.h"

namespace ravelind {

inline constexpr std::string_view kPreferencesRecordName = "preferences-v1";
inline constexpr const char* kNoPhoneMessage = "Pair an iPhone before starting sync.";
inline constexpr const char* kComputerRemovedMessage = "This computer was removed on iPhone. Pair it again to resume.";

// What a cycle works with; all of it borrowed.
struct SyncParts {
  LocalHarnessCollector& collector;
  CloudKitTransport& transport;
  CloudPairingBroker& broker;  // computer role, configured for the signed-in account
  const Device& device;        // this computer; its id is how the preferences name it
  MirrorPublisher& publisher;
};

struct SyncOutcome {
  std::size_t sessions = 0;  // in the published mirror
  std::size_t phones = 0;    // the mirror was published to
};

// The preferences record's payload decoded, or the defaults when there is no record, no "payload"
// field or a field that holds anything but bytes.
[[nodiscard]] FleetPreferences fetchFleetPreferences(CloudKitTransport& transport);

// The keys paired after the preferences' revocation time for `deviceID`, in their order; the
// failures of the pairing checks (no key left first, then a removed computer).
[[nodiscard]] std::vector<PairedMirrorKey> keysToPublish(std::vector<PairedMirrorKey> peers,
                                                         const FleetPreferences& preferences,
                                                         std::string_view deviceID);

// How many days of usage the cycle collects: 90 without a setting, else the setting in 1…366.
[[nodiscard]] std::int64_t syncUsageDays(const PrivacyPreferences& privacy);

SyncOutcome runSyncCycle(SyncParts& parts, std::stop_token stop = {});

}  // namespace ravelind
