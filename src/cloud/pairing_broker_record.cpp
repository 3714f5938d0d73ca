/*
 * Tests single fields of a pairing record, where a missing field counts as no match, and turns a
 * Device into JSON bytes and back.
 */
#include "cloud/pairing_broker_record.h"

#include "json/codec.h"

namespace ravelind::pairing_record {

bool expiresAfter(const Record& record, Date now) {
  const Date* expiresAt = record.get<Date>(kExpiresAt);
  // An expiry equal to `now` already counts as expired, as in createPairingCode's clean-up of
  // pending codes.
  return expiresAt != nullptr && *expiresAt > now;
}

bool hasString(const Record& record, std::string_view field, std::string_view value) {
  const std::string* text = record.get<std::string>(field);
  return text != nullptr && *text == value;
}

RecordBytes encodeDevice(const Device& device) {
  std::string json = encodeJson(device);
  return RecordBytes(json.begin(), json.end());
}

Device decodeDevice(const RecordBytes& bytes) {
  return decodeJson<Device>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace ravelind::pairing_record
