// Handler of "cloud-login": signs this computer in to the user's private CloudKit database over
// CloudKit Web Services.
//
// Standard input gives the API token first (one line; from the CloudKit console, made for the
// container and environment configured, see cloud_configuration.h); it goes into the runtime
// secret store and never onto a command line. The service is then asked for the sign-in address
// (its AUTHENTICATION_REQUIRED answer names it), which is printed. The web-auth token comes back
// either to a listener on 127.0.0.1, port RAVELIND_CLOUDKIT_LOGIN_PORT (default
// kDefaultSignInPort; the API token's sign-in callback must name it), or as a further line on
// standard input: the address the browser ended on, or the bare token, for sessions over SSH. It is
// stored, and the command ends as cloud-check does, through a transport over the web services
// store: "CloudKit private zone ready." and "CloudKit user record ready."
//
// Failures: FleetError configuration for a missing API token, a refused one, a sign-in that never
// came back (standard input ended without a token and no listener, or kSignInPatience passed);
// whatever the service, the secret store and the final check throw.
#pragma once

#include <chrono>

#include "frontends/command_context.h"

namespace ravelind {

inline constexpr int kDefaultSignInPort = 47821;
inline constexpr std::chrono::minutes kSignInPatience{15};

void runCloudLogin(CommandContext& context);

}  // namespace ravelind
