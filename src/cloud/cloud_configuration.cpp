/*
 * Reads the cloud settings from environment variables, fills in defaults and, in
 * cloudKitWebConfiguration, refuses values it cannot use. recordStoreFile does not check for the
 * CloudKit choice and would turn "cloudkit" into a path like any other value, so
 * cloudKitStoreSelected has to be asked first.
 */
#include "cloud/cloud_configuration.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "model/fleet_error.h"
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
    // Only an unset variable gets the default; an empty one stays empty and is refused by
    // cloudKitWebConfiguration.
    const char* value = std::getenv("RAVELIND_CLOUDKIT_CONTAINER");
    return value != nullptr ? std::string(value) : std::string("iCloud.com.ravelind.collector");
  }();
  return identifier;
}

std::filesystem::path recordStoreFile() {
  const char* value = std::getenv("RAVELIND_RECORD_STORE");
  // With /srv as the working folder, data/r.db gives /srv/data/r.db; an empty value falls through
  // to the data folder.
  if (value != nullptr && *value != '\0') return std::filesystem::absolute(value);
  return paths::dataDirectory() / "cloud" / "records.sqlite3";
}

bool cloudKitStoreSelected() {
  const char* value = std::getenv("RAVELIND_RECORD_STORE");
  return value != nullptr && std::string_view(value) == kCloudKitStoreSetting;
}

CloudKitWebConfiguration cloudKitWebConfiguration() {
  auto setting = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // An empty variable counts as unset here, so the environment falls back to production and the
    // client keeps its own defaults.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  CloudKitWebConfiguration configuration;
  configuration.container = cloudContainerIdentifier();
  if (configuration.container.empty()) throw FleetError::configuration("RAVELIND_CLOUDKIT_CONTAINER is empty.");
  configuration.environment = setting("RAVELIND_CLOUDKIT_ENVIRONMENT").value_or("production");
  if (configuration.environment != "production" && configuration.environment != "development") {
    throw FleetError::configuration("RAVELIND_CLOUDKIT_ENVIRONMENT must be production or development.");
  }
  if (auto base = setting("RAVELIND_CLOUDKIT_BASE_URL")) configuration.client.baseURL = *base;
  if (auto ca = setting("RAVELIND_CLOUDKIT_CA_FILE")) configuration.client.caFile = std::filesystem::absolute(*ca);
  return configuration;
}

}  // namespace ravelind
