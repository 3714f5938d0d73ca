// Whether this build may use the cloud store, and which container it names.
//
// Read from the environment: RAVELIND_CLOUDKIT_ENABLED switches cloud access on when it is exactly
// "YES", "true" or "1" (anything else, or unset, leaves it off); RAVELIND_CLOUDKIT_CONTAINER names
// the container, with a built-in default when unset.
#pragma once

#include <string>

namespace ravelind {

inline constexpr const char* kCloudDisabledMessage =
    "Configure your Apple Developer team and CloudKit entitlements, then enable RAVELIND_CLOUDKIT_ENABLED in the "
    "signed build.";

[[nodiscard]] bool cloudAccessEnabled();
// Read once per process and kept.
[[nodiscard]] const std::string& cloudContainerIdentifier();

// The first check of every cloud preparation: throws FleetError configuration when access is off.
void requireCloudAccess();

}  // namespace ravelind
