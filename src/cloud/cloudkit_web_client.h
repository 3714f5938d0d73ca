// CloudKitWebClient: the HTTPS requests of CloudKit Web Services, over libcurl.
//
// Requests to the service go to `baseURL` + path through one reused connection (one curl handle,
// kept alive), one request at a time (a mutex; a second caller waits). Transfers of file bytes go
// to the absolute URLs the service hands out, which name other hosts: each gets a connection of its
// own and no credentials. Redirects are never followed, so a query carrying tokens is only ever
// sent to the host it was built for.
//
// Trust: the system's CA bundle, plus the certificates of `caFile` when one is given (a proxy's or
// a test's own CA). Plain http is taken only for a loopback base URL (127.0.0.1, localhost, [::1]);
// any other base URL must be https.
//
// Secrets: query values are percent-encoded, and every text this client puts into an Error has the
// `secrets` of the request masked (in their plain and percent-encoded forms), so a token never
// reaches an error line or a log.
//
// Failures: no complete answer (refused or dropped connection, TLS failure, time-out) throws
// WebConnectionFailure; any HTTP status is an answer and is returned. A base URL that is not
// allowed throws FleetError configuration at construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace ravelind {

inline constexpr std::string_view kWebConnectionErrorDomain = "RavelindCollector.CloudKitConnection";
inline constexpr std::string_view kWebAuthTokenHeader = "X-Apple-CloudKit-Web-Auth-Token";

struct WebClientSettings {
  std::string baseURL = "https://api.apple-cloudkit.com";
  std::optional<std::filesystem::path> caFile;
  // The longest a request to the service may take, and the longest a transfer may wait for its next
  // bytes.
  std::chrono::milliseconds timeout{60'000};
};

struct WebResponse {
  long status = 0;
  std::string body;
  std::optional<std::string> webAuthToken;  // the service's X-Apple-CloudKit-Web-Auth-Token header
};

// No complete answer arrived. Domain kWebConnectionErrorDomain, code: the curl result code.
class WebConnectionFailure : public Error {
 public:
  enum class Cause : std::uint8_t { unreachable, timedOut, certificateRefused };
  WebConnectionFailure(std::int64_t code, std::string description, Cause cause)
      : Error(std::string(kWebConnectionErrorDomain), code, std::move(description)), cause_(cause) {}
  [[nodiscard]] Cause cause() const noexcept { return cause_; }

 private:
  Cause cause_;
};

// Whether a request may be sent twice. libcurl silently sends a request again when a kept-alive
// connection closes before any answer, which must not happen to a conditional save: its second
// copy would meet its own first and report a conflict that is none. Such a request gets a fresh
// connection, where libcurl never repeats it.
enum class Repeat : std::uint8_t { harmless, harmful };

// Name and plain value of one query item; the value is percent-encoded when the URL is built.
using QueryItem = std::pair<std::string, std::string>;

// Replaces every occurrence of each secret (plain and percent-encoded) in `text` with "****".
[[nodiscard]] std::string maskSecrets(std::string text, const std::vector<std::string>& secrets);

class CloudKitWebClient {
 public:
  explicit CloudKitWebClient(WebClientSettings settings);
  ~CloudKitWebClient();
  CloudKitWebClient(const CloudKitWebClient&) = delete;
  CloudKitWebClient& operator=(const CloudKitWebClient&) = delete;

  // A GET (no body) or a POST of JSON to baseURL + `path` (beginning with "/").
  [[nodiscard]] WebResponse get(std::string_view path, const std::vector<QueryItem>& query);
  [[nodiscard]] WebResponse post(std::string_view path, const std::vector<QueryItem>& query, std::string_view json,
                                 Repeat repeat = Repeat::harmless);

  // Transfers to or from a URL the service handed out: its own connection, no credentials.
  [[nodiscard]] WebResponse postBytesTo(const std::string& url, std::span<const std::uint8_t> bytes);
  [[nodiscard]] WebResponse getFrom(const std::string& url);

  const WebClientSettings& settings() const { return settings_; }

 private:
  struct Handle;
  WebResponse perform(Handle& handle, const std::string& url, const std::string* body, std::string_view contentType,
                      const std::vector<std::string>& secrets, std::chrono::milliseconds timeout, bool transfer,
                      Repeat repeat = Repeat::harmless);
  WebClientSettings settings_;
  std::string caBundle_;  // the system's bundle and caFile's, when caFile is given
  std::mutex mutex_;
  std::unique_ptr<Handle> service_;
};

}  // namespace ravelind
