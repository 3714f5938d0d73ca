// Which record store the cloud transport uses on this computer.
//
// RAVELIND_RECORD_STORE=cloudkit chooses the user's CloudKit database over the web services, with
// the tokens in the runtime secret store; otherwise it is the embedded store, in the file that
// `recordStoreFile` (cloud_configuration.h) names. This is the one place that chooses, so the
// transport and everything above it stay as they are.
#pragma once

#include <memory>

#include "cloud/record_store.h"

namespace ravelind {

// Opens (creating when needed) the configured store. Fails as the store's opening does.
[[nodiscard]] std::unique_ptr<RecordStore> openConfiguredRecordStore();

// The CloudKit web services store of the configuration (cloud_configuration.h), whatever
// RAVELIND_RECORD_STORE says, with its tokens in the runtime secret store.
[[nodiscard]] std::unique_ptr<RecordStore> openCloudKitWebRecordStore();

}  // namespace ravelind
