// Whether this build may use the cloud store, and which container it names.
//
// Read from the environment: RAVELIND_CLOUDKIT_ENABLED switches cloud access on when it is exactly
// "YES", "true" or "1" (anything else, or unset, leaves it off); RAVELIND_CLOUDKIT_CONTAINER names
// the container, with a built-in default when unset; RAVELIND_RECORD_STORE chooses the record
// store: exactly "cloudkit" for the user's CloudKit database over CloudKit Web Services, anything
// else names the file of the embedded record store (a file called "cloudkit" in the working folder
// is "./cloudkit"). The web services take RAVELIND_CLOUDKIT_ENVIRONMENT ("production", the
// default, or "development"), RAVELIND_CLOUDKIT_BASE_URL (default https://api.apple-cloudkit.com)
// and RAVELIND_CLOUDKIT_CA_FILE (certificates trusted besides the system's).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cloud/cloudkit_web_record_store.h"

namespace ravelind {

inline constexpr const char* kCloudDisabledMessage =
    "Configure your Apple Developer team and CloudKit entitlements, then enable RAVELIND_CLOUDKIT_ENABLED in the "
    "signed build.";

[[nodiscard]] bool cloudAccessEnabled();
// Read once per process and kept.
[[nodiscard]] const std::string& cloudContainerIdentifier();

// The embedded record store's file: RAVELIND_RECORD_STORE when it is set and not empty (a relative
// path is taken from the working folder), otherwise <data folder>/cloud/records.sqlite3. Read at
// every call. Throws like paths::dataDirectory when it needs the data folder and there is none.
[[nodiscard]] std::filesystem::path recordStoreFile();

inline constexpr std::string_view kCloudKitStoreSetting = "cloudkit";

// Whether RAVELIND_RECORD_STORE is exactly "cloudkit". Read at every call.
[[nodiscard]] bool cloudKitStoreSelected();

// The web services' settings from the environment, read at every call. Throws FleetError
// configuration for an environment other than "production" or "development" and for an empty
// container.
[[nodiscard]] CloudKitWebConfiguration cloudKitWebConfiguration();

}  // namespace ravelind
