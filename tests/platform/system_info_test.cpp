#include <gtest/gtest.h>

#include "platform/system_info.h"

namespace ravelind {
namespace {

TEST(ProcStat, AggregateLineCountsBusyAndIdle) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  const char* text =
      "cpu  67784 5 20605 147251 637 11 239 3 900 7\n"
      "cpu0 31251 0 9768 77064 93 0 78 0 0 0\n"
      "intr 123 4 5\n";
  auto ticks = parseProcStat(text);
  ASSERT_TRUE(ticks);
  EXPECT_EQ(ticks->busy, 67784u + 5 + 20605 + 11 + 239 + 3);  // guest is already inside user
  EXPECT_EQ(ticks->idle, 147251u + 637);

  // Old kernels write only user, nice, system and idle.
  EXPECT_EQ(parseProcStat("cpu 10 20 30 40\n"), (CPUTicks{60, 40}));
  EXPECT_EQ(parseProcStat("cpu 10 20 30\n"), std::nullopt);
  EXPECT_EQ(parseProcStat("cpu0 1 2 3 4 5\n"), std::nullopt);  // per-processor lines are not the total
  EXPECT_EQ(parseProcStat(""), std::nullopt);
  // Counters beyond 32 bits are read whole.
  EXPECT_EQ(parseProcStat("cpu 18446744073709551 0 0 5"), (CPUTicks{18446744073709551u, 5}));
}

TEST(MemInfo, UsedMemoryAndSwap) {
  const char* text =
      "MemTotal:       24683500 kB\n"
      "MemFree:        23232432 kB\n"
      "MemAvailable:   23829012 kB\n"
      "SwapCached:            0 kB\n"
      "SwapTotal:      2097148 kB\n"
      "SwapFree:       1048572 kB\n"
      "HugePages_Total:       0\n";
  MemoryStatus status = parseMemInfo(text);
  EXPECT_EQ(status.usedBytes, (24683500ull - 23829012ull) * 1024);
  EXPECT_EQ(status.swapUsedBytes, 1048576ull * 1024);

  // Kernels before 3.14 have no MemAvailable: the reading is absent, not a guess.
  MemoryStatus old = parseMemInfo("MemTotal: 1000 kB\nMemFree: 10 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  EXPECT_EQ(old.usedBytes, std::nullopt);
  EXPECT_EQ(old.swapUsedBytes, 0u);
  EXPECT_EQ(parseMemInfo("garbage\n"), MemoryStatus{});
}

TEST(CpuInfo, FirstModelName) {
  EXPECT_EQ(parseCpuInfoModelName("processor\t: 0\nvendor_id\t: AuthenticAMD\n"
                                  "model name\t: AMD EPYC 7B13 64-Core Processor  \n"
                                  "processor\t: 1\nmodel name\t: other\n"),
            "AMD EPYC 7B13 64-Core Processor");
  // Many ARM kernels name no model; the caller falls back to the core count.
  EXPECT_EQ(parseCpuInfoModelName("processor\t: 0\nBogoMIPS\t: 48.00\nCPU part\t: 0xd0c\n"), std::nullopt);
  EXPECT_EQ(parseCpuInfoModelName("model name\t:   \n"), std::nullopt);
}

TEST(EnvironmentFile, ValuesUnquoted) {
  const char* osRelease =
      "# comment\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "PRETTY_NAME_EXTRA=no\n"
      "ID=debian\n"
      "QUOTED='single \"quoted\"'\n"
      "ESCAPED=\"say \\\"hi\\\" \\\\ \\$HOME\"\n"
      "EMPTY=\"\"\n";
  EXPECT_EQ(parseEnvironmentFileValue(osRelease, "PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(parseEnvironmentFileValue(osRelease, "ID"), "debian");
  EXPECT_EQ(parseEnvironmentFileValue(osRelease, "QUOTED"), "single \"quoted\"");
  EXPECT_EQ(parseEnvironmentFileValue(osRelease, "ESCAPED"), "say \"hi\" \\ $HOME");
  EXPECT_EQ(parseEnvironmentFileValue(osRelease, "EMPTY"), std::nullopt);
  EXPECT_EQ(parseEnvironmentFileValue(osRelease, "VERSION"), std::nullopt);
}

TEST(PowerHardware, ChassisBatteryAndProfile) {
  EXPECT_TRUE(isPortableChassisType("10\n"));   // notebook
  EXPECT_TRUE(isPortableChassisType("9"));      // laptop
  EXPECT_TRUE(isPortableChassisType("31\n"));   // convertible
  EXPECT_FALSE(isPortableChassisType("3\n"));   // desktop
  EXPECT_FALSE(isPortableChassisType("17\n"));  // main server chassis
  EXPECT_FALSE(isPortableChassisType("10x"));
  EXPECT_FALSE(isPortableChassisType(""));

  EXPECT_TRUE(isSystemBattery("Battery\n", "System\n"));
  EXPECT_TRUE(isSystemBattery("Battery\n", ""));           // most laptops write no scope
  EXPECT_FALSE(isSystemBattery("Battery\n", "Device\n"));  // a wireless mouse
  EXPECT_FALSE(isSystemBattery("Mains\n", ""));

  EXPECT_TRUE(isLowPowerProfile("low-power\n"));
  EXPECT_FALSE(isLowPowerProfile("balanced\n"));
}

TEST(SystemReadings, ThisComputerAnswers) {
  // Linux always offers these; the values themselves depend on the machine.
  EXPECT_TRUE(readCPUTicks().has_value());
  EXPECT_TRUE(readMemoryStatus().usedBytes.has_value());
  HostFacts facts = readHostFacts();
  EXPECT_GT(facts.processorCount.value_or(0), 0);
  EXPECT_GT(facts.physicalMemoryBytes.value_or(0), 0u);
  EXPECT_TRUE(facts.kernelRelease.has_value());
}

}  // namespace
}  // namespace ravelind
