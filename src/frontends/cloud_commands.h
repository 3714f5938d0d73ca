// Handlers of the cloud commands. `runCloudCheck` serves "cloud-check": it prepares the record
// store through a fresh transport and asks for the user record, printing one line after each.
// `runCloudGroup` receives every other name and prepares the cloud first: a fresh transport, a
// sample of this computer's `Device` and a computer-role pairing broker configured for the user
// record name, keeping its keys in the runtime secret store. Only then does it pick pair (whose
// count it checks), pairing-code, run or sync (sync_commands.h), failing with the command-list
// message for anything else. "cloud-login" (cloud_login_command.h) is taken before any of that: it
// is how a computer that cannot reach the cloud yet signs in. Failures of the preparation (cloud
// access off, the store's file, the installation identity) fail the command; with the CloudKit web
// services store, a missing sign-in also writes kCloudLoginHint on standard error first.
#pragma once

#include <exception>

#include "frontends/command_context.h"

namespace ravelind {

inline constexpr const char* kCommandListMessage =
    "Commands: summary | collect <file> | cloud-check | cloud-login | pair <code> | pairing-code | sync | run | "
    "claude-status | import-session | backup-session | trash-session";
inline constexpr const char* kCloudLoginHint = "Run 'ravelind-sync cloud-login' to sign in to CloudKit.";

// Whether `failure` is a missing sign-in that cloud-login can mend: FleetError notAuthenticated
// while the CloudKit web services store is the configured one.
[[nodiscard]] bool needsCloudLogin(const std::exception& failure);

void runCloudCheck(CommandContext& context);
void runCloudGroup(CommandContext& context);

}  // namespace ravelind
