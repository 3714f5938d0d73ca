// The computer: identity, hardware, live state and power source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "json/codec.h"

namespace ravelind {

// The names array below lists the strings in enumerator order, so linux (2) pairs with names[2]. A
// new platform needs its name at the same position in both lists.
enum class DevicePlatform { macOS, windows, linux };
template <>
struct EnumNames<DevicePlatform> {
  static constexpr std::array<std::string_view, 3> names{"macOS", "windows", "linux"};
};

enum class DeviceFormFactor { laptop, desktop, compactDesktop, server };
template <>
struct EnumNames<DeviceFormFactor> {
  static constexpr std::array<std::string_view, 4> names{"laptop", "desktop", "compactDesktop", "server"};
};

enum class ConnectionState { online, idle, offline };
template <>
struct EnumNames<ConnectionState> {
  static constexpr std::array<std::string_view, 3> names{"online", "idle", "offline"};
};

// Declared from coolest to hottest, with nominal at 0 and critical at 3. Reordering the
// enumerators without the names would pair each moved state with another state's string.
enum class ThermalState { nominal, fair, serious, critical };
template <>
struct EnumNames<ThermalState> {
  static constexpr std::array<std::string_view, 4> names{"nominal", "fair", "serious", "critical"};
};

// How the computer is powered. JSON: {"ac":{"batteryPercent":87}}, {"ac":{}},
// {"battery":{"percent":42}}, {"desktop":{}}.
struct PowerSource {
  struct Ac {
    // Empty means mains power with no battery figure, which is kept distinct from a charge of 0.
    std::optional<std::int64_t> batteryPercent;
    bool operator==(const Ac&) const = default;
  };
  struct Battery {
    std::int64_t percent = 0;
    bool operator==(const Battery&) const = default;
  };
  struct Desktop {
    bool operator==(const Desktop&) const = default;
  };
  // Holds exactly one alternative at a time. The initialiser makes a new PowerSource equal to
  // desktop(); without it the variant would start as its first alternative, Ac.
  std::variant<Ac, Battery, Desktop> value = Desktop{};

  // The braces initialise `value` directly, which works because PowerSource is an aggregate.
  // Declaring a constructor in it would change how these three factories compile.
  static PowerSource ac(std::optional<std::int64_t> batteryPercent = std::nullopt) { return {Ac{batteryPercent}}; }
  static PowerSource battery(std::int64_t percent) { return {Battery{percent}}; }
  static PowerSource desktop() { return {Desktop{}}; }
  // The variant compares which alternative is held before its contents, so ac(42) and battery(42)
  // differ although both carry 42.
  bool operator==(const PowerSource&) const = default;
};

struct DeviceSpec {
  std::string chip;
  std::int64_t cpuCores = 0;
  std::optional<std::int64_t> gpuCores;
  std::optional<std::string> gpuName;
  std::int64_t memoryGB = 0;  // whole gibibytes
  bool operator==(const DeviceSpec&) const = default;
};

struct DeviceTelemetry {
  double cpuLoad = 0;  // fraction of full load, 0 to 1
  double memoryUsedGB = 0;
  ThermalState thermal = ThermalState::nominal;
  PowerSource power;
  double swapUsedGB = 0;
  // Compares the doubles exactly, so the smallest change in load makes two readings unequal.
  bool operator==(const DeviceTelemetry&) const = default;
};

struct Device {
  std::string id;
  std::string name;
  std::string shortName;
  std::string hostname;
  std::string nodeTag;
  DevicePlatform platform = DevicePlatform::linux;
  DeviceFormFactor formFactor = DeviceFormFactor::desktop;
  std::string osVersion;
  DeviceSpec spec;
  ConnectionState state = ConnectionState::online;
  Date lastSyncAt;
  bool lowPowerTelemetry = false;
  std::string companionVersion;
  DeviceTelemetry telemetry;
  std::int64_t tokensToday = 0;
  std::int64_t tokensYesterday = 0;
  std::optional<std::string> badge;
  Date pairedAt;
  // Covers the live members too: two records of one computer differ as soon as cpuLoad or
  // lastSyncAt does. Compare `id` to ask whether they are the same computer.
  bool operator==(const Device&) const = default;
};

// Each specialisation must be declared before the first code that would instantiate JsonCodec for
// its type, which is why they stand here beside the types.
template <>
struct JsonCodec<PowerSource> {
  static void encode(JsonWriter& w, const PowerSource& v);
  static PowerSource decode(JsonElement e);
};
template <>
struct JsonCodec<DeviceSpec> {
  static void encode(JsonWriter& w, const DeviceSpec& v);
  static DeviceSpec decode(JsonElement e);
};
template <>
struct JsonCodec<DeviceTelemetry> {
  static void encode(JsonWriter& w, const DeviceTelemetry& v);
  static DeviceTelemetry decode(JsonElement e);
};
template <>
struct JsonCodec<Device> {
  static void encode(JsonWriter& w, const Device& v);
  static Device decode(JsonElement e);
};

}  // namespace ravelind
