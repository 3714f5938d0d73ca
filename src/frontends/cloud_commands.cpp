#include "frontends/cloud_commands.h"

#include <memory>
#include <optional>

#include "cloud/cloud_configuration.h"
#include "cloud/cloudkit_transport.h"
#include "cloud/installation_identity.h"
#include "cloud/mirror_publisher.h"
#include "cloud/pairing_broker.h"
#include "collect/device_sampler.h"
#include "frontends/cloud_login_command.h"
#include "frontends/pairing_commands.h"
#include "frontends/sync_commands.h"
#include "model/fleet_error.h"
#include "platform/console.h"

namespace ravelind {

namespace {

// Runs `step`; a missing sign-in that cloud-login mends gets its hint on standard error first.
template <class Step>
void withSignInHint(Step&& step) {
  try {
    step();
  } catch (const std::exception& failure) {
    if (needsCloudLogin(failure)) console::writeError(std::string(kCloudLoginHint) + "\n");
    throw;
  }
}

void checkCloud(CommandContext& context) {
  CloudKitTransport transport;
  transport.prepareDatabase();
  context.printLine("CloudKit private zone ready.");
  (void)transport.userRecordName();
  context.printLine("CloudKit user record ready.");
}

void runCloudCommand(CommandContext& context) {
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

}  // namespace

bool needsCloudLogin(const std::exception& failure) {
  const auto* fleet = dynamic_cast<const FleetError*>(&failure);
  return fleet != nullptr && fleet->kase() == FleetError::Case::notAuthenticated && cloudKitStoreSelected();
}

void runCloudCheck(CommandContext& context) {
  withSignInHint([&] { checkCloud(context); });
}

void runCloudGroup(CommandContext& context) {
  if (context.arguments.front() == "cloud-login") {
    runCloudLogin(context);
    return;
  }
  withSignInHint([&] { runCloudCommand(context); });
}

}  // namespace ravelind
