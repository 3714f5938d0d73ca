// Handlers of the commands that work on this computer alone: summary, collect and claude-status.
// The session-transfer commands are in transfer_commands.h. Each returns normally or throws.
#pragma once

#include "frontends/command_context.h"

namespace ravelind {

void runSummary(CommandContext& context);
void runCollect(CommandContext& context);
void runClaudeStatus(CommandContext& context);

}  // namespace ravelind
