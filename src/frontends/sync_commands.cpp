#include "frontends/sync_commands.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "cloud/cloud_unavailable.h"
#include "frontends/cloud_commands.h"
#include "frontends/collection_progress.h"
#include "frontends/failure_description.h"
#include "frontends/line_text.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/short_time.h"
#include "platform/stop_signals.h"

namespace ravelind {
namespace {

// A cycle with the progress line of a long collection when the standard streams are the user's.
SyncOutcome cycleWithProgress(const CommandContext& context, SyncParts& parts, std::stop_token stop,
                              bool showProgress) {
  CollectionProgressLine progress;
  if (showProgress && !context.reporter) progress.attach(parts.collector);
  return runSyncCycle(parts, std::move(stop));
}

void reportSuccess(const CommandContext& context, const SyncOutcome& outcome) {
  std::string sessions = std::to_string(outcome.sessions);
  if (context.reporter) {
    std::string message = "Synced " + sessions + " sessions at " + shortLocalTime(currentTime()) + ".";
    context.runOnMain([&] { context.reporter(message); });
  } else {
    context.printLine("Synced " + sessions + " sessions to " + std::to_string(outcome.phones) + " paired phone(s).");
  }
}

void reportFailure(const CommandContext& context, const std::string& description) {
  std::string message = "Sync failed: " + description;
  if (context.reporter) {
    context.runOnMain([&] { context.reporter(message); });
  } else {
    console::writeError(lineText(message) + "\n");
  }
}

// Waits `interval` unless `stop` is requested first; true when the whole interval passed.
bool waitUnlessStopped(const std::stop_token& stop, std::chrono::steady_clock::duration interval) {
  std::mutex mutex;
  std::condition_variable_any wakeUp;
  std::unique_lock lock(mutex);
  (void)wakeUp.wait_for(lock, stop, interval, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

void runSyncOnce(CommandContext& context, SyncParts& parts) {
  parts.collector.setCollectsOnce(true);  // the command ends after this one collection
  SyncOutcome outcome = cycleWithProgress(context, parts, context.stop, true);
  reportSuccess(context, outcome);
}

void runSyncLoop(CommandContext& context, SyncParts& parts, std::chrono::steady_clock::duration interval) {
  // One stop for the loop: the runtime's own cancellation, or a signal from the user.
  std::stop_source stop;
  std::stop_callback forward(context.stop, [&stop] { stop.request_stop(); });
  // Signals are the user's only way to stop a command-line loop. A watching interface (the tray
  // app) stops the loop by cancelling it instead, and SIGTERM must keep ending that whole process
  // (a desktop logout), not just its loop.
  std::optional<StopOnTerminationSignals> signals;
  if (!context.reporter) signals.emplace(stop);
  const std::stop_token token = stop.get_token();
  // Only the first collection reads the whole history; the later ones are short, and a progress
  // line flickering up every 15 seconds would only be noise.
  bool first = true;
  while (!token.stop_requested()) {
    std::optional<SyncOutcome> outcome;
    std::optional<std::string> failure;
    std::chrono::steady_clock::duration wait = interval;
    try {
      outcome = cycleWithProgress(context, parts, token, first);
    } catch (const Cancelled&) {
      return;
    } catch (const std::exception& error) {
      failure = failureDescription(error);
      if (needsCloudLogin(error)) *failure += std::string(" ") + kCloudLoginHint;
      // A service that asked for a pause gets at least that long.
      if (std::optional<std::chrono::seconds> retryAfter = retryAfterOf(error))
        wait = std::max<std::chrono::steady_clock::duration>(wait, *retryAfter);
    }
    first = false;
    if (outcome) {
      reportSuccess(context, *outcome);
    } else {
      reportFailure(context, *failure);
    }
    if (!waitUnlessStopped(token, wait)) return;
  }
}

}  // namespace ravelind
