/*
 * Makes a new store on each call and gives the caller ownership; the configured choice is looked
 * up every time, and its CloudKit branch shares the function callers can use directly.
 */
#include "cloud/record_store_opener.h"

#include "cloud/cloud_configuration.h"
#include "cloud/cloudkit_web_record_store.h"
#include "cloud/embedded_record_store.h"
#include "cloud/installation_identity.h"

namespace ravelind {

std::unique_ptr<RecordStore> openCloudKitWebRecordStore() {
  return std::make_unique<CloudKitWebRecordStore>(cloudKitWebConfiguration(), runtimeSecretStore());
}

std::unique_ptr<RecordStore> openConfiguredRecordStore() {
  if (cloudKitStoreSelected()) return openCloudKitWebRecordStore();
  return std::make_unique<EmbeddedRecordStore>(recordStoreFile());
}

}  // namespace ravelind
