/*
 * Turns the text of /proc, /sys and /etc files into values without touching the system itself. The
 * file parsers share one path: forEachLine hands over a line at a time, the visitor returns true
 * to go on or false to stop, and takeNumber or trim picks the line apart. Malformed input ends as
 * an absent value or false. The one-value checks trim first, since such text may end in a newline.
 */
#include "platform/system_info.h"

#include <array>
#include <charconv>

namespace ravelind {
namespace {

constexpr std::string_view kSpaces = " \t\r\n";

std::string_view trim(std::string_view text) {
  std::size_t first = text.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kSpaces);
  return text.substr(first, last - first + 1);
}

// Calls `visit(line)` for each line until it returns false.
template <class Visit>
void forEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!visit(line)) return;
    // The last line may lack a newline; text ending in one yields no extra empty line, so "a\nb\n"
    // visits just "a" and "b".
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// Reads one unsigned decimal number after optional blanks; advances `text` past it.
std::optional<std::uint64_t> takeNumber(std::string_view& text) {
  std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A missing digit and a value beyond 64 bits both end here, with the leading blanks already
  // removed from `text`.
  if (error != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

}  // namespace

std::optional<CPUTicks> parseProcStat(std::string_view text) {
  std::optional<CPUTicks> ticks;
  forEachLine(text, [&](std::string_view line) {
    // The blank after "cpu" keeps out the per-processor lines such as "cpu0".
    if (!line.starts_with("cpu ")) return true;
    line.remove_prefix(4);
    // user nice system idle iowait irq softirq steal (guest, guest_nice follow and are ignored)
    std::array<std::uint64_t, 8> counters{};
    std::size_t count = 0;
    while (count < counters.size()) {
      auto value = takeNumber(line);
      if (!value) break;
      counters[count++] = *value;
    }
    // Counters that were not read stay zero, so a line with only the first four can still be
    // summed. For "cpu  10 2 3 80 5 1 1 0" busy is 10+2+3+1+1+0 = 17 and idle is 80+5 = 85.
    if (count >= 4) {
      ticks = CPUTicks{counters[0] + counters[1] + counters[2] + counters[5] + counters[6] + counters[7],
                       counters[3] + counters[4]};
    }
    return false;
  });
  return ticks;
}

MemoryStatus parseMemInfo(std::string_view text) {
  std::optional<std::uint64_t> total, available, swapTotal, swapFree;
  forEachLine(text, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view key = line.substr(0, colon);
    std::optional<std::uint64_t>* slot = key == "MemTotal"       ? &total
                                         : key == "MemAvailable" ? &available
                                         : key == "SwapTotal"    ? &swapTotal
                                         : key == "SwapFree"     ? &swapFree
                                                                 : nullptr;
    if (slot == nullptr) return true;
    std::string_view rest = line.substr(colon + 1);
    auto value = takeNumber(rest);
    if (!value) return true;
    // What follows the number decides the unit; with any other text the slot keeps what it had.
    rest = trim(rest);
    // The kernel writes "kB" and means KiB; a value without a unit is a count of bytes.
    if (rest == "kB") {
      *slot = *value * 1024;
    } else if (rest.empty()) {
      *slot = *value;
    }
    return true;
  });
  MemoryStatus status;
  // The counts are unsigned, so the comparison prevents a wrap to a huge number; when it fails the
  // field stays absent.
  if (total && available && *total >= *available) status.usedBytes = *total - *available;
  if (swapTotal && swapFree && *swapTotal >= *swapFree) status.swapUsedBytes = *swapTotal - *swapFree;
  return status;
}

std::optional<std::string> parseCpuInfoModelName(std::string_view text) {
  std::optional<std::string> name;
  forEachLine(text, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "model name") return true;
    std::string_view value = trim(line.substr(colon + 1));
    if (value.empty()) return true;
    name = std::string(value);
    return false;
  });
  return name;
}

std::optional<std::string> parseEnvironmentFileValue(std::string_view text, std::string_view key) {
  std::optional<std::string> result;
  forEachLine(text, [&](std::string_view line) {
    line = trim(line);
    // The "=" must directly follow the key, so asking for NAME matches neither NAME_X=1 nor
    // PRETTY_NAME=1.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') return true;
    std::string_view raw = line.substr(key.size() + 1);
    std::string value;
    // The length check stops a lone quote from counting as both the opening and the closing one.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
      char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Inside double quotes a backslash escapes the shell's special characters.
        bool escape = quote == '"' && raw[i] == '\\' && i + 1 < raw.size() &&
                      std::string_view("\"\\$`").find(raw[i + 1]) != std::string_view::npos;
        // Skips the backslash so that only the escaped character is added: a\$b gives a$b in
        // double quotes and stays as written in single quotes.
        if (escape) ++i;
        value += raw[i];
      }
    } else {
      value = std::string(raw);
    }
    if (!value.empty()) result = std::move(value);
    return true;  // the last assignment of a key wins, as in a shell
  });
  return result;
}

bool isPortableChassisType(std::string_view text) {
  text = trim(text);
  int type = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), type);
  // The number must fill the whole trimmed text: "10" passes this check, "10x" does not.
  if (error != std::errc() || end != text.data() + text.size()) return false;
  // SMBIOS: portable, laptop, notebook, hand held, sub notebook, tablet, convertible, detachable.
  switch (type) {
    case 8:
    case 9:
    case 10:
    case 11:
    case 14:
    case 30:
    case 31:
    case 32:
      return true;
    default:
      return false;
  }
}

bool isSystemBattery(std::string_view typeText, std::string_view scopeText) {
  // Any scope text other than "Device" counts as the system's own, a blank one included.
  return trim(typeText) == "Battery" && trim(scopeText) != "Device";
}

bool isLowPowerProfile(std::string_view text) { return trim(text) == "low-power"; }

}  // namespace ravelind
