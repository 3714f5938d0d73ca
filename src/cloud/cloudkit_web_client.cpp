/*
 * Sends HTTP requests through libcurl and hands back status, body and any renewed web-auth token.
 * Requests to the service join base URL, path and query and share the long-lived handle service_,
 * while transfers to absolute URLs make a handle for that one call; both end in perform(). There
 * the options are set, libcurl runs the exchange and two callbacks fill one Exchange, after which
 * a curl failure is thrown and any HTTP answer is returned. One mutex covers these calls, so a
 * long transfer holds back the requests too.
 */
#include "cloud/cloudkit_web_client.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "cloud/curl_library.h"
#include "model/fleet_error.h"
#include "platform/error.h"
#include "platform/percent_encoding.h"
#include "platform/read_only_file.h"

namespace ravelind {
namespace {

// The character after the prefix must end the host: localhost:8080 passes on the colon, while
// localhost.example is refused because a dot follows.
bool isLoopbackHTTP(std::string_view url) {
  for (std::string_view prefix : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (url.starts_with(prefix) &&
        (url.size() == prefix.size() || url[prefix.size()] == ':' || url[prefix.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// A certificate bundle's text; empty when it is missing or cannot be read (a link is followed: CA
// bundles are often links into /etc/ssl).
std::string readCertificates(const std::filesystem::path& file) {
  constexpr std::size_t kLargestBundle = 16 * 1024 * 1024;
  try {
    return readSideFile(file, kLargestBundle, ReadOnlyFile::Links::follow).value_or("");
  } catch (const Error&) {
    return {};
  }
}

// Lengths are compared first, so std::equal never reads past the end of b. The casts are needed
// because std::tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// libcurl passes header lines with their line ending, so this also strips CR and LF from a value.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

struct Exchange {
  WebResponse response;
};

// libcurl may call this many times for one body, so the pieces are appended. Returning any number
// other than the bytes given would make libcurl abort the request.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Exchange*>(user)->response.body.append(data, size * count);
  return size * count;
}

// Called once per header line, with no terminating zero, hence the view with a length. Lines
// without a colon, such as the status line, are passed over, and an empty token value does not
// touch the field.
std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* user) {
  std::string_view line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string_view::npos && equalsIgnoringCase(line.substr(0, colon), kWebAuthTokenHeader)) {
    std::string_view value = trimmed(line.substr(colon + 1));
    if (!value.empty()) static_cast<Exchange*>(user)->response.webAuthToken = std::string(value);
  }
  return size * count;
}

}  // namespace

// Owns one curl handle and frees it on destruction; copying is off because two owners would free
// it twice. If the constructor throws, there is nothing to free.
struct CloudKitWebClient::Handle {
  CURL* curl = nullptr;
  Handle() {
    curl = libcurl().easy_init();
    if (curl == nullptr) throw FleetError::configuration("libcurl could not make a connection handle.");
  }
  ~Handle() { libcurl().easy_cleanup(curl); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

std::string maskSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (const std::string& form : {secret, percentEncoded(secret)}) {
      // The search resumes after the four stars just written, so a secret made of stars cannot
      // match its own replacement for ever. With the secret ab, x=ab becomes x=**** and the search
      // goes on at position 6.
      for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at + 4)) {
        text.replace(at, form.size(), "****");
      }
    }
  }
  return text;
}

CloudKitWebClient::CloudKitWebClient(WebClientSettings settings) : settings_(std::move(settings)) {
  while (settings_.baseURL.ends_with('/')) settings_.baseURL.pop_back();
  if (!settings_.baseURL.starts_with("https://") && !isLoopbackHTTP(settings_.baseURL)) {
    throw FleetError::configuration(
        "RAVELIND_CLOUDKIT_BASE_URL must be an https:// address (plain http only to 127.0.0.1 or localhost).");
  }
  if (settings_.caFile) {
    std::string extra = readCertificates(*settings_.caFile);
    if (extra.empty()) {
      throw FleetError::configuration("RAVELIND_CLOUDKIT_CA_FILE names no readable certificate file: " +
                                      settings_.caFile->string());
    }
    // curl takes one bundle: the system's own (where this libcurl looks by default) followed by
    // the extra one, so the extra certificates add to the system's trust instead of replacing it.
    const curl_version_info_data* version = libcurl().version_info(CURLVERSION_NOW);
    if (version != nullptr && version->cainfo != nullptr) caBundle_ = readCertificates(version->cainfo);
    // The line break keeps a bundle without a final one from running into the next certificate's
    // first line.
    caBundle_ += "\n" + extra;
  }
  service_ = std::make_unique<Handle>();
}

CloudKitWebClient::~CloudKitWebClient() = default;

namespace {

std::string withQuery(std::string url, const std::vector<QueryItem>& query) {
  char separator = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : query) {
    url += separator;
    url += percentEncoded(name) + "=" + percentEncoded(value);
    separator = '&';
  }
  return url;
}

std::vector<std::string> secretsOf(const std::vector<QueryItem>& query) {
  std::vector<std::string> secrets;
  for (const auto& item : query) secrets.push_back(item.second);
  return secrets;
}

}  // namespace

