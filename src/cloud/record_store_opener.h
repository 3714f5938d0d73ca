// Which record store the cloud transport uses on this computer.
//
// Today that is always the embedded store, in the file that `recordStoreFile` (cloud_configuration.h)
// names. A backend for the user's cloud database plugs in here: this is the one place that
// chooses, so the transport and everything above it stay as they are.
#pragma once

#include <memory>

#include "cloud/record_store.h"

namespace ravelind {

// Opens (creating when needed) the configured store. Fails as the store's opening does.
[[nodiscard]] std::unique_ptr<RecordStore> openConfiguredRecordStore();

}  // namespace ravelind
