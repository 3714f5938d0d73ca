// Handlers of the cloud commands. `runCloudCheck` serves "cloud-check"; `runCloudGroup` receives
// every other name, prepares the cloud first and only then picks pair, pairing-code, run or sync,
// failing with the command-list message for anything else.
#pragma once

#include "frontends/command_context.h"

namespace ravelind {

inline constexpr const char* kCommandListMessage =
    "Commands: summary | collect <file> | cloud-check | pair <code> | pairing-code | sync | run | claude-status | "
    "import-session | backup-session | trash-session";

void runCloudCheck(CommandContext& context);
void runCloudGroup(CommandContext& context);

}  // namespace ravelind
