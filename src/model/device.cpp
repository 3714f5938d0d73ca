/*
 * Turns a device, with its hardware spec, telemetry and power source, into JSON and back. A device
 * contains a spec and a telemetry reading, and the telemetry contains the power source, so each
 * level has a codec of its own. Three of them are flat lists of fields. The power source is a
 * choice between cases, written as an object whose single key names the case and whose value is an
 * object with that case's details.
 */
#include "model/device.h"

#include <array>

namespace ravelind {

void JsonCodec<PowerSource>::encode(JsonWriter& w, const PowerSource& v) {
  w.beginObject();
  // On mains with the battery at 80 percent this writes {"ac":{"batteryPercent":80}}, and on
  // battery {"battery":{"percent":80}}.
  if (const auto* ac = std::get_if<PowerSource::Ac>(&v.value)) {
    w.key("ac");
    w.beginObject();
    w.field("batteryPercent", ac->batteryPercent);
    w.endObject();
  } else if (const auto* battery = std::get_if<PowerSource::Battery>(&v.value)) {
    w.key("battery");
    w.beginObject();
    w.field("percent", battery->percent);
    w.endObject();
  } else {
    // Has no details but still gets an empty object, so decode can treat the value under the key
    // alike in all cases. This branch takes whatever the two tests above do not match, so a case
    // added to PowerSource needs its own branch before it.
    w.key("desktop");
    w.beginObject();
    w.endObject();
  }
  w.endObject();
}

PowerSource JsonCodec<PowerSource>::decode(JsonElement e) {
  simdjson::dom::object object = readObject(e);
  static constexpr std::array<std::string_view, 3> kCases{"ac", "battery", "desktop"};
  // Counts the matches instead of stopping at the first, so an object with both "ac" and "battery"
  // is refused, as is one with neither. Keys outside kCases are passed over and do not count.
  int found = 0;
  std::string_view which;
  JsonElement inner;
  for (auto [key, value] : object) {
    for (std::string_view name : kCases) {
      if (key == name) {
        ++found;
        // Points into the static table rather than at the parsed key, so the name does not depend
        // on the document's memory.
        which = name;
        inner = value;
      }
    }
  }
  // Must come before `inner` is used, which is set only when a key matched.
  if (found != 1) failDecoding(DecodingErrorKind::typeMismatch, "Invalid number of keys found, expected one.");
  try {
    ObjectReader r(inner);
    // On mains the battery level may be missing; on battery the percentage must be there.
    if (which == "ac") return PowerSource::ac(r.optional<std::int64_t>("batteryPercent"));
    if (which == "battery") return PowerSource::battery(r.required<std::int64_t>("percent"));
    return PowerSource::desktop();
  } catch (DecodeFailure& failure) {
    // The reader of the inner object does not know which key it sat under, so the case name is
    // added to the failure here. Catching by reference and rethrowing with a bare throw keeps that
    // change.
    failure.prependKey(which);
    throw;
  }
}

void JsonCodec<DeviceSpec>::encode(JsonWriter& w, const DeviceSpec& v) {
  w.beginObject();
  w.field("chip", v.chip);
  w.field("cpuCores", v.cpuCores);
  w.field("gpuCores", v.gpuCores);
  w.field("gpuName", v.gpuName);
  w.field("memoryGB", v.memoryGB);
  w.endObject();
}

DeviceSpec JsonCodec<DeviceSpec>::decode(JsonElement e) {
  ObjectReader r(e);
  DeviceSpec v;
  v.chip = r.required<std::string>("chip");
  v.cpuCores = r.required<std::int64_t>("cpuCores");
  // The two GPU fields are optional independently, so either can be present without the other.
  v.gpuCores = r.optional<std::int64_t>("gpuCores");
  v.gpuName = r.optional<std::string>("gpuName");
  v.memoryGB = r.required<std::int64_t>("memoryGB");
  return v;
}

void JsonCodec<DeviceTelemetry>::encode(JsonWriter& w, const DeviceTelemetry& v) {
  w.beginObject();
  w.field("cpuLoad", v.cpuLoad);
  w.field("memoryUsedGB", v.memoryUsedGB);
  w.field("power", v.power);
  w.field("swapUsedGB", v.swapUsedGB);
  w.field("thermal", v.thermal);
  w.endObject();
}

DeviceTelemetry JsonCodec<DeviceTelemetry>::decode(JsonElement e) {
  ObjectReader r(e);
  DeviceTelemetry v;
  v.cpuLoad = r.required<double>("cpuLoad");
  v.memoryUsedGB = r.required<double>("memoryUsedGB");
  v.thermal = r.required<ThermalState>("thermal");
  v.power = r.required<PowerSource>("power");
  v.swapUsedGB = r.required<double>("swapUsedGB");
  return v;
}

void JsonCodec<Device>::encode(JsonWriter& w, const Device& v) {
  w.beginObject();
  w.field("badge", v.badge);
  w.field("companionVersion", v.companionVersion);
  w.field("formFactor", v.formFactor);
  w.field("hostname", v.hostname);
  w.field("id", v.id);
  w.field("lastSyncAt", v.lastSyncAt);
  w.field("lowPowerTelemetry", v.lowPowerTelemetry);
  w.field("name", v.name);
  w.field("nodeTag", v.nodeTag);
  w.field("osVersion", v.osVersion);
  w.field("pairedAt", v.pairedAt);
  w.field("platform", v.platform);
  w.field("shortName", v.shortName);
  w.field("spec", v.spec);
  w.field("state", v.state);
  w.field("telemetry", v.telemetry);
  w.field("tokensToday", v.tokensToday);
  w.field("tokensYesterday", v.tokensYesterday);
  w.endObject();
}

Device JsonCodec<Device>::decode(JsonElement e) {
  ObjectReader r(e);
  Device v;
  v.id = r.required<std::string>("id");
  v.name = r.required<std::string>("name");
  v.shortName = r.required<std::string>("shortName");
  v.hostname = r.required<std::string>("hostname");
  v.nodeTag = r.required<std::string>("nodeTag");
  v.platform = r.required<DevicePlatform>("platform");
  v.formFactor = r.required<DeviceFormFactor>("formFactor");
  v.osVersion = r.required<std::string>("osVersion");
  v.spec = r.required<DeviceSpec>("spec");
  v.state = r.required<ConnectionState>("state");
  v.lastSyncAt = r.required<Date>("lastSyncAt");
  v.lowPowerTelemetry = r.required<bool>("lowPowerTelemetry");
  v.companionVersion = r.required<std::string>("companionVersion");
  v.telemetry = r.required<DeviceTelemetry>("telemetry");
  v.tokensToday = r.required<std::int64_t>("tokensToday");
  v.tokensYesterday = r.required<std::int64_t>("tokensYesterday");
  // The one field of a device that may be absent. A new field read as required would make records
  // without it fail to decode.
  v.badge = r.optional<std::string>("badge");
  v.pairedAt = r.required<Date>("pairedAt");
  return v;
}

}  // namespace ravelind
