#include "frontends/local_commands.h"

#include <chrono>
#include <cmath>
#include <filesystem>

#include "collect/local_harness_collector.h"
#include "frontends/collection_progress.h"
#include "ingest/status_line_usage.h"
#include "model/fleet_error.h"
#include "platform/atomic_file.h"
#include "platform/console.h"
#include "platform/paths.h"

namespace ravelind {
namespace {

constexpr std::int64_t kHistoryDays = 30;
constexpr std::int64_t kUsageDays = 90;
constexpr std::size_t kFilePieceBytes = 1 << 20;

DeviceMirror collectOnce(CommandContext& context) {
  CollectionProgressLine progress;
  progress.attach(*context.collector);
  context.collector->setCollectsOnce(true);  // these commands collect once and end
  DeviceMirror mirror = context.collector->collect(currentTime(), kHistoryDays, kUsageDays);
  progress.finish();
  return mirror;
}

// "5h" for a five-hour window, "7d" for any other.
std::string periodPart(const QuotaPeriod& period) {
  std::string part = period.minutes == 300 ? "5h" : "7d";
  // Halves round away from zero (std::round), so 42.5 % reads 43 % left.
  part += ": " + std::to_string(static_cast<long long>(std::round(period.remaining * 100))) + "% left";
  return part;
}

}  // namespace

void runSummary(CommandContext& context) {
  context.collector->setShipsTimelines(false);  // the line counts; it never shows a timeline
  DeviceMirror mirror = collectOnce(context);
  std::size_t usage = mirror.usage ? mirror.usage->size() : 0;
  context.printLine(std::to_string(mirror.sessions.size()) + " sessions \u00B7 " + std::to_string(usage) +
                    " usage events \u00B7 " + std::to_string(mirror.device.tokensToday) + " tokens today \u00B7 " +
                    std::to_string(mirror.harnesses.size()) + " connectors");
}

void runCollect(CommandContext& context) {
  DeviceMirror mirror = collectOnce(context);
  // The count is checked only now, so the collection's side effects (the usage history) happen
  // even for a wrong call.
  if (context.arguments.size() != 2)
    throw FleetError::configuration("Usage: ravelind-sync collect /absolute/path/mirror.json");
  std::filesystem::path target = std::filesystem::absolute(context.arguments[1]).lexically_normal();
  // Into an existing folder only: a mistyped path fails instead of leaving new folders behind.
  AtomicFile file(target);
  // Written as it is encoded: a large home's mirror is tens of megabytes of JSON.
  encodeMirrorInPieces(mirror, kFilePieceBytes, [&](std::string& text, bool) {
    file.write(text);
    text.clear();
  });
  file.commit();
  context.printLine("Saved a local mirror to " + target.string());
}

void runClaudeStatus(CommandContext& context) {
  // One byte past the limit is enough to know the input is too large: an endless stream is not
  // read to its end.
  std::string input = console::readInput(kLargestStatusLineInput + 1);
  auto usage = parseStatusLineUsage(input, currentTime());
  if (!usage) {
    context.printLine("Claude usage unavailable");
    return;
  }
  writeClaudeUsageFile(claudeUsageFile(paths::claudeHome(context.collector->home())), *usage);
  std::string line;
  for (const QuotaPeriod& period : usage->periods) {
    if (!line.empty()) line += " \u00B7 ";
    line += periodPart(period);
  }
  context.printLine(line);
}

}  // namespace ravelind
