// Handlers of `sync` and `run`, run by the cloud group once its transport, device and broker are
// ready.
//
// `runSyncOnce` runs one sync cycle (sync_cycle.h) and reports it; its failure fails the command.
// `runSyncLoop` runs cycles until it is stopped: a failed cycle is reported as "Sync failed: "
// and its description, and the loop goes on; between cycles it waits `interval` on the monotonic
// clock, or longer when the failure was the cloud asking for a pause (CloudUnavailable's
// retryAfter). Ctrl-C, SIGTERM and the context's stop token end the loop as a cancellation (status 0,
// nothing printed): at once while it waits, otherwise once the current step is done.
//
// Reports go to the context's reporter on the main thread ("Synced N sessions at 10:42 AM.",
// "Sync failed: …") or, without one, to the standard streams ("Synced N sessions to K paired
// phone(s)." on standard output, the failure line on standard error).
//
// Failures: `runSyncOnce` passes the cycle's error on; both fail when a report cannot be written.
#pragma once

#include <chrono>

#include "frontends/command_context.h"
#include "frontends/sync_cycle.h"

namespace ravelind {

inline constexpr std::chrono::seconds kSyncInterval{15};

void runSyncOnce(CommandContext& context, SyncParts& parts);
void runSyncLoop(CommandContext& context, SyncParts& parts,
                 std::chrono::steady_clock::duration interval = kSyncInterval);

}  // namespace ravelind
