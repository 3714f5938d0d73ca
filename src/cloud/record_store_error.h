// Errors of a record store, in a domain of their own, with the codes the cloud service uses for
// the same situations, so that callers tell them apart the same way whichever store answered.
//
// Domain "RavelindCollector.RecordStoreError". Only the codes below occur; the description says
// which record, field or file is meant. Failures of SQLite itself are in the domain "SQLite" (the
// extended result code, and the file's path with SQLite's message).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ravelind {

inline constexpr std::string_view kRecordStoreErrorDomain = "RavelindCollector.RecordStoreError";
inline constexpr std::string_view kSqliteErrorDomain = "SQLite";

enum class RecordStoreErrorCode : std::int64_t {
  unknownItem = 11,          // no record of that name in the zone
  invalidArguments = 12,     // a save the store cannot take: empty names, another record type, a field of another kind
  serverRecordChanged = 14,  // the stored record changed (or appeared) since it was fetched
  assetFileNotFound = 16,    // an attachment names a file that does not exist
  incompatibleVersion = 18,  // the store's file was written by a newer format, or holds what this format does not know
  badDatabase = 24,          // the file is a database but not a record store
  zoneNotFound = 26,         // the zone has not been saved
  limitExceeded = 27,        // an attachment above kMaxAttachmentBytes
};

[[nodiscard]] Error recordStoreError(RecordStoreErrorCode code, std::string description);
[[nodiscard]] bool isRecordStoreError(const Error& error, RecordStoreErrorCode code);

}  // namespace ravelind
