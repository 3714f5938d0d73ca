// Handlers of the cloud commands. `runCloudCheck` serves "cloud-check": it prepares the record
// store through a fresh transport and asks for the user record, printing one line after each.
// `runCloudGroup` receives every other name and prepares the cloud first: a fresh transport, a
// sample of this computer's `Device` and a computer-role pairing broker configured for the user
// record name, keeping its keys in the runtime secret store. Only then does it pick pair (whose
// count it checks), pairing-code, run or sync (sync_commands.h), failing with the command-list
// message for anything else. Failures of the preparation (cloud access off, the store's file, the installation identity)
// fail the command.
#pragma once

#include "frontends/command_context.h"

namespace ravelind {

inline constexpr const char* kCommandListMessage =
    "Commands: summary | collect <file> | cloud-check | pair <code> | pairing-code | sync | run | claude-status | "
    "import-session | backup-session | trash-session";

void runCloudCheck(CommandContext& context);
void runCloudGroup(CommandContext& context);

}  // namespace ravelind
