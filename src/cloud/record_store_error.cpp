/*
 * Pairs the store's domain with a code's integer value, and recognises an error only when both
 * match, since another domain may use the same number.
 */
#include "cloud/record_store_error.h"

#include <utility>

namespace ravelind {

Error recordStoreError(RecordStoreErrorCode code, std::string description) {
  return Error(std::string(kRecordStoreErrorDomain), static_cast<std::int64_t>(code), std::move(description));
}

bool isRecordStoreError(const Error& error, RecordStoreErrorCode code) {
  return error.domain() == kRecordStoreErrorDomain && error.code() == static_cast<std::int64_t>(code);
}

}  // namespace ravelind
