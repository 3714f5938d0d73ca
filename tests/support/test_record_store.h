// The record store a pairing or publishing test runs over, chosen by the test's parameter: the
// embedded store in one file, or the user's CloudKit database as the web services store sees it,
// played by the stand-in server (cloudkit_stand_in.h) that this object starts and stops.
//
// In-process transports take their tokens from a secret store of this object's own; a program
// started by the test finds them in its data folder's file keychain, which `programEnvironment`
// fills and names.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cloud/cloudkit_transport.h"
#include "cloud/cloudkit_web_record_store.h"
#include "cloud/embedded_record_store.h"
#include "cloud/installation_identity.h"
#include "platform/secret_store.h"
#include "support/cloudkit_stand_in.h"

namespace ravelind::testing {

enum class StoreKind { embedded, cloudKitWeb };

inline std::string storeKindName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::embedded ? "Embedded" : "CloudKitWeb";
}

inline constexpr const char* kTestContainer = "iCloud.com.ravelind.test";
inline constexpr const char* kTestApiToken = "test-api+token/1=";
inline constexpr const char* kTestWebAuthToken = "test-web+token/2==";

class TestRecordStore {
 public:
  // `file` is the embedded store's file; the web store keeps its test keychain beside it.
  TestRecordStore(StoreKind kind, std::filesystem::path file) : kind_(kind), file_(std::move(file)) {
    if (kind_ == StoreKind::cloudKitWeb) {
      standIn_ = std::make_unique<CloudKitStandIn>(kTestApiToken, kTestWebAuthToken);
      secrets_ = makeFileSecretStore(file_.parent_path() / "test-keychain");
      secrets_->write(apiTokenItem(configuration()), kTestApiToken);
      secrets_->write(webAuthTokenItem(configuration()), kTestWebAuthToken);
    }
  }

  StoreKind kind() const { return kind_; }
  CloudKitStandIn* standIn() const { return standIn_.get(); }

  CloudKitWebConfiguration configuration() const {
    CloudKitWebConfiguration configuration;
    configuration.container = kTestContainer;
    configuration.environment = "development";
    configuration.client.baseURL = standIn_->baseURL();
    configuration.client.timeout = std::chrono::seconds(20);
    return configuration;
  }

  std::unique_ptr<RecordStore> open() const {
    if (kind_ == StoreKind::embedded) return std::make_unique<EmbeddedRecordStore>(file_);
    return std::make_unique<CloudKitWebRecordStore>(configuration(), secrets_);
  }

  std::unique_ptr<CloudKitTransport> openTransport() const {
    return std::make_unique<CloudKitTransport>([this] { return open(); }, [] { return true; });
  }

  // The variables that make a program with data folder `dataHome` (its XDG_DATA_HOME) use this
  // store; for the web store, its tokens are written into that program's file keychain first.
  std::vector<std::string> programEnvironment(const std::filesystem::path& dataHome) const {
    if (kind_ == StoreKind::embedded) return {"RAVELIND_RECORD_STORE=" + file_.string()};
    auto keychain = makeFileSecretStore(dataHome / "Ravelind" / "keychain" / std::string(kRuntimeServiceName));
    keychain->write(apiTokenItem(configuration()), kTestApiToken);
    keychain->write(webAuthTokenItem(configuration()), kTestWebAuthToken);
    return {"RAVELIND_RECORD_STORE=cloudkit", "RAVELIND_SECRET_STORE=file",
            std::string("RAVELIND_CLOUDKIT_CONTAINER=") + kTestContainer, "RAVELIND_CLOUDKIT_ENVIRONMENT=development",
            "RAVELIND_CLOUDKIT_BASE_URL=" + standIn_->baseURL()};
  }

 private:
  StoreKind kind_;
  std::filesystem::path file_;
  std::unique_ptr<CloudKitStandIn> standIn_;
  std::shared_ptr<SecretStore> secrets_;
};

inline const auto kBothStores = ::testing::Values(StoreKind::embedded, StoreKind::cloudKitWeb);

}  // namespace ravelind::testing
