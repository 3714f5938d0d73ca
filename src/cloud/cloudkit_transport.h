// CloudKitTransport: the only way the program reaches the user's private record store.
//
// It decides whether cloud access is allowed at all, opens the store, makes sure the program's
// zone "Ravelind-v1" exists, and offers the record operations the pairing broker, the mirror
// publisher and the cloud commands use. Record names are always taken in that zone; callers never
// name a zone.
//
// Preparation runs once per transport: the first successful `prepareDatabase` (explicit, or
// inside any record operation) keeps the opened store, and no check is made again for the
// transport's life; a failed one keeps nothing, so the next operation checks everything again.
// The checks: the enable flag (off: FleetError configuration), the account (restricted or no
// account: notAuthenticated; unknown or temporarily unavailable: network), the zone (fetched, and
// saved when missing). The container entitlement of signed desktop builds has no counterpart
// here. Failures of the store pass on unchanged; nothing is retried.
//
// Thread-safe: operations run one at a time (a mutex held for each whole operation).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_unavailable.h"
#include "cloud/record_store.h"

namespace ravelind {

inline constexpr std::string_view kCloudZoneName = "Ravelind-v1";
inline constexpr const char* kCloudUnconfirmedMessage = "CloudKit did not confirm the write.";

class CloudKitTransport {
 public:
  // Opens the store to use; called by each preparation that passed the enable flag.
  using StoreOpener = std::function<std::unique_ptr<RecordStore>()>;
  // Whether cloud access is switched on.
  using EnableFlag = std::function<bool()>;

  // The configured store (record_store_opener.h) behind the configured enable flag.
  CloudKitTransport();
  CloudKitTransport(StoreOpener openStore, EnableFlag enabled);

  // The prepared store; it lives as long as the transport.
  RecordStore& prepareDatabase();
  [[nodiscard]] std::string userRecordName();
  // The record, or nothing when no record of that name exists.
  [[nodiscard]] std::optional<Record> fetchRecord(std::string_view name);
  // Saves only if the stored record is unchanged since `record` was fetched (for a new record:
  // only if none of its name exists). Returns once the store confirmed this record; a store that
  // answers without it fails with FleetError network kCloudUnconfirmedMessage.
  void saveRecord(const Record& record);
  // Deletes the named records; names that do not exist are no failure. An empty list returns at
  // once, without preparing anything. The first other per-record failure is thrown.
  void deleteRecords(const std::vector<std::string>& names);

 private:
  RecordStore& prepared();
  std::mutex mutex_;
  StoreOpener openStore_;
  EnableFlag enabled_;
  std::unique_ptr<RecordStore> database_;  // set by the first successful preparation
};

}  // namespace ravelind
