#include "app/collector_services.h"

#include <memory>
#include <optional>

#include "cloud/cloudkit_transport.h"
#include "cloud/installation_identity.h"
#include "cloud/pairing_broker.h"
#include "cloud/pairing_broker_wait.h"
#include "collect/device_sampler.h"
#include "frontends/companion_runtime.h"

namespace ravelind {

CollectorServices programServices() {
  CollectorServices services;
  services.pair = [](bool forceNewCode, const CollectorServices::ShowCode& showCode, std::stop_token stop) {
    CloudKitTransport transport;
    std::optional<CPUTicks> ticks;
    Device device = sampleDevice(ticks, [] { return installationIdentifier(); });
    std::unique_ptr<CloudPairingBroker> broker = makePairingBroker(transport, device);
    if (!forceNewCode && !broker->peers().empty()) return;
    (void)waitForPhone(*broker, showCode, std::move(stop));
  };
  services.sync = [](const CollectorServices::Report& report, std::stop_token stop) {
    // No main-thread runner: the model's reporter hands each message over to the GUI thread itself
    // without waiting, so a worker never blocks on a GUI thread that may be joining it.
    return CompanionRuntime::execute({"run"}, report, std::move(stop));
  };
  return services;
}

}  // namespace ravelind
