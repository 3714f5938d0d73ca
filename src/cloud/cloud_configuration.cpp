#include "cloud/cloud_configuration.h"

#include <cstdlib>
#include <string_view>

#include "platform/paths.h"

namespace ravelind {

bool cloudAccessEnabled() {
  const char* value = std::getenv("RAVELIND_CLOUDKIT_ENABLED");
  if (value == nullptr) return false;
  std::string_view flag(value);
  return flag == "YES" || flag == "true" || flag == "1";
}

const std::string& cloudContainerIdentifier() {
  static const std::string identifier = [] {
    const char* value = std::getenv("RAVELIND_CLOUDKIT_CONTAINER");
    return value != nullptr ? std::string(value) : std::string("iCloud.com.ravelind.collector");
  }();
  return identifier;
}

std::filesystem::path recordStoreFile() {
  const char* value = std::getenv("RAVELIND_RECORD_STORE");
  if (value != nullptr && *value != '\0') return std::filesystem::absolute(value);
  return paths::dataDirectory() / "cloud" / "records.sqlite3";
}

}  // namespace ravelind
