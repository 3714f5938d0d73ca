/*
 * Checks the way from raw system readings to a Device. Counters parsed from /proc/stat become a
 * load by comparison with the sample before, which the caller keeps in an optional that each call
 * with a reading replaces. HostFacts and a memory reading then become names, sizes and telemetry,
 * with fallbacks where a fact is absent. These tests use fixed input and give the same result on
 * any machine. The last test runs sampleDevice on the real host, so there it checks mostly ranges
 * and the order of steps.
 */
#include <gtest/gtest.h>

#include "collect/device_sampler.h"
#include "platform/error.h"

namespace ravelind {
namespace {

// Times are whole seconds from one fixed base, so at(0) and at(1) are surely different and a swap
// of two date fields shows.
Date at(int seconds) { return Date(std::chrono::seconds(1740821405 + seconds)); }

// Two readings of /proc/stat taken a few seconds apart.
constexpr const char* kEarlierStat = "cpu  1000 0 500 8000 500 0 0 0 0 0\ncpu0 1000 0 500 8000 500 0 0 0 0 0\n";
// Busy is user plus system, 1300 + 600 = 1900, and idle is idle plus iowait, 8500 + 600 = 9100.
// Against the earlier text that is 400 busy of 1000 ticks, a load of 0.4. The cpu0 line repeats
// the totals, so a parser that added it in would double the stored ticks.
constexpr const char* kLaterStat = "cpu  1300 0 600 8500 600 0 0 0 0 0\ncpu0 1300 0 600 8500 600 0 0 0 0 0\n";

TEST(CpuLoad, OverTheIntervalSinceThePreviousSample) {
  std::optional<CPUTicks> last;
  // The first sample of an owner covers the time since boot: 1500 busy of 10000 ticks.
  EXPECT_DOUBLE_EQ(cpuLoadSince(last, parseProcStat(kEarlierStat)), 0.15);
  EXPECT_EQ(last, (CPUTicks{1500, 8500}));
  // Then only the difference counts: 400 busy, 600 idle.
  EXPECT_DOUBLE_EQ(cpuLoadSince(last, parseProcStat(kLaterStat)), 0.4);
  // Unchanged counters: nothing elapsed, load 0.
  EXPECT_DOUBLE_EQ(cpuLoadSince(last, parseProcStat(kLaterStat)), 0);
  // A sample with no elapsed ticks still leaves the latest counters as the base for the next one.
  EXPECT_EQ(last, (CPUTicks{1900, 9100}));
}

TEST(CpuLoad, CountersGoingBackGiveZeroOnce) {
  std::optional<CPUTicks> last = CPUTicks{1900, 9100};
  // A reset (or wrap) of either counter: 0 for this sample, and the new values are the base.
  EXPECT_DOUBLE_EQ(cpuLoadSince(last, parseProcStat(kEarlierStat)), 0);
  EXPECT_EQ(last, (CPUTicks{1500, 8500}));
  // The very next sample is measured from the new base, 400 of 1000 again, so a reset costs one
  // reading only.
  EXPECT_DOUBLE_EQ(cpuLoadSince(last, parseProcStat(kLaterStat)), 0.4);

  last = CPUTicks{100, 9000};  // only idle went back
  // Busy grew by 100 while idle fell by 1000. One falling counter is enough to give 0, since the
  // interval would otherwise come out as -900 ticks.
  EXPECT_DOUBLE_EQ(cpuLoadSince(last, CPUTicks{200, 8000}), 0);
  EXPECT_EQ(last, (CPUTicks{200, 8000}));

  // No reading: load 0 and the stored counters stay.
  EXPECT_DOUBLE_EQ(cpuLoadSince(last, std::nullopt), 0);
  EXPECT_EQ(last, (CPUTicks{200, 8000}));
}

TEST(DeviceDescription, MemoryInWholeGibibytesRoundedDown) {
  EXPECT_EQ(wholeGibibytes(17'179'869'184), 16);
  // One byte less than 16 GiB already gives 15: the value is cut, not rounded to the nearest.
  EXPECT_EQ(wholeGibibytes(17'179'869'183), 15);
  EXPECT_EQ(wholeGibibytes(0), 0);
  HostFacts facts;
  facts.physicalMemoryBytes = 17'179'869'183;
  // 3 << 29 bytes is 1.5 GiB and 1 << 28 is 0.25 GiB. Used memory and swap keep their fractions,
  // unlike the installed size.
  MemoryStatus memory{std::uint64_t{3} << 29, std::uint64_t{1} << 28};
  Device device = describeDevice("id", facts, memory, 0, at(0), at(0));
  EXPECT_EQ(device.spec.memoryGB, 15);
  EXPECT_DOUBLE_EQ(device.telemetry.memoryUsedGB, 1.5);
  EXPECT_DOUBLE_EQ(device.telemetry.swapUsedGB, 0.25);
}

TEST(DeviceDescription, ValuesAndFallbacks) {
  HostFacts facts;
  facts.hostname = "build-box.example.org";
  facts.processorCount = 10;
  facts.kernelRelease = "6.1.0-18-amd64";
  Device device = describeDevice("0f8e2a4c-1111-4222-8333-444455556666", facts, {}, 0.25, at(0), at(1));
  EXPECT_EQ(device.id, "0f8e2a4c-1111-4222-8333-444455556666");
  EXPECT_EQ(device.nodeTag, "0f8e2a4c");
  EXPECT_EQ(device.name, "build-box.example.org");
  EXPECT_EQ(device.shortName, device.name);
  EXPECT_EQ(device.hostname, "build-box.example.org");
  EXPECT_EQ(device.platform, DevicePlatform::linux);
  EXPECT_EQ(device.formFactor, DeviceFormFactor::desktop);
  // Without a CPU model name the chip text is made from the processor count.
  EXPECT_EQ(device.spec.chip, "10-core CPU");
  EXPECT_EQ(device.spec.cpuCores, 10);
  EXPECT_EQ(device.osVersion, "Linux 6.1.0-18-amd64");
  EXPECT_EQ(device.state, ConnectionState::online);
  EXPECT_EQ(device.lastSyncAt, at(0));
  EXPECT_EQ(device.pairedAt, at(1));
  EXPECT_FALSE(device.companionVersion.empty());
  EXPECT_DOUBLE_EQ(device.telemetry.cpuLoad, 0.25);
  EXPECT_EQ(device.telemetry.memoryUsedGB, 0);  // no reading
  EXPECT_EQ(device.telemetry.thermal, ThermalState::nominal);
  EXPECT_EQ(device.telemetry.power, PowerSource::desktop());
  EXPECT_EQ(device.tokensToday, 0);
  EXPECT_EQ(device.badge, std::nullopt);
  EXPECT_EQ(device.spec.gpuCores, std::nullopt);

  // The other facts stay set from above, so these three show which value wins when both are there.
  // The pretty name replaces only the display name, and the kernel release moves into brackets
  // after the system's name.
  facts.prettyHostname = "Ada's Workstation";
  facts.cpuModelName = "AMD EPYC 7B13 64-Core Processor";
  facts.osPrettyName = "Debian GNU/Linux 12 (bookworm)";
  device = describeDevice("short", facts, {}, 0, at(0), at(0));
  EXPECT_EQ(device.name, "Ada's Workstation");
  EXPECT_EQ(device.hostname, "build-box.example.org");
  EXPECT_EQ(device.nodeTag, "short");
  EXPECT_EQ(device.spec.chip, "AMD EPYC 7B13 64-Core Processor");
  EXPECT_EQ(device.osVersion, "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64)");

  // With no facts at all the texts still aren't empty, and no stray space or brackets remain where
  // the release would be.
  device = describeDevice("x", HostFacts{}, {}, 0, at(0), at(0));
  EXPECT_EQ(device.name, "Linux");
  EXPECT_EQ(device.osVersion, "Linux");
}

TEST(DeviceDescription, FormFactorFromBatteryOrChassis) {
  struct Case {
    bool battery;
    bool portableChassis;
    DeviceFormFactor expected;
  } cases[] = {
      {false, false, DeviceFormFactor::desktop},
      {true, false, DeviceFormFactor::laptop},
      {false, true, DeviceFormFactor::laptop},  // battery not visible, chassis says notebook
      {true, true, DeviceFormFactor::laptop},
  };
  for (const auto& c : cases) {
    HostFacts facts;
    facts.hasSystemBattery = c.battery;
    facts.hasPortableChassis = c.portableChassis;
    // Low power mode follows the battery column, so the flag is seen both on and off while the
    // power source stays the same.
    facts.lowPowerMode = c.battery;
    Device device = describeDevice("x", facts, {}, 0, at(0), at(0));
    EXPECT_EQ(device.formFactor, c.expected);
    EXPECT_EQ(device.telemetry.power, PowerSource::desktop());  // never the battery cases
    EXPECT_EQ(device.lowPowerTelemetry, c.battery);
  }
}

// The identity is asked for before the counters are stored: when it throws, the same error reaches
// the caller and the previous sample is still there for the next try.
TEST(SampleDevice, IdentityFailureIsTheOnlyFailure) {
  std::optional<CPUTicks> last = CPUTicks{1, 2};
  Error denied("RavelindCollector.FleetError", 3, "Keychain: Permission denied");
  try {
    (void)sampleDevice(last, [&]() -> std::string { throw denied; });
    FAIL() << "expected the identity failure";
  } catch (const Error& error) {
    EXPECT_EQ(error, denied);
  }
  EXPECT_EQ(last, (CPUTicks{1, 2}));  // nothing was sampled

  std::optional<CPUTicks> fresh;
  Device device = sampleDevice(fresh, [] { return std::string("0f8e2a4c-1111-4222-8333-444455556666"); });
  EXPECT_EQ(device.id, "0f8e2a4c-1111-4222-8333-444455556666");
  EXPECT_EQ(device.platform, DevicePlatform::linux);
  // These values come from the machine running the test, so only bounds that hold on any host can
  // be checked.
  EXPECT_GT(device.spec.cpuCores, 0);
  EXPECT_FALSE(device.spec.chip.empty());
  EXPECT_GE(device.telemetry.cpuLoad, 0);
  EXPECT_LE(device.telemetry.cpuLoad, 1);
  EXPECT_LE(device.lastSyncAt, device.pairedAt);
  EXPECT_TRUE(fresh.has_value());  // the collector's counters now hold this sample
}

}  // namespace
}  // namespace ravelind
