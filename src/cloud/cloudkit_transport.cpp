/*
 * Guards a record store behind one mutex and readies it on first use, so that each record
 * operation runs against an open store whose account and zone have been checked. The public
 * methods lock, obtain the store from prepared() and then call it, turning results per record into
 * a return or a throw. The mutex is not recursive, which is why they call prepared() and not
 * prepareDatabase().
 */
#include "cloud/cloudkit_transport.h"

#include <algorithm>
#include <utility>

#include "cloud/cloud_configuration.h"
#include "cloud/record_store_error.h"
#include "cloud/record_store_opener.h"
#include "model/fleet_error.h"

namespace ravelind {

CloudKitTransport::CloudKitTransport() : CloudKitTransport(openConfiguredRecordStore, cloudAccessEnabled) {}

CloudKitTransport::CloudKitTransport(StoreOpener openStore, EnableFlag enabled)
    : openStore_(std::move(openStore)), enabled_(std::move(enabled)) {}

RecordStore& CloudKitTransport::prepareDatabase() {
  std::lock_guard lock(mutex_);
  return prepared();
}

// The caller must hold mutex_. The flag is tested before the opener runs, so a switched-off cloud
// opens nothing.
RecordStore& CloudKitTransport::prepared() {
  if (database_) return *database_;
  if (!enabled_()) throw FleetError::configuration(kCloudDisabledMessage);
  std::unique_ptr<RecordStore> store = openStore_();
  switch (store->accountStatus()) {
    case AccountStatus::available:
      break;
    case AccountStatus::restricted:
    case AccountStatus::noAccount:
      throw FleetError::notAuthenticated();
    case AccountStatus::couldNotDetermine:
    case AccountStatus::temporarilyUnavailable:
      throw FleetError::network(kCloudUnavailableMessage);
  }
  std::vector<std::string> zones = store->zoneNames();
  if (std::find(zones.begin(), zones.end(), kCloudZoneName) == zones.end()) store->saveZone(kCloudZoneName);
  // Kept last: a throw from the checks above destroys the local store and leaves database_ empty.
  database_ = std::move(store);
  return *database_;
}

std::string CloudKitTransport::userRecordName() {
  std::lock_guard lock(mutex_);
  prepared();
  if (!database_) throw FleetError::notAuthenticated();
  return database_->userRecordName();
}

std::optional<Record> CloudKitTransport::fetchRecord(std::string_view name) {
  std::lock_guard lock(mutex_);
  RecordStore& store = prepared();
  try {
    return store.fetchRecord(kCloudZoneName, name);
  } catch (const Error& error) {
    if (isRecordStoreError(error, RecordStoreErrorCode::unknownItem)) return std::nullopt;
    throw;
  }
}

void CloudKitTransport::saveRecord(const Record& record) {
  std::lock_guard lock(mutex_);
  RecordStore& store = prepared();
  std::vector<RecordResult> results = store.saveRecord(kCloudZoneName, record);
  // The answer is a list and may lack this record, so its own result is looked up by name; errors
  // under other names are passed over.
  auto own = std::find_if(results.begin(), results.end(), [&](const RecordResult& r) { return r.name == record.name; });
  if (own == results.end()) throw FleetError::network(kCloudUnconfirmedMessage);
  if (own->error) throw *own->error;
}

void CloudKitTransport::deleteRecords(const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::lock_guard lock(mutex_);
  RecordStore& store = prepared();
  for (const RecordResult& result : store.deleteRecords(kCloudZoneName, names)) {
    // A record already gone is what the caller wanted.
    if (result.error && !isRecordStoreError(*result.error, RecordStoreErrorCode::unknownItem)) throw *result.error;
  }
}

}  // namespace ravelind
