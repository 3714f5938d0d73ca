// Whether this build may use the cloud store, and which container it names.
//
// Read from the environment: RAVELIND_CLOUDKIT_ENABLED switches cloud access on when it is exactly
// "YES", "true" or "1" (anything else, or unset, leaves it off); RAVELIND_CLOUDKIT_CONTAINER names
// the container, with a built-in default when unset; RAVELIND_RECORD_STORE names the file of the
// embedded record store.
#pragma once

#include <filesystem>
#include <string>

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

}  // namespace ravelind
