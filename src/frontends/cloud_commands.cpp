#include "frontends/cloud_commands.h"

#include "cloud/cloudkit_transport.h"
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
  // The user record name is what the pairing broker is configured with; asking for it prepares
  // the store. Pairing and publishing are not built yet, so every command stops after this.
  (void)transport.userRecordName();
  const std::string& command = context.arguments.front();
  if (command == "pair" && context.arguments.size() != 2) {
    throw FleetError::configuration("Usage: ravelind-sync pair ABC-234");
  }
  if (command == "pair" || command == "pairing-code" || command == "run" || command == "sync") {
    throw FleetError::notImplemented("Cloud sync");
  }
  throw FleetError::configuration(kCommandListMessage);
}

}  // namespace ravelind
