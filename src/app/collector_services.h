// What the tray app's model asks of the rest of the program: pairing this computer with a phone,
// and the continuous sync loop. The model only sees these two functions, so its tests script them.
//
// Both run on a worker thread of the model and may block; both end promptly once `stop` is
// requested. `pair` returns when a phone is paired (at once when a pairing exists and no new code
// is forced), hands each new code to `showCode` on the worker thread, and throws on failure
// (Cancelled when stopped). `sync` returns the sync loop's exit status (0 when stopped) and
// passes each of the loop's messages to `report`, on the worker thread.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "cloud/pairing_broker_state.h"

namespace ravelind {

struct CollectorServices {
  using ShowCode = std::function<void(const PairingToken&)>;
  using Report = std::function<void(const std::string&)>;

  std::function<void(bool forceNewCode, const ShowCode& showCode, std::stop_token stop)> pair;
  std::function<int(const Report& report, std::stop_token stop)> sync;
};

// The real services: the cloud transport, this computer's device and its pairing broker for
// `pair`; the runtime's "run" command for `sync`.
[[nodiscard]] CollectorServices programServices();

}  // namespace ravelind
