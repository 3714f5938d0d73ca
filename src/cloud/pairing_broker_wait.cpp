/*
 * Drives one pairing attempt from a new code to the first paired device, alternating broker polls
 * with sleeps that a stop request cuts short. The token handed to the front end also supplies the
 * deadline of the loop.
 */
#include "cloud/pairing_broker_wait.h"

#include <condition_variable>
#include <mutex>

#include "model/fleet_error.h"

namespace ravelind {
namespace {

// Sleeps `interval` on the steady clock; true when `stop` was requested instead.
bool sleepUnlessStopped(std::chrono::milliseconds interval, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is constantly false, so spurious wake-ups do not end the sleep and `wait_for`
  // itself returns false; the stop check tells the two endings apart.
  return wake.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested();
}

}  // namespace

std::vector<Device> waitForPhone(CloudPairingBroker& broker, const std::function<void(const PairingToken&)>& handToken,
                                 std::stop_token stop, std::chrono::milliseconds pollInterval) {
  if (stop.stop_requested()) throw Cancelled();
  PairingToken token = broker.createPairingCode(kThisComputerPlatform);
  if (stop.stop_requested()) throw Cancelled();
  handToken(token);
  while (true) {
    // Tested before each poll, so a token found expired is not polled again.
    if (token.expiresAt <= broker.now()) throw FleetError::invalidPairing(kPairingCodeExpiredMessage);
    std::vector<Device> paired = broker.pollPairings();
    if (!paired.empty()) return paired;
    if (sleepUnlessStopped(pollInterval, stop)) throw Cancelled();
  }
}

}  // namespace ravelind
