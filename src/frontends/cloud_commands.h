// Handlers of the cloud commands. `runCloudCheck` serves "cloud-check": it prepares the record
// store through a fresh transport and asks for the user record, printing one line after each.
// `runCloudGroup` receives every other name, prepares the cloud first and only then picks pair,
// pairing-code, run or sync, failing with the command-list message for anything else. Failures of
// the preparation (cloud access off, the store's file) fail the command.
#pragma once

#include "frontends/command_context.h"

namespace ravelind {

inline constexpr const char* kCommandListMessage =
    "Commands: summary | collect <file> | cloud-check | pair <code> | pairing-code | sync | run | claude-status | "
    "import-session | backup-session | trash-session";

void runCloudCheck(CommandContext& context);
void runCloudGroup(CommandContext& context);

}  // namespace ravelind
