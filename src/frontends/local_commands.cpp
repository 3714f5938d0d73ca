#include "frontends/local_commands.h"

#include "model/fleet_error.h"

namespace ravelind {

// The collector and the session transfer are not built yet; these commands say so honestly.
void runSummary(CommandContext&) { throw FleetError::notImplemented("Local collection"); }
void runCollect(CommandContext&) { throw FleetError::notImplemented("Local collection"); }
void runClaudeStatus(CommandContext&) { throw FleetError::notImplemented("Claude status-line usage"); }
void runImportSession(CommandContext&) { throw FleetError::notImplemented("Session import"); }
void runBackupSession(CommandContext&) { throw FleetError::notImplemented("Session backup"); }
void runTrashSession(CommandContext&) { throw FleetError::notImplemented("Moving sessions to the Trash"); }

}  // namespace ravelind
