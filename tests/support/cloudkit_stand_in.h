// A stand-in for CloudKit Web Services on 127.0.0.1, for tests: a small HTTP/1.1 server on threads
// of its own (one per connection, keep-alive), keeping one user's private database in memory and
// answering with the request and answer shapes of Apple's CloudKit Web Services Reference (see
// docs/cloudkit-web-services.md). Plain HTTP, or HTTPS with a self-signed certificate made at start
// (written to `caFile()` for the client to trust).
//
// What it checks like the service: the API token and the current web-auth token on every request
// (AUTHENTICATION_FAILED / AUTHENTICATION_REQUIRED with a sign-in address), zones, change tags
// (CONFLICT, EXISTS, NOT_FOUND), typed fields, asset upload receipts. What tests can add: a new
// web-auth token in every answer (rotation), scripted answers for the next request of one
// operation (an error, a body that is not JSON, a slow answer, a connection dropped before or
// after the request took effect), the flat users/caller shape. Every request is logged.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace ravelind::testing {

enum class StandInScheme { http, https };

// One request as the stand-in received it.
struct StandInRequest {
  // Apart from the length used to cut out the body, request headers are not kept, so tests can
  // check only the request line and the body.
  std::string method;
  std::string target;  // path and query, as sent
  std::string path;
  std::string query;
  std::string body;
};

// An answer scripted for the next request of one operation.
struct ScriptedAnswer {
  // Status and body replace what handle() produced. A scripted answer that is not a drop therefore
  // still lets the request take effect and only hides the real reply from the client.
  int status = 200;
  std::string body;  // sent as it is
  std::chrono::milliseconds delay{0};
  bool dropBefore = false;  // close the connection without applying or answering
  bool dropAfter = false;   // apply the request normally, then close without answering
};

inline ScriptedAnswer droppedBefore() {
  ScriptedAnswer answer;
  answer.dropBefore = true;
  return answer;
}
inline ScriptedAnswer droppedAfter() {
  ScriptedAnswer answer;
  answer.dropAfter = true;
  return answer;
}
// Only the delay is set here. Unless the caller fills in more, the client gets status 200 with an
// empty body once the delay is over.
inline ScriptedAnswer slowAnswer(std::chrono::milliseconds delay) {
  ScriptedAnswer answer;
  answer.delay = delay;
  return answer;
}

// One thread accepts and starts a thread per connection, which loops through readRequest() and
// answer(). answer() logs the request, picks a scripted answer if there is one, and calls
// handle(), which routes to the operations. The log, scripts, zones, assets, tokens and counters
// are guarded by the single mutex_. handle() and the operations below it run with mutex_ already
// held, so they must not call the public members that lock it: the mutex is not recursive.
class CloudKitStandIn {
 public:
  static constexpr const char* kUserRecordName = "_0123456789abcdef0123456789abcdef";

