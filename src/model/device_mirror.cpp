/*
 * Converts the device mirror, its harness records, the sync status and the fleet snapshot to and
 * from JSON. Each encode writes its members between beginObject and endObject with the keys in
 * alphabetical order, and each decode looks the keys up by name and fills a fresh record. The
 * outer records hand their members to the codecs of the member types, so one harness codec serves
 * both the mirror and the snapshot. The two entry points for mirrors run the same encoder and
 * differ only in whether the text is returned whole or offered in pieces. Every key is spelled
 * once in encode and once in decode, and the two must change together.
 */
#include "model/device_mirror.h"

namespace ravelind {

std::string encodeMirror(const DeviceMirror& mirror) { return encodeJson(mirror); }

void encodeMirrorInPieces(const DeviceMirror& mirror, std::size_t minBytes,
                          const std::function<void(std::string& text, bool last)>& offer) {
  // Declared before the writer that fills it, so it is destroyed after the writer.
  std::string text;
  JsonWriter writer(text);
  // Must be set before the value is written, because the pieces are offered while writer.value
  // runs. The lambda borrows `offer` by reference, which is enough since the writer does not
  // outlive this call.
  writer.setPieceHandler([&](std::string& out) { offer(out, false); }, minBytes);
  writer.value(mirror);
  // Hands over whatever the earlier calls left behind. If minBytes is larger than the whole
  // document, this is the only call and it carries everything. It is made even when the text is
  // empty, so the receiver can rely on seeing `last` true once after a successful encoding.
  offer(text, true);
}

// Members are written in key order, not in the order the struct declares them. A new member
// belongs at its alphabetical place, so that the output keeps one predictable order.
void JsonCodec<HarnessInstance>::encode(JsonWriter& w, const HarnessInstance& v) {
  w.beginObject();
  w.field("accountID", v.accountID);
  w.field("capabilities", v.capabilities);
  w.field("deviceID", v.deviceID);
  w.field("eventsEnabled", v.eventsEnabled);
  w.field("id", v.id);
  w.field("kind", v.kind);
  w.field("lastError", v.lastError);
  w.field("lastEventAt", v.lastEventAt);
  w.field("quotaSummary", v.quotaSummary);
  w.field("runningSessions", v.runningSessions);
  w.field("source", v.source);
  w.field("state", v.state);
  w.field("tokensToday", v.tokensToday);
  w.field("version", v.version);
  w.field("waitingSessions", v.waitingSessions);
  w.endObject();
}

// The version, account id, last event time and last error may be absent and then stay empty. The
// other keys are required, so struct defaults such as eventsEnabled = true do not stand in for a
// missing key.
HarnessInstance JsonCodec<HarnessInstance>::decode(JsonElement e) {
  ObjectReader r(e);
  HarnessInstance v;
  v.id = r.required<std::string>("id");
  v.kind = r.required<HarnessKind>("kind");
  v.deviceID = r.required<std::string>("deviceID");
  v.state = r.required<HarnessState>("state");
  v.version = r.optional<std::string>("version");
  v.source = r.required<std::string>("source");
  v.capabilities = r.required<CapabilityMatrix>("capabilities");
  v.tokensToday = r.required<std::int64_t>("tokensToday");
  v.runningSessions = r.required<std::int64_t>("runningSessions");
  v.waitingSessions = r.required<std::int64_t>("waitingSessions");
  v.accountID = r.optional<std::string>("accountID");
  v.quotaSummary = r.required<std::string>("quotaSummary");
  v.eventsEnabled = r.required<bool>("eventsEnabled");
  v.lastEventAt = r.optional<Date>("lastEventAt");
  v.lastError = r.optional<std::string>("lastError");
  return v;
}

void JsonCodec<DeviceMirror>::encode(JsonWriter& w, const DeviceMirror& v) {
  w.beginObject();
  w.field("accounts", v.accounts);
  w.field("alerts", v.alerts);
  w.field("device", v.device);
  w.field("generatedAt", v.generatedAt);
  w.field("harnesses", v.harnesses);
  w.field("schemaVersion", v.schemaVersion);
  w.field("sessions", v.sessions);
  w.field("timelines", v.timelines);
  w.field("usage", v.usage);
  w.endObject();
}

// Reads by key, so the order of these lines need not match the order in which encode writes.
DeviceMirror JsonCodec<DeviceMirror>::decode(JsonElement e) {
  ObjectReader r(e);
  DeviceMirror v;
  // Kept as read and not compared with kSchemaVersion, so a mirror that is decoded and encoded
  // again carries the number it came with.
  v.schemaVersion = r.required<std::int64_t>("schemaVersion");
  v.generatedAt = r.required<Date>("generatedAt");
  v.device = r.required<Device>("device");
  v.harnesses = r.required<std::vector<HarnessInstance>>("harnesses");
  // Decoded into a new vector, so the list starts out sharing its items with no other mirror.
  v.sessions = r.required<SharedList<AgentSession>>("sessions");
  v.accounts = r.required<std::vector<ProviderAccount>>("accounts");
  v.alerts = r.required<std::vector<FleetAlert>>("alerts");
  v.timelines = r.required<JsonMap<SharedList<TimelineEvent>>>("timelines");
  // Absence is kept apart from an empty list: no key leaves the optional empty, while an empty
  // array gives a list of size 0.
  v.usage = r.optional<UsageList>("usage");
  return v;
}

void JsonCodec<SyncStatus>::encode(JsonWriter& w, const SyncStatus& v) {
  w.beginObject();
  w.field("cacheBytes", v.cacheBytes);
  w.field("isHealthy", v.isHealthy);
  w.field("lastSyncAt", v.lastSyncAt);
  w.field("latencyMs", v.latencyMs);
  w.field("syncErrors7d", v.syncErrors7d);
  w.field("transport", v.transport);
  w.endObject();
}

// All six keys are required, so a status is read complete or not at all.
SyncStatus JsonCodec<SyncStatus>::decode(JsonElement e) {
  ObjectReader r(e);
  SyncStatus v;
  v.lastSyncAt = r.required<Date>("lastSyncAt");
  v.latencyMs = r.required<std::int64_t>("latencyMs");
  v.transport = r.required<std::string>("transport");
  v.isHealthy = r.required<bool>("isHealthy");
  v.syncErrors7d = r.required<std::int64_t>("syncErrors7d");
  v.cacheBytes = r.required<std::int64_t>("cacheBytes");
  return v;
}

void JsonCodec<FleetSnapshot>::encode(JsonWriter& w, const FleetSnapshot& v) {
  w.beginObject();
  w.field("accounts", v.accounts);
  w.field("alerts", v.alerts);
  w.field("clusterTokensPerSecond", v.clusterTokensPerSecond);
  w.field("devices", v.devices);
  w.field("harnesses", v.harnesses);
  w.field("isDemo", v.isDemo);
  w.field("latestCompanionVersion", v.latestCompanionVersion);
  w.field("sessions", v.sessions);
  w.field("sync", v.sync);
  w.field("usage", v.usage);
  w.endObject();
}

// Sessions are a plain vector here and a SharedList in the mirror, yet both have the same JSON
// form, because the SharedList codec passes its items to the vector codec.
FleetSnapshot JsonCodec<FleetSnapshot>::decode(JsonElement e) {
  ObjectReader r(e);
  FleetSnapshot v;
  v.devices = r.required<std::vector<Device>>("devices");
  v.harnesses = r.required<std::vector<HarnessInstance>>("harnesses");
  v.sessions = r.required<std::vector<AgentSession>>("sessions");
  v.accounts = r.required<std::vector<ProviderAccount>>("accounts");
  v.alerts = r.required<std::vector<FleetAlert>>("alerts");
  v.sync = r.required<SyncStatus>("sync");
  v.latestCompanionVersion = r.required<std::string>("latestCompanionVersion");
  v.clusterTokensPerSecond = r.required<double>("clusterTokensPerSecond");
  // Has three states: absent, false and true. Testing the optional itself asks only whether the
  // key was there.
  v.isDemo = r.optional<bool>("isDemo");
  v.usage = r.optional<std::vector<UsageSample>>("usage");
  return v;
}

}  // namespace ravelind
