// SignInListener: where the browser comes back after the CloudKit sign-in, on 127.0.0.1.
//
// It listens on one loopback port (the one the API token's sign-in callback names) and takes the
// first request whose query holds "ckWebAuthToken" (or "ckSession"), answering the browser with a
// short page; other requests (a favicon, a pre-connection that never speaks) are answered or
// dropped and the listener goes on. Sockets come from OpenSSL's BIO layer, so no system header is
// needed here.
//
// Owns its listening socket. One thread; `poll` never blocks for more than about `wait`, and a
// client that connects but sends nothing is given up after a few seconds.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace ravelind {

class SignInListener {
 public:
  // Tries to listen on 127.0.0.1:`port`; `listening()` tells whether it could.
  explicit SignInListener(int port);
  ~SignInListener();
  SignInListener(const SignInListener&) = delete;
  SignInListener& operator=(const SignInListener&) = delete;

  [[nodiscard]] bool listening() const { return listening_; }
  // The token of a request that arrived meanwhile, or nothing.
  [[nodiscard]] std::optional<std::string> poll(std::chrono::milliseconds wait);

 private:
  struct Socket;
  std::unique_ptr<Socket> socket_;
  bool listening_ = false;
};

// The web-auth token in `text`: the value of its "ckWebAuthToken" or "ckSession" query item
// (percent-decoded) when it has one, otherwise `text` itself with surrounding blanks removed
// unless it looks like an address. Nothing when no token can be taken from it.
[[nodiscard]] std::optional<std::string> webAuthTokenIn(std::string_view text);

}  // namespace ravelind
