#include "frontends/local_commands.h"

#include "model/fleet_error.h"

namespace ravelind {

// The collector and the session transfer are not built yet; these commands say so honestly.
void runSummary(CommandContext&) { throw FleetError::notImplemented("Local collection"); }
void runCollect(CommandContext&) { throw FleetError::notImplemented("Local collection"); }
void runClaudeStatus(CommandContext&) { throw FleetError::notImplemented("Claude status-line usage"); }

}  // namespace ravelind
