#include "frontends/cloud_commands.h"

#include "cloud/cloud_configuration.h"
#include "model/fleet_error.h"

namespace ravelind {
namespace {

// The cloud store is not built yet: its preparation stops after the configuration check.
void prepareCloud() {
  requireCloudAccess();
  throw FleetError::notImplemented("Cloud sync");
}

}  // namespace

void runCloudCheck(CommandContext&) { prepareCloud(); }

void runCloudGroup(CommandContext& context) {
  prepareCloud();
  const std::string& command = context.arguments.front();
  if (command == "pair") {
    if (context.arguments.size() != 2) throw FleetError::configuration("Usage: ravelind-sync pair ABC-234");
    return;
  }
  if (command == "pairing-code" || command == "run" || command == "sync") return;
  throw FleetError::configuration(kCommandListMessage);
}

}  // namespace ravelind
