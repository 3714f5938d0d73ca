// waitForPhone: show a code and wait until a phone has claimed it and the claim is
// complete. Used by the `pairing-code` command and the tray app.
//
// Runs on the calling (worker) thread. `handToken` receives the token once, before the first poll;
// the front end wraps it so that the token reaches the main thread (MainQueue::runOnMain). Between
// polls it sleeps `pollInterval` (3 seconds in the program; tests pass less) on the steady clock,
// waking at once when `stop` is requested.
//
// Failures: Cancelled when `stop` is requested before the code is made, before the token is handed
// over or during a sleep; FleetError invalidPairing "The pairing code expired." once the token's
// expiry (the broker's clock) is reached without a completed pairing; the broker's own errors
// (createPairingCode, pollPairings) pass on unchanged.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "cloud/pairing_broker.h"

namespace ravelind {

inline constexpr std::chrono::milliseconds kPairingPollInterval{3000};
inline constexpr const char* kPairingCodeExpiredMessage = "The pairing code expired.";

// Returns the devices the poll that ended the wait paired (at least one).
std::vector<Device> waitForPhone(CloudPairingBroker& broker, const std::function<void(const PairingToken&)>& handToken,
                                 std::stop_token stop, std::chrono::milliseconds pollInterval = kPairingPollInterval);

}  // namespace ravelind