  CloudKitStandIn(std::string apiToken, std::string webAuthToken, StandInScheme scheme = StandInScheme::http)
      : apiToken_(std::move(apiToken)), webAuthToken_(std::move(webAuthToken)), scheme_(scheme) {
    // A client that hangs up mid-conversation (curl refusing the certificate, a dropped-connection
    // fault) must cost the server a failed write, not the whole test process: a TLS shutdown or an
    // answer written after the peer reset raises SIGPIPE otherwise.
    std::signal(SIGPIPE, SIG_IGN);
    if (scheme_ == StandInScheme::https) makeTls();
    // Close-on-exec keeps programs started by a test from inheriting the listening socket.
    // accept4() does the same for each connection.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("stand-in: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because the new threads read listener_, tls_ and port_ without a lock. All
    // three must have their final values by now.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~CloudKitStandIn() {
    // Set before anything is woken, so that every loop that comes round again sees it and ends.
    // The shutdown of the listener then makes the blocked accept4() return.
    stopping_ = true;
    wake_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // Once the acceptor is gone, nothing adds to connections_ or open_ any more, so the steps
    // below reach every connection there is.
    acceptor_.join();
    {
      // Shutting the sockets down makes reads that are blocked on an idle keep-alive connection
      // return. Closing them is left to finish() on each connection's own thread.
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without holding mutex_, since each connection thread takes it in finish() and would
    // otherwise wait forever.
    for (auto& thread : connections_) thread.join();
    ::close(listener_);
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }

  CloudKitStandIn(const CloudKitStandIn&) = delete;
  CloudKitStandIn& operator=(const CloudKitStandIn&) = delete;

  int port() const { return port_; }
  std::string baseURL() const { return scheme() + "://127.0.0.1:" + std::to_string(port_); }
  // Empty for plain HTTP, as only makeTls() sets it.
  const std::filesystem::path& caFile() const { return caFile_; }

  // --- what tests set ---
  void rotateTokens(bool on) {
    std::lock_guard lock(mutex_);
    rotate_ = on;
  }
  // On, the caller request is answered with the bare user object; off, with that object inside a
  // "users" array.
  void answerFlatUser(bool on) {
    std::lock_guard lock(mutex_);
    flatUser_ = on;
  }
  // Where the sign-in page sends the browser back, with the web-auth token in its query.
  void setSignInCallback(std::string url) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(url);
  }
  // `operation` is matched against the end of the request path, as in "records/modify". Answers
  // for one operation are used in the order they were added, one per matching request.
  void script(std::string operation, ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    scripts_[std::move(operation)].push_back(std::move(answer));
  }
  // Signs the user out: the current web-auth token no longer counts.
  void expireWebAuthToken() {
    std::lock_guard lock(mutex_);
    // The changed value becomes the current token: after "abc" it is "expired-abc", and a request
    // with "abc" gets 421. The sign-in page hands out the new value, so a client can recover by
    // signing in again.
    webAuthToken_ = "expired-" + webAuthToken_;
  }

  // --- what tests read ---
  std::string currentWebAuthToken() const {
    std::lock_guard lock(mutex_);
    return webAuthToken_;
  }
  // Returns a copy, so a test can walk through it while connections go on logging.
  std::vector<StandInRequest> requests() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::size_t signInPagesServed() const {
    std::lock_guard lock(mutex_);
    return signInPages_;
  }
  bool hasZone(const std::string& zone) const {
    std::lock_guard lock(mutex_);
    return zones_.count(zone) > 0;
  }
  std::optional<std::string> changeTagOf(const std::string& zone, const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto z = zones_.find(zone);
    if (z == zones_.end()) return std::nullopt;
    auto r = z->second.find(name);
    if (r == z->second.end()) return std::nullopt;
    return r->second.tag;
  }
  // A zone that does not exist counts 0, the same as an empty one; hasZone() tells them apart.
  std::size_t recordCount(const std::string& zone) const {
    std::lock_guard lock(mutex_);
    auto z = zones_.find(zone);
    return z == zones_.end() ? 0 : z->second.size();
  }
  // Requests whose path ends with `operation`.
  std::vector<StandInRequest> requestsOf(const std::string& operation) const {
    // requests() takes the lock and returns a copy, so this method must not lock mutex_ itself.
    std::vector<StandInRequest> found;
    for (auto& request : requests()) {
      // The size test comes first because the subtraction is unsigned and would wrap for a path
      // shorter than the operation. For "/private/records/modify" (23 characters) and
      // "records/modify" (14), the comparison starts at 9 and matches.
      if (request.path.size() >= operation.size() &&
          request.path.compare(request.path.size() - operation.size(), operation.size(), operation) == 0) {
        found.push_back(request);
      }
    }
    return found;
  }

 private:
  // A field is kept in the form recordJson() needs, so `value` can be pasted into an answer
  // without being parsed again.
  struct Field {
    std::string type;
    std::string value;  // JSON text; for ASSETID the receipt
  };
  struct StoredRecord {
    std::string type;
    std::string tag;
    std::map<std::string, Field> fields;
  };
  // Stored under the receipt in assets_. Records hold only that receipt, so several fields can
  // refer to the same bytes.
  struct Asset {
    std::string bytes;
    std::string checksum;
  };
  struct Answer {
    // The constructor allows short forms such as {200, body} in the operations while contentType
    // keeps its JSON default. Replies of another type set it afterwards.
    Answer(int s = 200, std::string b = {}, std::string l = {})
        : status(s), body(std::move(b)), location(std::move(l)) {}
    int status;
    std::string body;
    std::string location;
    std::string contentType = "application/json; charset=UTF-8";
  };

