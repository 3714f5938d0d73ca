/*
 * Turns raw host, memory and processor readings into one device record. Sampling takes the
 * identity, then the readings and the clock, and passes them to a builder that reads nothing from
 * the system itself. The processor load is the exception to independent samples: it is a
 * difference against counters the caller keeps, so each sample moves the starting point of the
 * next.
 */
#include "collect/device_sampler.h"

#include <chrono>
#include <utility>

namespace ravelind {
namespace {

constexpr double kGibibyte = 1073741824.0;

#ifdef RAVELIND_VERSION
constexpr const char* kCompanionVersion = RAVELIND_VERSION;
#else
constexpr const char* kCompanionVersion = "1.4.7";
#endif

// Whole microseconds, rounded down, whatever finer resolution the system clock has.
Date clockNow() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// With both facts the result looks like "Debian 12 (Linux 6.1.0)"; with one, only that part is
// used.
std::string osVersion(const HostFacts& facts) {
  if (facts.osPrettyName && facts.kernelRelease) return *facts.osPrettyName + " (Linux " + *facts.kernelRelease + ")";
  if (facts.osPrettyName) return *facts.osPrettyName;
  if (facts.kernelRelease) return "Linux " + *facts.kernelRelease;
  return "Linux";
}

}  // namespace

double cpuLoadSince(std::optional<CPUTicks>& lastCPUTicks, const std::optional<CPUTicks>& current) {
  if (!current) return 0;
  // Without an earlier reading the counters start from zero, so the differences below are the full
  // totals.
  CPUTicks previous = lastCPUTicks.value_or(CPUTicks{});
  // Stored before the check below, so that after counters go back the next call measures from the
  // new values instead of failing the check again.
  lastCPUTicks = current;
  // The counters are unsigned: subtracting a larger earlier value would wrap to a huge difference.
  if (current->busy < previous.busy || current->idle < previous.idle) return 0;
  std::uint64_t busy = current->busy - previous.busy;
  std::uint64_t idle = current->idle - previous.idle;
  double total = static_cast<double>(busy) + static_cast<double>(idle);
  // From busy 100, idle 300 to busy 150, idle 450 the differences are 50 and 150, so the load is
  // 50 / 200 = 0.25.
  return total > 0 ? static_cast<double>(busy) / total : 0;
}

double sampleCPULoad(std::optional<CPUTicks>& lastCPUTicks) { return cpuLoadSince(lastCPUTicks, readCPUTicks()); }

double gibibytes(std::optional<std::uint64_t> bytes) { return bytes ? static_cast<double>(*bytes) / kGibibyte : 0; }

std::int64_t wholeGibibytes(std::uint64_t bytes) { return static_cast<std::int64_t>(bytes >> 30); }

double sampleMemoryUsedGB() { return gibibytes(readMemoryStatus().usedBytes); }

Device describeDevice(std::string id, const HostFacts& facts, const MemoryStatus& memory, double cpuLoad,
                      Date lastSyncAt, Date pairedAt) {
  Device device;
  // Taken before the next line moves `id` away; an identifier shorter than eight characters is
  // used whole.
  device.nodeTag = id.substr(0, 8);
  device.id = std::move(id);
  device.name = facts.prettyHostname.value_or(facts.hostname.value_or("Linux"));
  device.shortName = device.name;
  device.hostname = facts.hostname.value_or("");
  device.platform = DevicePlatform::linux;
  // Either sign is enough, so a portable chassis counts as a laptop even when no battery is found.
  device.formFactor =
      facts.hasSystemBattery || facts.hasPortableChassis ? DeviceFormFactor::laptop : DeviceFormFactor::desktop;
  device.osVersion = osVersion(facts);
  std::int64_t cores = facts.processorCount.value_or(1);
  device.spec.chip = facts.cpuModelName.value_or(std::to_string(cores) + "-core CPU");
  device.spec.cpuCores = cores;
  device.spec.memoryGB = wholeGibibytes(facts.physicalMemoryBytes.value_or(0));
  device.state = ConnectionState::online;
  device.lastSyncAt = lastSyncAt;
  device.lowPowerTelemetry = facts.lowPowerMode;
  device.companionVersion = kCompanionVersion;
  device.telemetry.cpuLoad = cpuLoad;
  device.telemetry.memoryUsedGB = gibibytes(memory.usedBytes);
  // Linux has no single thermal pressure level like the one the record describes.
  device.telemetry.thermal = ThermalState::nominal;
  device.telemetry.power = PowerSource::desktop();
  device.telemetry.swapUsedGB = gibibytes(memory.swapUsedBytes);
  // Token totals are not known from a sample; the collector fills them in from the merged usage
  // history.
  device.tokensToday = 0;
  device.tokensYesterday = 0;
  device.pairedAt = pairedAt;
  return device;
}

Device sampleDevice(std::optional<CPUTicks>& lastCPUTicks, const InstallationIdentitySource& identity) {
  std::string id = identity();
  HostFacts facts = readHostFacts();
  MemoryStatus memory = readMemoryStatus();
  double cpuLoad = sampleCPULoad(lastCPUTicks);
  Date lastSyncAt = clockNow();
  Date pairedAt = clockNow();
  return describeDevice(std::move(id), facts, memory, cpuLoad, lastSyncAt, pairedAt);
}

}  // namespace ravelind
