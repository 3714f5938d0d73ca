// The `Device` record of this computer: who it is, what it is and how it is doing right now.
//
// A sample reads everything afresh from the system (platform/system_info.h). The only state kept
// between samples is the processor tick counters of the previous one, which belong to the caller
// (the collector's `lastCPUTicks`) so that the load covers the interval since that sample: the
// first sample of a new owner reports the average since boot. Not thread-safe with respect to
// that state; one caller at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "model/device.h"
#include "platform/system_info.h"

namespace ravelind {

// Supplies the installation identifier; may throw (its failure is the only failure of a sample).
using InstallationIdentitySource = std::function<std::string()>;

// The load over the interval since `lastCPUTicks`, updating it to `current`. Returns 0 and keeps
// the stored counters when there is no reading; stores the reading and returns 0 when a counter
// went back (wrapped or reset); otherwise busy / (busy + idle) of the differences, 0 when nothing
// elapsed.
[[nodiscard]] double cpuLoadSince(std::optional<CPUTicks>& lastCPUTicks, const std::optional<CPUTicks>& current);
// The same over the system's current counters.
[[nodiscard]] double sampleCPULoad(std::optional<CPUTicks>& lastCPUTicks);

// Bytes in units of 2^30, in floating point; absent counts as 0.
[[nodiscard]] double gibibytes(std::optional<std::uint64_t> bytes);
// Bytes in whole units of 2^30, rounded down.
[[nodiscard]] std::int64_t wholeGibibytes(std::uint64_t bytes);
// Memory in use now, in units of 2^30 bytes; 0 when the system does not tell.
[[nodiscard]] double sampleMemoryUsedGB();

// Builds the record from readings already taken (everything but the clock and the identity is
// given, so this is the part tests drive). Fallbacks: name "Linux" without a host name, chip
// "<n>-core CPU" without a model name, osVersion "Linux" without release information.
[[nodiscard]] Device describeDevice(std::string id, const HostFacts& facts, const MemoryStatus& memory, double cpuLoad,
                                    Date lastSyncAt, Date pairedAt);

// Samples this computer. The identity is obtained first; when it throws, that error is passed on
// and nothing else is read.
[[nodiscard]] Device sampleDevice(std::optional<CPUTicks>& lastCPUTicks, const InstallationIdentitySource& identity);

}  // namespace ravelind
