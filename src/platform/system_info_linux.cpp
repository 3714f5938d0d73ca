// The readings of system_info.h taken from /proc, /sys, /etc and the C library.
#include <fcntl.h>
#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/file_descriptor.h"
#include "platform/system_info.h"

namespace ravelind {
namespace {

// Reads a small system file to its end. /proc and /sys files report a size of 0, so the size is
// not asked for; the cap keeps a surprising file from costing memory.
std::optional<std::string> readSystemFile(const char* path, std::size_t cap = 4 * 1024 * 1024) {
  FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[16384];
  while (text.size() < cap) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

std::optional<std::string> readSystemFile(const std::filesystem::path& path) { return readSystemFile(path.c_str()); }

bool anySystemBattery() {
  std::error_code error;
  std::filesystem::directory_iterator supplies("/sys/class/power_supply", error);
  if (error) return false;
  for (const auto& entry : supplies) {
    auto type = readSystemFile(entry.path() / "type");
    if (!type) continue;
    auto scope = readSystemFile(entry.path() / "scope");
    if (isSystemBattery(*type, scope.value_or(""))) return true;
  }
  return false;
}

}  // namespace

HostFacts readHostFacts() {
  HostFacts facts;
  if (auto machineInfo = readSystemFile("/etc/machine-info")) {
    facts.prettyHostname = parseEnvironmentFileValue(*machineInfo, "PRETTY_HOSTNAME");
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') facts.hostname = std::string(host);
  if (auto cpuInfo = readSystemFile("/proc/cpuinfo")) facts.cpuModelName = parseCpuInfoModelName(*cpuInfo);
  long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (processors > 0) facts.processorCount = processors;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    facts.physicalMemoryBytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }
  // os-release(5): /etc/os-release wins, /usr/lib/os-release is the fallback.
  auto osRelease = readSystemFile("/etc/os-release");
  if (!osRelease) osRelease = readSystemFile("/usr/lib/os-release");
  if (osRelease) facts.osPrettyName = parseEnvironmentFileValue(*osRelease, "PRETTY_NAME");
  struct utsname names {};
  if (::uname(&names) == 0 && names.release[0] != '\0') facts.kernelRelease = std::string(names.release);
  facts.hasSystemBattery = anySystemBattery();
  if (auto chassis = readSystemFile("/sys/class/dmi/id/chassis_type")) {
    facts.hasPortableChassis = isPortableChassisType(*chassis);
  }
  if (auto profile = readSystemFile("/sys/firmware/acpi/platform_profile")) {
    facts.lowPowerMode = isLowPowerProfile(*profile);
  }
  return facts;
}

std::optional<CPUTicks> readCPUTicks() {
  // The aggregate line comes first; 64 KiB holds it on any machine.
  auto text = readSystemFile("/proc/stat", 64 * 1024);
  if (!text) return std::nullopt;
  return parseProcStat(*text);
}

MemoryStatus readMemoryStatus() {
  auto text = readSystemFile("/proc/meminfo");
  if (!text) return {};
  return parseMemInfo(*text);
}

}  // namespace ravelind
