/*
 * Obtains a CloudKit web sign-in token, either from a browser request to a local port or from text
 * the user pasted. The constructor binds the port; the owner then calls `poll` repeatedly, and
 * each call serves at most one connection: read the request head, search its target, answer,
 * close. Both ways in look for the same two parameter names in the same order.
 */
#include "frontends/sign_in_listener.h"

#include <openssl/bio.h>

#include <string_view>
#include <thread>

#include "ingest/text_rules.h"
#include "platform/percent_encoding.h"

namespace ravelind {
namespace {

constexpr std::size_t kMaxRequestBytes = 16 * 1024;
// Reading and answering each start their own period of this length.
constexpr std::chrono::seconds kClientPatience{3};

// Finds `name` as a whole parameter and returns its decoded value. In "?xckSession=1&ckSession=2"
// the first hit follows an "x" and is skipped, so the result comes from "2".
std::optional<std::string> queryItem(std::string_view text, std::string_view name) {
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    bool starts = at > 0 && (text[at - 1] == '?' || text[at - 1] == '&' || text[at - 1] == '#');
    if (!starts || at + name.size() >= text.size() || text[at + name.size()] != '=') continue;
    std::string_view value = text.substr(at + name.size() + 1);
    value = value.substr(0, value.find_first_of("&# \r\n"));
    // An empty value ends the search; a later parameter of the same name is not tried.
    if (value.empty()) return std::nullopt;
    return percentDecoded(value);
  }
  return std::nullopt;
}

// Whole request head from `client`, or nothing when it ends, says nothing in time or grows too long.
std::optional<std::string> readHead(BIO* client) {
  std::string head;
  char buffer[2048];
  auto deadline = std::chrono::steady_clock::now() + kClientPatience;
  // The whole head is searched each time, so a blank line split across two reads is still found.
  while (head.find("\r\n\r\n") == std::string::npos) {
    int n = BIO_read(client, buffer, sizeof buffer);
    if (n > 0) {
      head.append(buffer, static_cast<std::size_t>(n));
      if (head.size() > kMaxRequestBytes) return std::nullopt;
      continue;
    }
    // On a non-blocking connection a failed read may only mean that no data has come yet; without
    // the retry flag the connection has ended or failed.
    if (!BIO_should_retry(client) || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return head;
}

void answer(BIO* client, std::string_view status, std::string_view text) {
  std::string reply = "HTTP/1.1 " + std::string(status) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nCache-Control: no-store\r\n"
                      "Content-Length: " +
                      std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
  std::size_t done = 0;
  auto deadline = std::chrono::steady_clock::now() + kClientPatience;
  while (done < reply.size() && std::chrono::steady_clock::now() < deadline) {
    // A write may take only part of the reply, so the next one continues at `done`.
    int n = BIO_write(client, reply.data() + done, static_cast<int>(reply.size() - done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (BIO_should_retry(client)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      return;
    }
  }
}

}  // namespace

std::optional<std::string> webAuthTokenIn(std::string_view text) {
  text = trimWhitespace(text);
  for (std::string_view name : {"ckWebAuthToken", "ckSession"}) {
    if (auto value = queryItem(text, name)) return value;
  }
  // With no named parameter, the text itself may be the bare token: "abc123" is returned
  // unchanged, while a URL, an empty text or anything containing a space, tab, "?" or "&" is
  // refused.
  if (text.empty() || text.find("://") != std::string_view::npos ||
      text.find_first_of(" \t?&") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(text);
}

struct SignInListener::Socket {
  BIO* accept = nullptr;
  ~Socket() { BIO_free_all(accept); }
};

SignInListener::SignInListener(int port) : socket_(std::make_unique<Socket>()) {
  // Binds to the loopback address only, so other machines cannot connect.
  std::string address = "127.0.0.1:" + std::to_string(port);
  socket_->accept = BIO_new_accept(address.c_str());
  if (socket_->accept == nullptr) return;
  BIO_set_bind_mode(socket_->accept, BIO_BIND_REUSEADDR);
  // Neither the accept nor the accepted connections may block: a browser's silent pre-connection
  // must not stop the paste on standard input from being noticed.
  BIO_set_nbio_accept(socket_->accept, 1);
  BIO_set_nbio(socket_->accept, 1);
  listening_ = BIO_do_accept(socket_->accept) > 0;  // the first call binds and listens
}

// Defined here because destroying the unique_ptr needs the complete Socket type.
SignInListener::~SignInListener() = default;

std::optional<std::string> SignInListener::poll(std::chrono::milliseconds wait) {
  if (!listening_) {
    // Sleeping keeps a caller that polls in a loop from spinning when the port could not be
    // opened.
    std::this_thread::sleep_for(wait);
    return std::nullopt;
  }
  // Once listening, this call takes a waiting connection, or returns at once when there is none.
  if (BIO_do_accept(socket_->accept) <= 0) {
    std::this_thread::sleep_for(wait);
    return std::nullopt;
  }
  // Detaches the accepted connection, leaving the listening socket ready for the next one; the
  // client must be freed separately.
  BIO* client = BIO_pop(socket_->accept);
  if (client == nullptr) return std::nullopt;
  std::optional<std::string> token;
  if (std::optional<std::string> head = readHead(client)) {
    // "GET /?ckSession=abc HTTP/1.1" gives the target "/?ckSession=abc".
    std::string_view requestLine = std::string_view(*head).substr(0, head->find("\r\n"));
    std::size_t start = requestLine.find(' ');
    std::string_view target = start == std::string_view::npos ? std::string_view() : requestLine.substr(start + 1);
    target = target.substr(0, target.find(' '));
    for (std::string_view name : {"ckWebAuthToken", "ckSession"}) {
      if (!token) token = queryItem(target, name);
    }
    if (token) {
      answer(client, "200 OK", "Signed in to CloudKit. You can close this window and go back to ravelind-sync.\n");
    } else {
      answer(client, "404 Not Found", "This address waits for the CloudKit sign-in only.\n");
    }
  }
  // Also reached when no complete head arrived; such a client is closed without an answer.
  BIO_free_all(client);
  return token;
}

}  // namespace ravelind
