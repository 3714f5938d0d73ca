// The device mirror: the one document a computer publishes about itself. Also the harness
// instance record inside it and the fleet-wide view records of the shared model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"
#include "model/account.h"
#include "model/agent_session.h"
#include "model/alert.h"
#include "model/device.h"
#include "model/harness_kind.h"
#include "model/shared_list.h"
#include "model/usage_list.h"

namespace ravelind {

// One harness on one computer.
struct HarnessInstance {
  std::string id;  // device id + ":" + harness raw string
  HarnessKind kind = HarnessKind::claudeCode;
  std::string deviceID;
  HarnessState state = HarnessState::discovered;
  std::optional<std::string> version;
  std::string source;
  CapabilityMatrix capabilities;
  std::int64_t tokensToday = 0;
  std::int64_t runningSessions = 0;
  std::int64_t waitingSessions = 0;
  std::optional<std::string> accountID;
  std::string quotaSummary;
  bool eventsEnabled = true;
  std::optional<Date> lastEventAt;
  std::optional<std::string> lastError;
  bool operator==(const HarnessInstance&) const = default;
};

struct DeviceMirror {
  static constexpr std::int64_t kSchemaVersion = 1;

  std::int64_t schemaVersion = kSchemaVersion;
  Date generatedAt;
  Device device;
  std::vector<HarnessInstance> harnesses;
  SharedList<AgentSession> sessions;
  std::vector<ProviderAccount> accounts;
  std::vector<FleetAlert> alerts;
  JsonMap<SharedList<TimelineEvent>> timelines;  // by session id; a session may have no key
  std::optional<UsageList> usage;                // absent: the computer sent none
};

struct SyncStatus {
  Date lastSyncAt;
  std::int64_t latencyMs = 0;
  std::string transport;
  bool isHealthy = false;
  std::int64_t syncErrors7d = 0;
  std::int64_t cacheBytes = 0;
  bool operator==(const SyncStatus&) const = default;
};

// The fleet-wide view the companion builds; nothing here builds or reads it, only its JSON form
// is shared.
struct FleetSnapshot {
  std::vector<Device> devices;
  std::vector<HarnessInstance> harnesses;
  std::vector<AgentSession> sessions;
  std::vector<ProviderAccount> accounts;
  std::vector<FleetAlert> alerts;
  SyncStatus sync;
  std::string latestCompanionVersion;
  double clusterTokensPerSecond = 0;
  std::optional<bool> isDemo;
  std::optional<std::vector<UsageSample>> usage;
  bool operator==(const FleetSnapshot&) const = default;
};

// The mirror as JSON bytes, as `collect` writes it and the publisher seals it. Throws an encoding
// Error when the mirror holds a number that is not finite.
[[nodiscard]] std::string encodeMirror(const DeviceMirror& mirror);

// The same bytes without ever holding them whole: `offer` is called with the text written so far
// at the seams between the members of the document's two outer levels once it holds `minBytes`
// or more (`last` false), and once at the end with the rest (`last` true). It takes the text by
// clearing it, or leaves it to grow until a later seam; the end's text must be taken. Throws like
// encodeMirror, and passes on what `offer` throws.
void encodeMirrorInPieces(const DeviceMirror& mirror, std::size_t minBytes,
                          const std::function<void(std::string& text, bool last)>& offer);

template <>
struct JsonCodec<HarnessInstance> {
  static void encode(JsonWriter& w, const HarnessInstance& v);
  static HarnessInstance decode(JsonElement e);
};
template <>
struct JsonCodec<DeviceMirror> {
  static void encode(JsonWriter& w, const DeviceMirror& v);
  static DeviceMirror decode(JsonElement e);
};
template <>
struct JsonCodec<SyncStatus> {
  static void encode(JsonWriter& w, const SyncStatus& v);
  static SyncStatus decode(JsonElement e);
};
template <>
struct JsonCodec<FleetSnapshot> {
  static void encode(JsonWriter& w, const FleetSnapshot& v);
  static FleetSnapshot decode(JsonElement e);
};

}  // namespace ravelind