WebResponse CloudKitWebClient::get(std::string_view path, const std::vector<QueryItem>& query) {
  std::lock_guard lock(mutex_);
  return perform(*service_, withQuery(settings_.baseURL + std::string(path), query), nullptr, {}, secretsOf(query),
                 settings_.timeout, false);
}

WebResponse CloudKitWebClient::post(std::string_view path, const std::vector<QueryItem>& query, std::string_view json,
                                    Repeat repeat) {
  std::lock_guard lock(mutex_);
  // libcurl reads the body from this string during the call, so it has to outlive perform().
  std::string body(json);
  return perform(*service_, withQuery(settings_.baseURL + std::string(path), query), &body, "application/json",
                 secretsOf(query), settings_.timeout, false, repeat);
}

WebResponse CloudKitWebClient::postBytesTo(const std::string& url, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  Handle own;
  std::string body(bytes.begin(), bytes.end());
  return perform(own, url, &body, "application/octet-stream", {}, settings_.timeout, true);
}

WebResponse CloudKitWebClient::getFrom(const std::string& url) {
  std::lock_guard lock(mutex_);
  Handle own;
  return perform(own, url, nullptr, {}, {}, settings_.timeout, true);
}

// Sets its options on each call, because service_ keeps what the previous request left: a GET
// after a POST must undo the POST. The secrets serve only to mask the error text.
WebResponse CloudKitWebClient::perform(Handle& handle, const std::string& url, const std::string* body,
                                       std::string_view contentType, const std::vector<std::string>& secrets,
                                       std::chrono::milliseconds timeout, bool transfer, Repeat repeat) {
  CURL* curl = handle.curl;
  Exchange exchange;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  std::string contentHeader = "Content-Type: " + std::string(contentType);
  if (body != nullptr) headers = libcurl().slist_append(headers, contentHeader.c_str());
  headers = libcurl().slist_append(headers, "Expect:");  // no 100-continue round trip for uploads

  libcurl().easy_setopt(curl, CURLOPT_URL, url.c_str());
  libcurl().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, url.starts_with("https://") ? "https" : "http,https");
  libcurl().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  libcurl().easy_setopt(curl, CURLOPT_FRESH_CONNECT, repeat == Repeat::harmful ? 1L : 0L);
  // Keeps libcurl from using signals for its time-outs, which would not suit a program with
  // several threads.
  libcurl().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  libcurl().easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  libcurl().easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  libcurl().easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  libcurl().easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  libcurl().easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  libcurl().easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  libcurl().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  if (transfer) {
    // A file transfer may take long as a whole; what must not happen is a long silence.
    libcurl().easy_setopt(curl, CURLOPT_TIMEOUT_MS, 0L);
    libcurl().easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // This option takes whole seconds and 0 would switch the check off, so short time-outs are
    // raised to 1: 60,000 ms gives 60, and 500 ms gives 0 and then 1.
    libcurl().easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(timeout.count() / 1000)));
  } else {
    libcurl().easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  }
  if (!caBundle_.empty()) {
    // With NOCOPY libcurl keeps a pointer to the text of caBundle_, so that string must not change
    // while service_ lives. The blob struct itself may go out of scope.
    curl_blob blob{caBundle_.data(), caBundle_.size(), CURL_BLOB_NOCOPY};
    libcurl().easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (body != nullptr) {
    libcurl().easy_setopt(curl, CURLOPT_POST, 1L);
    libcurl().easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    // The explicit size lets the body hold zero bytes, at which libcurl would otherwise stop
    // counting.
    libcurl().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    libcurl().easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  CURLcode result = libcurl().easy_perform(curl);
  // The handle may outlive this call, so its pointers to the header list and to the local error
  // buffer are taken back before the list is freed and the buffer goes out of scope.
  libcurl().easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  libcurl().easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  libcurl().slist_free_all(headers);
  if (result != CURLE_OK) {
    std::string detail = errorText[0] != '\0' ? errorText : libcurl().easy_strerror(result);
    WebConnectionFailure::Cause cause = WebConnectionFailure::Cause::unreachable;
    if (result == CURLE_OPERATION_TIMEDOUT) cause = WebConnectionFailure::Cause::timedOut;
    if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE) {
      cause = WebConnectionFailure::Cause::certificateRefused;
    }
    throw WebConnectionFailure(result, maskSecrets("CloudKit could not be reached: " + detail, secrets), cause);
  }
  libcurl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.response.status);
  return std::move(exchange.response);
}

}  // namespace ravelind
