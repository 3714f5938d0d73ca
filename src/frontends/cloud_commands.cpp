#include "frontends/cloud_commands.h"

#include <memory>
#include <optional>

#include "cloud/cloudkit_transport.h"
#include "cloud/installation_identity.h"
#include "cloud/mirror_publisher.h"
#include "cloud/pairing_broker.h"
#include "collect/device_sampler.h"
#include "frontends/pairing_commands.h"
#include "frontends/sync_commands.h"
#include "model/fleet_error.h"

namespace ravelind {

void runCloudCheck(CommandContext& context) {
  CloudKitTransport transport;
  transport.prepareDatabase();
  context.printLine("CloudKit private zone ready.");
  (void)transport.userRecordName();
  context.printLine("CloudKit user record ready.");
}

void runCloudGroup(CommandContext& context) {
  CloudKitTransport transport;
  // Pairing and sync only read who this computer is (the mirror carries the collector's own
  // samples); the processor load of this first sample is the average since boot, which nothing
  // here shows.
  std::optional<CPUTicks> ticks;
  Device device = sampleDevice(ticks, [] { return installationIdentifier(); });
  // Asks the transport for the user record name, which prepares the store.
  std::unique_ptr<CloudPairingBroker> broker = makePairingBroker(transport, device);
  const std::string& command = context.arguments.front();
  if (command == "pair") {
    if (context.arguments.size() != 2) throw FleetError::configuration("Usage: ravelind-sync pair ABC-234");
    runPair(context, *broker);
    return;
  }
  if (command == "pairing-code") {
    runPairingCode(context, *broker);
    return;
  }
  if (command == "run" || command == "sync") {
    // One publisher for all cycles: it keeps what makes encoding the next mirror cheaper.
    MirrorPublisher publisher;
    SyncParts parts{*context.collector, transport, *broker, device, publisher};
    if (command == "sync") {
      runSyncOnce(context, parts);
    } else {
      runSyncLoop(context, parts);
    }
    return;
  }
  throw FleetError::configuration(kCommandListMessage);
}

}  // namespace ravelind
