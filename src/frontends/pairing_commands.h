// Handlers of the two pairing commands, run by the cloud group once its broker is configured.
//
// `runPair` claims the code another device shows (the argument exactly as typed; the broker
// normalises it) and prints one line. `runPairingCode` shows a code of this computer and waits
// until a phone completes pairing with it: the code, the QR payload and a waiting line are printed
// as one text on the main thread, followed by the payload's QR code when standard output is a
// terminal. While it waits, Ctrl-C, SIGTERM and the context's stop token end the command as a
// cancellation (status 0, nothing printed).
//
// Failures: the broker's errors pass on unchanged, among them FleetError invalidPairing "The
// pairing code expired." when no phone completed in time; output that cannot be written fails.
#pragma once

#include <chrono>

#include "cloud/pairing_broker.h"
#include "cloud/pairing_broker_wait.h"
#include "frontends/command_context.h"

namespace ravelind {

inline constexpr const char* kPairedStartRunLine = "Paired with iPhone. Start 'run' to publish encrypted telemetry.";
inline constexpr const char* kPairedLine = "Paired with iPhone.";
inline constexpr const char* kWaitingForPhoneLine = "Waiting for the iPhone to scan or enter this code\u2026";

void runPair(CommandContext& context, CloudPairingBroker& broker);
void runPairingCode(CommandContext& context, CloudPairingBroker& broker,
                    std::chrono::milliseconds pollInterval = kPairingPollInterval);

}  // namespace ravelind
