// CloudKitWebRecordStore: the record store in the user's private CloudKit database, reached over
// CloudKit Web Services (the same database the phone app reads), so that every computer of one
// user publishes into one place.
//
// Requests: users/caller for the account and the user record name; zones/list and zones/modify
// (create; an existing zone counts as saved); records/lookup; records/modify, not atomic, with
// `update` carrying the fetched change tag or `create` for a new record (never a force variant for
// a save); `forceDelete` for deletions, at most kMaxOperationsPerRequest per request;
// assets/upload, then the file's bytes posted to the URL the service names, whose `singleFile`
// answer goes unchanged into the field. Fields are always typed: STRING, BYTES (Base64), TIMESTAMP
// (milliseconds, so a date loses its microseconds), ASSETID. A fetched attachment is downloaded.
// docs/cloudkit-web-services.md gives the request and answer shapes.
//
// Credentials: the API token and the web-auth token are items of the secret store it is given
// (`apiTokenItem`, `webAuthTokenItem`), read before every request (another process may have
// rotated the web-auth token) and never put into an error text. A new web-auth token in an answer
// (header X-Apple-CloudKit-Web-Auth-Token) replaces the stored one before the next request.
//
// Failures, mapped to the transport's cases:
//   - no token, or AUTHENTICATION_REQUIRED: the account status is noAccount; any other operation
//     throws FleetError notAuthenticated (the commands add the hint to run cloud-login);
//   - AUTHENTICATION_FAILED: FleetError configuration kCloudKitAuthenticationFailedMessage;
//   - THROTTLED, TRY_AGAIN_LATER, INTERNAL_ERROR, an unreachable or silent server: CloudUnavailable
//     with the service's retryAfter; a server certificate that is not trusted: FleetError
//     configuration kCloudKitCertificateMessage;
//   - QUOTA_EXCEEDED: FleetError network kCloudKitQuotaMessage;
//   - a record to fetch that does not exist: the store error unknownItem; a save refused with
//     CONFLICT, EXISTS or NOT_FOUND: serverRecordChanged in its result; an attachment over
//     kMaxWebAttachmentBytes: limitExceeded, before anything is uploaded;
//   - an answer that is not JSON: FleetError network kCloudKitUnreadableMessage;
//   - any other refusal: an Error of the domain kCloudKitWebErrorDomain, code the HTTP status.
// A save whose answer was lost is followed by a fetch: the stored record tells whether the save
// happened (success), did not (CloudUnavailable) or was overtaken (serverRecordChanged).
//
// Owns its client; one thread at a time (the transport serialises its calls).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloudkit_web_client.h"
#include "cloud/record_store.h"
#include "platform/secret_store.h"

namespace ravelind {

inline constexpr std::string_view kCloudKitWebErrorDomain = "RavelindCollector.CloudKitWebServices";
inline constexpr std::size_t kMaxOperationsPerRequest = 200;
inline constexpr std::uint64_t kMaxWebAttachmentBytes = 15ull * 1024 * 1024;
inline constexpr const char* kCloudKitAuthenticationFailedMessage =
    "CloudKit refused the API token. Check the API token (run cloud-login again with one made for this container and "
    "environment), RAVELIND_CLOUDKIT_CONTAINER and RAVELIND_CLOUDKIT_ENVIRONMENT.";
inline constexpr const char* kCloudKitQuotaMessage =
    "Your iCloud storage is full. Free up space in iCloud, then syncing goes on by itself.";
inline constexpr const char* kCloudKitUnreadableMessage = "CloudKit sent an answer that could not be read.";
inline constexpr const char* kCloudKitCertificateMessage =
    "The certificate of the CloudKit server is not trusted. Behind a proxy that inspects TLS, name its CA "
    "certificate in RAVELIND_CLOUDKIT_CA_FILE.";

struct CloudKitWebConfiguration {
  std::string container;                   // for example "iCloud.com.ravelind.collector"
  std::string environment = "production";  // or "development"
  WebClientSettings client;
};

// The secret store items holding the tokens of one container and environment.
[[nodiscard]] std::string apiTokenItem(const CloudKitWebConfiguration& configuration);
[[nodiscard]] std::string webAuthTokenItem(const CloudKitWebConfiguration& configuration);

class CloudKitWebRecordStore final : public RecordStore {
 public:
  // `secrets` holds the tokens; it is shared with whoever stores them (cloud-login).
  CloudKitWebRecordStore(CloudKitWebConfiguration configuration, std::shared_ptr<SecretStore> secrets);
  ~CloudKitWebRecordStore() override;
  CloudKitWebRecordStore(const CloudKitWebRecordStore&) = delete;
  CloudKitWebRecordStore& operator=(const CloudKitWebRecordStore&) = delete;

  [[nodiscard]] AccountStatus accountStatus() override;
  [[nodiscard]] std::string userRecordName() override;
  [[nodiscard]] std::vector<std::string> zoneNames() override;
  void saveZone(std::string_view zone) override;
  [[nodiscard]] Record fetchRecord(std::string_view zone, std::string_view name) override;
  [[nodiscard]] std::vector<RecordResult> saveRecord(std::string_view zone, const Record& record) override;
  [[nodiscard]] std::vector<RecordResult> deleteRecords(std::string_view zone,
                                                        std::span<const std::string> names) override;

  // The sign-in address the service names when asked for the user without a web-auth token (with
  // the stored API token only). Fails as the other operations do; an answer without an address is
  // FleetError network kCloudKitUnreadableMessage.
  [[nodiscard]] std::string signInAddress();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravelind
