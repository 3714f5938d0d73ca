// What the operating system tells about this computer: names, processor, memory, power hardware
// and the live processor and memory counters.
//
// Two halves: pure parsers that take the text of one /proc, /sys or /etc file (so tests feed them
// recorded texts), and the `read...` functions that fetch those texts and ask the system directly.
// Nothing here fails: a source that cannot be read leaves its value absent (or false), and the
// caller picks the fallback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravelind {

// Processor time since boot, summed over all processors, in kernel ticks.
struct CPUTicks {
  std::uint64_t busy = 0;
  std::uint64_t idle = 0;
  bool operator==(const CPUTicks&) const = default;
};

struct MemoryStatus {
  std::optional<std::uint64_t> usedBytes;      // MemTotal - MemAvailable
  std::optional<std::uint64_t> swapUsedBytes;  // SwapTotal - SwapFree
  bool operator==(const MemoryStatus&) const = default;
};

// Descriptive facts, read afresh at every device sample.
struct HostFacts {
  std::optional<std::string> prettyHostname;   // PRETTY_HOSTNAME of /etc/machine-info
  std::optional<std::string> hostname;         // gethostname
  std::optional<std::string> cpuModelName;     // first "model name" of /proc/cpuinfo
  std::optional<std::int64_t> processorCount;  // processors online
  std::optional<std::uint64_t> physicalMemoryBytes;
  std::optional<std::string> osPrettyName;   // PRETTY_NAME of os-release
  std::optional<std::string> kernelRelease;  // uname release
  bool hasSystemBattery = false;             // a power supply of type Battery powering the system
  bool hasPortableChassis = false;           // DMI chassis type of a laptop, notebook, tablet ...
  bool lowPowerMode = false;                 // ACPI platform profile "low-power"
};

// --- Parsers of recorded texts ---

// The aggregate "cpu" line of /proc/stat: busy = user + nice + system + irq + softirq + steal,
// idle = idle + iowait (guest time is already part of user). Absent without such a line or with
// fewer than four counters.
[[nodiscard]] std::optional<CPUTicks> parseProcStat(std::string_view text);
// /proc/meminfo: memory in use = MemTotal - MemAvailable, swap in use = SwapTotal - SwapFree.
[[nodiscard]] MemoryStatus parseMemInfo(std::string_view text);
// The first non-empty "model name" value of /proc/cpuinfo, trimmed.
[[nodiscard]] std::optional<std::string> parseCpuInfoModelName(std::string_view text);
// The value of `key` in a KEY=value file of the os-release kind (quotes and escapes removed);
// absent when missing or empty.
[[nodiscard]] std::optional<std::string> parseEnvironmentFileValue(std::string_view text, std::string_view key);
// /sys/class/dmi/id/chassis_type: whether the number is one of the portable SMBIOS types.
[[nodiscard]] bool isPortableChassisType(std::string_view text);
// /sys/class/power_supply/<name>/type and scope: a battery that powers the computer itself (a
// peripheral's battery has scope "Device").
[[nodiscard]] bool isSystemBattery(std::string_view typeText, std::string_view scopeText);
// /sys/firmware/acpi/platform_profile: whether the profile is "low-power".
[[nodiscard]] bool isLowPowerProfile(std::string_view text);

// --- Readings of this computer ---

[[nodiscard]] HostFacts readHostFacts();
[[nodiscard]] std::optional<CPUTicks> readCPUTicks();
[[nodiscard]] MemoryStatus readMemoryStatus();

}  // namespace ravelind
