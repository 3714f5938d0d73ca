#include "cloud/record_store_opener.h"

#include "cloud/cloud_configuration.h"
#include "cloud/embedded_record_store.h"

namespace ravelind {

std::unique_ptr<RecordStore> openConfiguredRecordStore() {
  return std::make_unique<EmbeddedRecordStore>(recordStoreFile());
}

}  // namespace ravelind