  std::string scheme() const { return scheme_ == StandInScheme::https ? "https" : "http"; }

  // --- transport ---

  struct Connection {
    int fd;
    SSL* ssl = nullptr;
    // Both calls return a positive count for data and zero or less at the end or on failure, so
    // callers need one test for HTTP and HTTPS alike.
    long read(char* buffer, int size) const {
      return ssl != nullptr ? SSL_read(ssl, buffer, size) : ::read(fd, buffer, size);
    }
    bool write(const std::string& text) const {
      std::size_t done = 0;
      // One call may take only part of the text, so the loop goes on from `done` until everything
      // is sent. An error ends it with false, which makes serve() close the connection.
      while (done < text.size()) {
        long n = ssl != nullptr ? SSL_write(ssl, text.data() + done, static_cast<int>(text.size() - done))
                                : ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
      }
      return true;
    }
  };

  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      // Registering the descriptor and starting its thread happen under one lock, so the thread's
      // finish() cannot erase the descriptor before it has been inserted. stopping_ is looked at
      // again because it may have been set while accept4() was returning.
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.insert(fd);
      // The thread object stays here after its connection has ended, until the destructor joins
      // it.
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    Connection connection{fd};
    if (tls_ != nullptr) {
      connection.ssl = SSL_new(tls_);
      SSL_set_fd(connection.ssl, fd);
      // A failed handshake still goes through finish(), which frees the SSL object and takes the
      // descriptor out of open_.
      if (SSL_accept(connection.ssl) <= 0) {
        finish(connection);
        return;
      }
    }
    // Lives as long as the connection: bytes read past the end of one request are the start of the
    // next one.
    std::string pending;
    while (!stopping_) {
      std::optional<StandInRequest> request = readRequest(connection, pending);
      if (!request) break;
      if (!answer(connection, *request)) break;
    }
    finish(connection);
  }

  void finish(Connection& connection) {
    if (connection.ssl != nullptr) {
      SSL_shutdown(connection.ssl);
      SSL_free(connection.ssl);
    }
    // The lock is held from the erase until after the close. The system may reuse a closed
    // descriptor number at once, and the destructor must never find such a number in open_ and
    // shut down a socket that belongs to something else.
    std::lock_guard lock(mutex_);
    open_.erase(connection.fd);
    ::shutdown(connection.fd, SHUT_RDWR);
    ::close(connection.fd);
  }

  // Takes one request off the connection and returns nothing when the peer closes or a read fails,
  // even halfway through a request. `pending` may already hold a whole request, in which case
  // nothing is read.
  static std::optional<StandInRequest> readRequest(const Connection& connection, std::string& pending) {
    char buffer[65536];
    std::size_t headerEnd;
    while ((headerEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      long n = connection.read(buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    std::string head = pending.substr(0, headerEnd);
    std::size_t length = 0;
    // The search starts at the first line break, which skips the request line. In "POST /a
    // HTTP/1.1" followed by "Content-Length: 5", `at` is 16 and the header line starts at 18.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      // The last header has no line break after it, as `head` ends before the blank line. find()
      // then gives npos, the count becomes huge, and substr() cuts it to what is left.
      std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      std::string name = line.substr(0, line.find(':'));
      // Header names are case-insensitive in HTTP, and clients differ in how they write this one.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "content-length") length = std::stoul(line.substr(line.find(':') + 1));
    }
    // The 4 is the blank line's "\r\n\r\n". With a head of 35 bytes and a length of 5, the request
    // is complete at 44 bytes. Without a Content-Length header the length stays 0 and the body is
    // empty.
    while (pending.size() < headerEnd + 4 + length) {
      long n = connection.read(buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    StandInRequest request;
    std::string requestLine = head.substr(0, head.find("\r\n"));
    request.method = requestLine.substr(0, requestLine.find(' '));
    // The target lies between the first and the last space of the request line. It is kept
    // undecoded; queryValue() decodes single values when they are needed.
    std::size_t targetStart = requestLine.find(' ') + 1;
    request.target = requestLine.substr(targetStart, requestLine.rfind(' ') - targetStart);
    request.path = request.target.substr(0, request.target.find('?'));
    if (request.target.find('?') != std::string::npos)
      request.query = request.target.substr(request.target.find('?') + 1);
    request.body = pending.substr(headerEnd + 4, length);
    // Removes exactly this request, so that a following one already received stays in `pending`.
    pending.erase(0, headerEnd + 4 + length);
    return request;
  }

  static std::string reasonOf(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 302:
        return "Found";
      case 400:
        return "Bad Request";
      case 401:
        return "Unauthorized";
      case 404:
        return "Not Found";
      case 409:
        return "Conflict";
      case 413:
        return "Payload Too Large";
      case 421:
        return "Misdirected Request";
      case 429:
        return "Too Many Requests";
      case 500:
        return "Internal Server Error";
      case 503:
        return "Service Unavailable";
      default:
        return "Status";
    }
  }

  // Answers one request; false ends the connection.
  bool answer(const Connection& connection, const StandInRequest& request) {
    std::optional<ScriptedAnswer> scripted;
    {
      std::lock_guard lock(mutex_);
      // Logged before any script is applied, so a request that is dropped or refused still shows
      // up in requests().
      log_.push_back(request);
      // At most one script is used per request. If several operations match the end of the path,
      // the first in key order that still has an answer wins.
      for (auto& [operation, queue] : scripts_) {
        if (!queue.empty() && request.path.size() >= operation.size() &&
            request.path.compare(request.path.size() - operation.size(), operation.size(), operation) == 0) {
          scripted = queue.front();
          queue.pop_front();
          break;
        }
      }
    }
    if (scripted && scripted->delay.count() > 0) {
      std::unique_lock lock(mutex_);
      // Waiting on the condition variable releases mutex_, so other connections are served during
      // the delay, and lets the destructor cut a long delay short.
      wake_.wait_for(lock, scripted->delay, [this] { return stopping_.load(); });
    }
    // Returns before handle(), so nothing is stored and the token does not rotate.
    if (scripted && scripted->dropBefore) return false;
    std::optional<std::string> newToken;
    Answer reply;
    {
      // Holding the lock for the whole of handle() makes requests from parallel connections take
      // effect one after another, so a change tag cannot change between its check and the write.
      std::lock_guard lock(mutex_);
      reply = handle(request, newToken);
    }
    // The request has taken effect by now. With rotation on, the web-auth token has changed too,
    // and the client never learns the new one from this answer.
    if (scripted && scripted->dropAfter) return false;
    if (scripted && !scripted->dropAfter) {
      // Only status and body are replaced. The content type, a redirect location and a rotated
      // token still come from handle(), so a scripted error carries the new token as well.
      reply.status = scripted->status;
      reply.body = scripted->body;
    }
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) + "\r\n";
    text += "Content-Type: " + reply.contentType + "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (!reply.location.empty()) text += "Location: " + reply.location + "\r\n";
    if (newToken) text += "X-Apple-CloudKit-Web-Auth-Token: " + *newToken + "\r\n";
    text += "\r\n" + reply.body;
    return connection.write(text);
  }

  // --- the service ---

  static std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  // Returns the decoded value of the first parameter with this name. A missing parameter gives an
  // empty string, the same as one without a value.
  static std::string queryValue(const std::string& query, const std::string& name) {
    std::size_t at = 0;
    while (at <= query.size()) {
      std::size_t end = query.find('&', at);
      std::string item = query.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // The "=" is part of the comparison, so a longer parameter name that merely begins with
      // `name` does not match.
      if (item.rfind(name + "=", 0) == 0) return percentDecodedApart(item.substr(name.size() + 1));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return {};
  }

  // `extra` is finished JSON that goes in before the closing brace, so it has to start with a
  // comma. `code` is inserted without escaping and must be a plain word.
  static Answer error(int status, const std::string& code, const std::string& reason, const std::string& extra = {}) {
    return {status, R"({"uuid":"0f3c","serverErrorCode":")" + code + R"(","reason":)" + jsonText(reason) + extra + "}"};
  }

  // Describes one failed record inside a 200 answer, where error() fails the whole request.
  std::string recordError(const std::string& name, const std::string& code, const std::string& reason) const {
    return R"({"recordName":)" + jsonText(name) + R"(,"reason":)" + jsonText(reason) + R"(,"serverErrorCode":")" +
           code + "\"}";
  }

  // One counter serves all zones and records, so a record that is deleted and created again gets a
  // tag it has not had before.
  std::string newTag() { return "tag" + std::to_string(++tags_); }

  Answer handle(const StandInRequest& request, std::optional<std::string>& newToken) {
    const std::string& path = request.path;
    // This route, uploads and downloads come before the token checks and so work without tokens.
    // Sign-in has to, since it is where a client without a valid token gets one.
    if (path.rfind("/signin", 0) == 0) {
      ++signInPages_;
      // A callback that already has a query is extended: "/done?x=1" becomes
      // "/done?x=1&ckWebAuthToken=...", while "/done" gets a "?".
      Answer redirect{302, "",
                      callback_ + (callback_.find('?') == std::string::npos ? "?" : "&") +
                          "ckWebAuthToken=" + encodeForQuery(webAuthToken_)};
      redirect.contentType = "text/html";
      return redirect;
    }
    if (path.rfind("/upload/", 0) == 0) return upload(request);
    if (path.rfind("/download/", 0) == 0) return download(request);
    const std::string prefix = "/database/1/";
    if (path.rfind(prefix, 0) != 0) return error(404, "NOT_FOUND", "no such endpoint");
    if (queryValue(request.query, "ckAPIToken") != apiToken_) {
      return error(401, "AUTHENTICATION_FAILED", "no such API token");
    }
    if (queryValue(request.query, "ckWebAuthToken") != webAuthToken_) {
      return error(421, "AUTHENTICATION_REQUIRED", "request needs authorization",
                   R"(,"redirectURL":)" + jsonText(baseURL() + "/signin?oauth=1"));
    }
    // Rotation happens only once both tokens have passed, so a refused request leaves the current
    // token valid. It comes before the operation, so a request that ends in an error below still
    // uses up the old token.
    if (rotate_) {
      // The "+/=" at the end makes clients encode the token properly in a query: "rotated1+/=" has
      // to be sent as "rotated1%2B%2F%3D".
      webAuthToken_ = "rotated" + std::to_string(++rotations_) + "+/=";
      newToken = webAuthToken_;
    }
    // `body` and the elements taken from it point into the parser's memory, so the parser must
    // stay alive until the operation has built its answer.
    simdjson::dom::parser parser;
    simdjson::dom::element body;
    if (request.method == "POST" && parser.parse(request.body).get(body) != simdjson::SUCCESS) {
      return error(400, "BAD_REQUEST", "body is not JSON");
    }
    auto endsWith = [&](const std::string& operation) {
      return path.size() >= operation.size() &&
             path.compare(path.size() - operation.size(), operation.size(), operation) == 0;
    };
    if (endsWith("/public/users/caller") && request.method == "GET") {
      std::string user = R"({"userRecordName":")" + std::string(kUserRecordName) + R"(","nameComponents":{}})";
      return {200, flatUser_ ? user : R"({"users":[)" + user + "]}"};
    }
    if (endsWith("/private/zones/list") && request.method == "GET") {
      std::string zones;
      for (auto& [name, records] : zones_) {
        zones += (zones.empty() ? "" : ",") + std::string(R"({"zoneID":{"zoneName":)") + jsonText(name) +
                 R"(,"ownerRecordName":")" + kUserRecordName + R"("},"atomic":true})";
      }
      return {200, R"({"zones":[)" + zones + "]}"};
    }
    if (endsWith("/private/zones/modify")) return modifyZones(body);
    if (endsWith("/private/records/lookup")) return lookup(body);
    if (endsWith("/private/records/modify")) return modifyRecords(body);
    if (endsWith("/private/assets/upload")) return assetTokens(body);
    return error(400, "BAD_REQUEST", "unknown operation");
  }

  // Percent-encodes everything but letters, digits and "-_.~". A "+" is byte 0x2B: the high half 2
  // gives "2" and the low half 11 gives "B", so it becomes "%2B".
  static std::string encodeForQuery(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  }

  // A missing key and a value that is not a string both give an empty string, so callers compare
  // the result and need no error handling of their own.
  static std::string stringOf(simdjson::dom::element e, const char* key) {
    std::string_view value;
    if (e[key].get(value) != simdjson::SUCCESS) return {};
    return std::string(value);
  }

  // Without a zoneID the default zone is meant. It is not created in advance, so such a request
  // gets ZONE_NOT_FOUND unless a zone of that name was created.
  std::string zoneOf(simdjson::dom::element body) {
    simdjson::dom::element zoneID;
    if (body["zoneID"].get(zoneID) != simdjson::SUCCESS) return "_defaultZone";
    return stringOf(zoneID, "zoneName");
  }

  Answer modifyZones(simdjson::dom::element body) {
    std::string results;
    for (simdjson::dom::element operation : body["operations"].get_array()) {
      if (stringOf(operation, "operationType") != "create")
        return error(400, "BAD_REQUEST", "unexpected zone operation");
      std::string zone = stringOf(operation["zone"]["zoneID"], "zoneName");
      if (!results.empty()) results += ",";
      // An existing zone is reported in its own entry and keeps its records; the other operations
      // of the request go on.
      if (zones_.count(zone) > 0) {
        results += R"({"zoneID":{"zoneName":)" + jsonText(zone) +
                   R"(},"reason":"Zone already exists","serverErrorCode":"EXISTS"})";
      } else {
        // Indexing the map is what creates the zone, with no records in it.
        zones_[zone];
        results += R"({"zoneID":{"zoneName":)" + jsonText(zone) + "}}";
      }
    }
    return {200, R"({"zones":[)" + results + "]}"};
  }

  std::string recordJson(const std::string& name, const StoredRecord& record) const {
    std::string fields;
    for (auto& [field, value] : record.fields) {
      if (!fields.empty()) fields += ",";
      std::string json = value.value;
      if (value.type == "ASSETID") {
        // at() throws for an unknown receipt. fieldsOf() lets only uploaded receipts into a record
        // and assets_ never loses an entry, so the receipt is there.
        const Asset& asset = assets_.at(value.value);
        // The address uses "localhost" where baseURL() uses the numeric form, so the TLS
        // certificate has to name both. "${f}" is sent literally, and download() ignores whatever
        // stands in that place.
        json = R"({"downloadURL":)" +
               jsonText(scheme() + "://localhost:" + std::to_string(port_) + "/download/" + value.value + "/${f}") +
               R"(,"fileChecksum":)" + jsonText(asset.checksum) + R"(,"size":)" + std::to_string(asset.bytes.size()) +
               "}";
      }
      fields += jsonText(field) + R"(:{"type":")" + value.type + R"(","value":)" + json + "}";
    }
    return R"({"recordName":)" + jsonText(name) + R"(,"recordType":)" + jsonText(record.type) +
           R"(,"recordChangeTag":)" + jsonText(record.tag) + R"(,"fields":{)" + fields + "}}";
  }

  // Gives one entry per wanted record, in the order asked for, with a missing record as an error
  // entry in its place. Only a missing zone fails the whole request.
  Answer lookup(simdjson::dom::element body) {
    std::string zone = zoneOf(body);
    auto found = zones_.find(zone);
    if (found == zones_.end()) return error(404, "ZONE_NOT_FOUND", "zone not found");
    std::string results;
    for (simdjson::dom::element wanted : body["records"].get_array()) {
      std::string name = stringOf(wanted, "recordName");
      if (!results.empty()) results += ",";
      auto record = found->second.find(name);
      results += record == found->second.end() ? recordError(name, "NOT_FOUND", "Record not found")
                                               : recordJson(name, record->second);
    }
    return {200, R"({"records":[)" + results + "]}"};
  }

  // No value means that a field is invalid and the whole request must be refused. An empty map is
  // a valid result, for a record without fields.
  std::optional<std::map<std::string, Field>> fieldsOf(simdjson::dom::element record) {
    std::map<std::string, Field> fields;
    simdjson::dom::object object;
    if (record["fields"].get(object) != simdjson::SUCCESS) return fields;
    for (auto [key, field] : object) {
      std::string type = stringOf(field, "type");
      simdjson::dom::element value;
      if (field["value"].get(value) != simdjson::SUCCESS) return std::nullopt;
      if (type == "ASSETID") {
        std::string receipt = stringOf(value, "receipt");
        // The receipt must belong to an earlier upload and the checksum must be the one upload()
        // returned for it, so a record cannot refer to an asset that was never sent.
        if (assets_.count(receipt) == 0 || stringOf(value, "fileChecksum") != assets_[receipt].checksum)
          return std::nullopt;
        fields[std::string(key)] = {type, receipt};
      } else if (type == "STRING" || type == "BYTES" || type == "TIMESTAMP") {
        // True when exactly one side holds: a TIMESTAMP that is not an integer is refused, and so
        // is an integer sent as STRING or BYTES.
        if ((type == "TIMESTAMP") != value.is_int64()) return std::nullopt;
        // Kept as JSON text, with the quotes and escapes of a string, because recordJson() inserts
        // it as it is.
        fields[std::string(key)] = {type, simdjson::minify(value)};
      } else {
        return std::nullopt;
      }
    }
    return fields;
  }

  // Judges each operation on its own: a conflict, a duplicate or a missing record becomes an entry
  // in a 200 answer and the rest go on. An unexpected operation type or an invalid field ends the
  // request with 400 instead.
  Answer modifyRecords(simdjson::dom::element body) {
    std::string zone = zoneOf(body);
    auto found = zones_.find(zone);
    if (found == zones_.end()) return error(404, "ZONE_NOT_FOUND", "zone not found");
    auto& records = found->second;
    std::string results;
    for (simdjson::dom::element operation : body["operations"].get_array()) {
      std::string type = stringOf(operation, "operationType");
      simdjson::dom::element record = operation["record"];
      std::string name = stringOf(record, "recordName");
      if (!results.empty()) results += ",";
      auto existing = records.find(name);
      // A forced delete does not look at the change tag, and it is handled before the fields are
      // read because it needs none.
      if (type == "forceDelete") {
        if (existing == records.end()) {
          results += recordError(name, "NOT_FOUND", "Record not found");
        } else {
          records.erase(existing);
          results += R"({"recordName":)" + jsonText(name) + R"(,"deleted":true})";
        }
        continue;
      }
      if (type != "create" && type != "update") return error(400, "BAD_REQUEST", "operation " + type + " not expected");
      // Fields are checked before the record's existence and tag, so an invalid field gives 400
      // even where the operation would have been a conflict.
      std::optional<std::map<std::string, Field>> fields = fieldsOf(record);
      if (!fields) return error(400, "BAD_REQUEST", "invalid field");
      if (type == "create" && existing != records.end()) {
        results += recordError(name, "EXISTS", "record already exists");
      } else if (type == "update" && existing == records.end()) {
        results += recordError(name, "NOT_FOUND", "Record not found");
      } else if (type == "update" && stringOf(record, "recordChangeTag") != existing->second.tag) {
        results += recordError(name, "CONFLICT", "record to insert already exists");
      } else {
        // Creates the entry or overwrites the old one. The fields are replaced as a whole, so a
        // field left out of an update is gone afterwards.
        StoredRecord& stored = records[name];
        stored.type = stringOf(record, "recordType");
        stored.tag = newTag();
        stored.fields = std::move(*fields);
        results += recordJson(name, stored);
      }
    }
    return {200, R"({"records":[)" + results + "]}"};
  }

  // First of three steps for an asset: this hands out an upload address, upload() stores the bytes
  // and returns a receipt, and modifyRecords() accepts a field with that receipt. Nothing is
  // stored here.
  Answer assetTokens(simdjson::dom::element body) {
    std::string tokens;
    for (simdjson::dom::element token : body["tokens"].get_array()) {
      if (!tokens.empty()) tokens += ",";
      std::string id = "asset" + std::to_string(++uploads_);
      tokens += R"({"recordName":)" + jsonText(stringOf(token, "recordName")) + R"(,"fieldName":)" +
                jsonText(stringOf(token, "fieldName")) + R"(,"url":)" +
                jsonText(scheme() + "://localhost:" + std::to_string(port_) + "/upload/" + id) + "}";
    }
    return {200, R"({"tokens":[)" + tokens + "]}"};
  }

  Answer upload(const StandInRequest& request) {
    // The last part of the address, such as "asset1", serves as the receipt. Uploading to the same
    // address again replaces the bytes and the checksum.
    std::string receipt = request.path.substr(std::string("/upload/").size());
    // The checksum only has to match within this process. std::hash may give other values in
    // another run or library, so tests should use the one returned and not a fixed text.
    Asset asset{request.body, "ck" + std::to_string(std::hash<std::string>{}(request.body))};
    assets_[receipt] = asset;
    return {200, R"({"singleFile":{"wrappingKey":"wk","fileChecksum":)" + jsonText(asset.checksum) + R"(,"receipt":)" +
                     jsonText(receipt) + R"(,"referenceChecksum":"rc","size":)" + std::to_string(asset.bytes.size()) +
                     "}}"};
  }

  Answer download(const StandInRequest& request) {
    std::string rest = request.path.substr(std::string("/download/").size());
    // Takes the text up to the next slash, so "asset1/${f}" looks up "asset1". Without a slash the
    // whole rest is the receipt.
    auto asset = assets_.find(rest.substr(0, rest.find('/')));
    if (asset == assets_.end()) return error(404, "NOT_FOUND", "no such asset");
    Answer answer{200, asset->second.bytes};
    answer.contentType = "application/octet-stream";
    return answer;
  }

  // --- TLS ---

  void makeTls() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* certificate = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extensions added below.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from an hour ago until a day ahead, so a small clock difference does not make the new
    // certificate "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, as the certificate is signed with its own key.
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    // Clients check the host against the alternative names: the numeric address for baseURL(),
    // "localhost" for asset addresses. CA:TRUE lets the certificate be trusted as its own
    // authority.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
      // X509_add_ext() stores a copy, so the extension is freed here.
      X509_add_ext(certificate, extension, -1);
      X509_EXTENSION_free(extension);
    }
    // The signature covers names, dates and extensions, so signing has to come after all of them
    // are set.
    X509_sign(certificate, key, EVP_sha256());
    caFile_ = folder_.path() / "stand-in-ca.pem";
    FILE* out = std::fopen(caFile_.c_str(), "w");
    // Only the certificate is written; the private key stays in memory.
    PEM_write_X509(out, certificate);
    std::fclose(out);
    tls_ = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to certificate and key, which is why both can be freed
    // below.
    SSL_CTX_use_certificate(tls_, certificate);
    SSL_CTX_use_PrivateKey(tls_, key);
    X509_free(certificate);
    EVP_PKEY_free(key);
  }

  std::string apiToken_;
  std::string webAuthToken_;
  StandInScheme scheme_;
  TempDir folder_;
  std::filesystem::path caFile_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the accept and connection loops read it without holding mutex_.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::thread> connections_;
  // Descriptors of the connections still being served. Each thread removes its own in finish(),
  // and the destructor shuts down the ones left.
  std::set<int> open_;
  std::vector<StandInRequest> log_;
  std::map<std::string, std::deque<ScriptedAnswer>> scripts_;
  std::map<std::string, std::map<std::string, StoredRecord>> zones_;
  std::map<std::string, Asset> assets_;
  std::string callback_ = "http://127.0.0.1:9/";
  bool rotate_ = false;
  bool flatUser_ = false;
  std::size_t signInPages_ = 0;
  int rotations_ = 0;
  int tags_ = 0;
  int uploads_ = 0;
};

}  // namespace ravelind::testing
