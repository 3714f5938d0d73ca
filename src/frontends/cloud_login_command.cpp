/*
 * Signs this computer in to CloudKit in two stages. The API token is read from standard input and
 * stored, and the record store uses it to obtain a sign-in address; then the web-auth token is
 * awaited from the local listener and from pasted lines at once, whichever comes first. With both
 * tokens in the secret store, a fresh transport prepares the database and asks for the user record
 * as a final check. Input lines pass through a queue filled by a background thread, so waiting for
 * them can be bounded and cancelled.
 */
#include "frontends/cloud_login_command.h"

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cloud/cloud_configuration.h"
#include "cloud/cloudkit_transport.h"
#include "cloud/cloudkit_web_record_store.h"
#include "cloud/installation_identity.h"
#include "frontends/sign_in_listener.h"
#include "ingest/text_rules.h"
#include "model/fleet_error.h"
#include "platform/console.h"

namespace ravelind {
namespace {

// Lines of standard input, read on a thread of their own so that the listener is served while
// nobody types. The thread is left to the process's exit when nothing more comes.
class InputLines {
 public:
  InputLines() : state_(std::make_shared<State>()) {
    // The thread holds its own reference to the state, because it may still be blocked in
    // `getline` after this object is gone.
    std::thread([state = state_] {
      std::string line;
      while (std::getline(std::cin, line)) {
        std::lock_guard lock(state->mutex);
        state->lines.push_back(line);
        state->arrived.notify_all();
      }
      std::lock_guard lock(state->mutex);
      state->ended = true;
      state->arrived.notify_all();
    }).detach();
  }

  // The next line, waiting at most `wait`; nothing when none came (see `ended`).
  std::optional<std::string> next(std::chrono::milliseconds wait) {
    std::unique_lock lock(state_->mutex);
    // The end of input also wakes the waiter, and lines still queued are handed out before nothing
    // is returned.
    state_->arrived.wait_for(lock, wait, [&] { return !state_->lines.empty() || state_->ended; });
    if (state_->lines.empty()) return std::nullopt;
    std::string line = std::move(state_->lines.front());
    state_->lines.pop_front();
    return line;
  }
  // True only once the queue is drained, so a last line that arrived just before the end of input
  // is not lost.
  bool ended() {
    std::lock_guard lock(state_->mutex);
    return state_->ended && state_->lines.empty();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::string> lines;
    bool ended = false;
  };
  std::shared_ptr<State> state_;
};

int signInPort() {
  const char* value = std::getenv("RAVELIND_CLOUDKIT_LOGIN_PORT");
  if (value == nullptr || *value == '\0') return kDefaultSignInPort;
  char* end = nullptr;
  long port = std::strtol(value, &end, 10);
  // `end` must reach the terminator, so "8080x" is refused, and a number too large for `long` is
  // clamped by `strtol` and fails the range test.
  if (*end != '\0' || port < 1 || port > 65535) {
    throw FleetError::configuration("RAVELIND_CLOUDKIT_LOGIN_PORT must be a port number (1 to 65535).");
  }
  return static_cast<int>(port);
}

// Alternates short waits on the listener and on standard input, so cancellation and the deadline
// are noticed promptly. Blank lines are skipped, and a line without a token only prompts for
// another try.
std::string waitForWebAuthToken(CommandContext& context, InputLines& input, SignInListener& listener) {
  auto deadline = std::chrono::steady_clock::now() + kSignInPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    context.checkCancelled();
    if (std::optional<std::string> token = listener.poll(std::chrono::milliseconds(50))) return *token;
    if (std::optional<std::string> line = input.next(std::chrono::milliseconds(50))) {
      if (trimWhitespace(*line).empty()) continue;
      if (std::optional<std::string> token = webAuthTokenIn(*line)) return *token;
      console::writeError(
          "That holds no ckWebAuthToken. Paste the whole address the browser ended on, or the token.\n");
    } else if (input.ended() && !listener.listening()) {
      // The end of input is fatal only when the listener has no port; otherwise the browser can
      // still deliver the token until the deadline.
      throw FleetError::configuration("The sign-in did not come back: standard input ended without a web-auth token.");
    }
  }
  throw FleetError::configuration("The sign-in did not come back in time. Run cloud-login again.");
}

}  // namespace

void runCloudLogin(CommandContext& context) {
  CloudKitWebConfiguration configuration = cloudKitWebConfiguration();
  // Read before anything is asked, so a bad port setting fails before the user pastes a token.
  int port = signInPort();
  std::shared_ptr<SecretStore> secrets = runtimeSecretStore();
  // One reader serves both prompts. Lines that arrive early stay queued, so piped input can carry
  // the API token on its first line and the web-auth token on a later one.
  InputLines input;

  console::writeError("Paste the CloudKit API token for " + configuration.container + " (" + configuration.environment +
                      ") and press Enter:\n");
  std::optional<std::string> apiToken;
  {
    console::InputEchoOff hidden;  // a token typed or pasted into a terminal stays off the screen
    // The first line ends the loop even when it is blank; the check below then rejects it.
    while (!apiToken && !input.ended()) {
      context.checkCancelled();
      if (auto line = input.next(std::chrono::milliseconds(200))) apiToken = std::string(trimWhitespace(*line));
    }
  }
  if (!apiToken || apiToken->empty()) {
    throw FleetError::configuration("cloud-login reads the CloudKit API token from standard input; none was given.");
  }
  // The token is tried before it is kept: a refused one leaves the one stored before in place.
  std::optional<std::string> previous = readKeychainItem(*secrets, apiTokenItem(configuration));
  // The store receives the token only through `secrets`, so it has to be written before the trial,
  // and the previous value has to be read before that.
  writeKeychainItem(*secrets, *apiToken, apiTokenItem(configuration));
  CloudKitWebRecordStore store(configuration, secrets);
  std::string address;
  try {
    address = store.signInAddress();
  } catch (const FleetError& error) {
    // Only a configuration failure brings the earlier token back; after other failures, the new
    // one stays stored.
    if (error.kase() == FleetError::Case::configuration) {
      writeKeychainItem(*secrets, previous.value_or(""), apiTokenItem(configuration));
    }
    throw;
  }
  // A browser that drops the connection before our short answer is written must not end the
  // login with SIGPIPE, token and all: the failed write is simply ignored.
  std::signal(SIGPIPE, SIG_IGN);
  SignInListener listener(port);
  context.printLine("Open this address in a browser and sign in with your Apple Account:");
  context.printLine(address);
  if (listener.listening()) {
    console::writeError("Waiting for the browser to come back to http://127.0.0.1:" + std::to_string(port) +
                        "/. Over SSH, paste the address the browser ended on (or the token) and press Enter.\n");
  } else {
    console::writeError("Port " + std::to_string(port) +
                        " of 127.0.0.1 is in use, so the browser cannot come back here: paste the address it ended on "
                        "(or the token) and press Enter.\n");
  }
  std::string webAuthToken = waitForWebAuthToken(context, input, listener);
  // Must precede the transport check, whose store is built from the same `secrets`. If that check
  // throws, both tokens remain stored.
  writeKeychainItem(*secrets, webAuthToken, webAuthTokenItem(configuration));

  CloudKitTransport transport(
      [configuration, secrets] { return std::make_unique<CloudKitWebRecordStore>(configuration, secrets); },
      cloudAccessEnabled);
  transport.prepareDatabase();
  context.printLine("CloudKit private zone ready.");
  (void)transport.userRecordName();
  context.printLine("CloudKit user record ready.");
}

}  // namespace ravelind
