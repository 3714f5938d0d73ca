// cloud-login and the cloud commands of the real executable over the CloudKit web services store,
// against the stand-in server: signing in through the 127.0.0.1 listener and by pasting, and no
// token in any output whatever fails.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cloud/cloud_unavailable.h"
#include "cloud/cloudkit_web_record_store.h"
#include "cloud/installation_identity.h"
#include "support/cloudkit_stand_in.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::CloudKitStandIn;
using testing::runProgram;
using testing::ScriptedAnswer;
using testing::TempDir;

constexpr const char* kApiToken = "login-api+TOKEN/3=";
constexpr const char* kWebToken = "login-web+TOKEN/4==";
constexpr const char* kContainer = "iCloud.com.ravelind.test";

// Binding with port 0 lets the kernel choose a free port, and getsockname reads back which one.
// The socket is closed again so that the program, or a test that wants the port taken, can bind
// it.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// What a browser does with the sign-in address: follows it to wherever the service sends it back.
bool browse(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  // Discards the body. Returning less than size * count would make libcurl abort the transfer, and
  // the unary plus turns the lambda into the plain function pointer that the variadic
  // curl_easy_setopt needs.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
  CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // CURLE_OK only means that the transfer finished; an HTTP error page also gives it, so the
  // status of the last response is checked too.
  return result == CURLE_OK && status == 200;
}

struct CloudLogin : ::testing::Test {
  TempDir home;
  CloudKitStandIn standIn{kApiToken, kWebToken};
  int loginPort = freePort();

  // `extra` comes last, so it wins over the defaults.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> variables{"HOME=" + home.path().string(),
                                       "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                       "RAVELIND_CLOUDKIT_ENABLED=1",
                                       "RAVELIND_SECRET_STORE=file",
                                       "RAVELIND_RECORD_STORE=cloudkit",
                                       std::string("RAVELIND_CLOUDKIT_CONTAINER=") + kContainer,
                                       "RAVELIND_CLOUDKIT_ENVIRONMENT=development",
                                       "RAVELIND_CLOUDKIT_BASE_URL=" + standIn.baseURL(),
                                       "RAVELIND_CLOUDKIT_LOGIN_PORT=" + std::to_string(loginPort)};
    variables.insert(variables.end(), extra.begin(), extra.end());
    return variables;
  }
  // Opens the folder the program uses under XDG_DATA_HOME, so a token written here is seen by the
  // next run and a token stored by a run can be read back.
  std::unique_ptr<SecretStore> keychain() const {
    return makeFileSecretStore(home.path() / "data" / "Ravelind" / "keychain" / std::string(kRuntimeServiceName));
  }
  // Container and environment repeat the values passed in environment(), because the keychain
  // items are derived from this configuration.
  CloudKitWebConfiguration configuration() const {
    CloudKitWebConfiguration configuration;
    configuration.container = kContainer;
    configuration.environment = "development";
    return configuration;
  }
  // Puts both tokens in place without running cloud-login.
  void signedIn() {
    keychain()->write(apiTokenItem(configuration()), kApiToken);
    keychain()->write(webAuthTokenItem(configuration()), kWebToken);
  }
  std::string signInAddress() const { return standIn.baseURL() + "/signin?oauth=1"; }
  // The whole standard output of a successful login: the address first, then the same two lines
  // that cloud-check prints.
  std::string expectedOut() const {
    return "Open this address in a browser and sign in with your Apple Account:\n" + signInAddress() +
           "\nCloudKit private zone ready.\nCloudKit user record ready.\n";
  }
};

TEST_F(CloudLogin, TheBrowserComingBackToTheListenerSignsIn) {
  standIn.setSignInCallback("http://127.0.0.1:" + std::to_string(loginPort) + "/callback");
  // Written by the test thread and read by the browser thread, hence atomic.
  std::atomic<bool> done{false};
  std::thread browser([&] {
    // The program listens once it has the address; until then the browser finds nobody there.
    while (!done && !browse(signInAddress())) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  // The input holds the API token and nothing more, so the web token can only arrive through the
  // listener.
  auto result = runProgram({"cloud-login"}, environment(), std::string(kApiToken) + "\n");
  // Ends the browser loop even when the login failed; otherwise join could wait forever.
  done = true;
  browser.join();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, expectedOut());
  EXPECT_EQ(keychain()->read(apiTokenItem(configuration())), kApiToken);
  EXPECT_EQ(keychain()->read(webAuthTokenItem(configuration())), kWebToken);
  EXPECT_TRUE(standIn.hasZone("Ravelind-v1"));
  // A second run without any input works only from the tokens that the login stored.
  EXPECT_EQ(runProgram({"cloud-check"}, environment()).out,
            "CloudKit private zone ready.\nCloudKit user record ready.\n");
}

TEST_F(CloudLogin, OverSSHTheFinalAddressOrTheBareTokenIsPasted) {
  for (const std::string& pasted : std::vector<std::string>{
           "http://127.0.0.1:1/callback?state=x&ckWebAuthToken=login-web%2BTOKEN%2F4%3D%3D", kWebToken}) {
    SCOPED_TRACE(pasted);
    // Clears the web token, so the second round cannot pass on what the first one stored.
    keychain()->write(webAuthTokenItem(configuration()), "");
    // The empty line between the API token and the pasted text must be skipped, not taken as the
    // end of the input. In the pasted address %2B, %2F and %3D have to come back as +, / and =.
    auto result = runProgram({"cloud-login"}, environment(), std::string(kApiToken) + "\n\n" + pasted + "\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expectedOut());
    EXPECT_EQ(keychain()->read(webAuthTokenItem(configuration())), kWebToken);
  }
}

TEST_F(CloudLogin, RefusedTokensAndMissingInputFailClearly) {
  // With the listener's port taken, input that ends without a token leaves nothing to wait for.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(loginPort));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::listen(blocker, 1);
  struct Case {
    std::string input;
    std::string line;
  } cases[] = {
      {"",
       "RavelindCollector.FleetError [3]: cloud-login reads the CloudKit API token from standard input; none was "
       "given.\n"},
      {"wrong-token\n",
       std::string("RavelindCollector.FleetError [3]: ") + kCloudKitAuthenticationFailedMessage + "\n"},
      {std::string(kApiToken) + "\nhttps://example.com/no-token-here\n",
       "RavelindCollector.FleetError [3]: The sign-in did not come back: standard input ended without a web-auth "
       "token.\n"},
  };
  // Working tokens are stored first, so the check after the loop can tell whether a refused one
  // overwrote them.
  signedIn();
  for (const Case& c : cases) {
    auto result = runProgram({"cloud-login"}, environment(), c.input);
    EXPECT_EQ(result.status, 1);
    // Looks for the line within standard error, since other text may be printed around it.
    EXPECT_NE(result.err.find(c.line), std::string::npos) << result.err;
  }
  // The refused token did not replace the one that works.
  EXPECT_EQ(keychain()->read(apiTokenItem(configuration())), kApiToken);
  ::close(blocker);
}

TEST_F(CloudLogin, WithoutASignInTheCloudCommandsPointToCloudLogin) {
  auto result = runProgram({"cloud-check"}, environment());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Run 'ravelind-sync cloud-login' to sign in to CloudKit.\n"
            "RavelindCollector.FleetError [5]: Sign in to iCloud to sync your computers.\n");
}

TEST_F(CloudLogin, NoTokenShowsInTheOutputOfAnyFailure) {
  signedIn();
  // The reasons echo the tokens, as a careless proxy might, plainly and percent-encoded.
  const std::string echo = std::string(R"(,"reason":"seen )") + kApiToken + " " + kWebToken +
                           R"( login-api%2BTOKEN%2F3%3D login-web%2BTOKEN%2F4%3D%3D")";
  // Each JSON body is left open so that echo can add its reason field before the closing brace:
  // the 429 body becomes an object with serverErrorCode, retryAfter and reason. The last two
  // entries cover a body that is not JSON and a dropped connection.
  std::vector<ScriptedAnswer> answers{
      {421, R"({"serverErrorCode":"AUTHENTICATION_REQUIRED","redirectURL":"https://idmsa.apple.com/x")" + echo + "}"},
      {401, R"({"serverErrorCode":"AUTHENTICATION_FAILED")" + echo + "}"},
      {429, R"({"serverErrorCode":"THROTTLED","retryAfter":3)" + echo + "}"},
      {503, R"({"serverErrorCode":"TRY_AGAIN_LATER")" + echo + "}"},
      {413, R"({"serverErrorCode":"QUOTA_EXCEEDED")" + echo + "}"},
      {400, R"({"serverErrorCode":"BAD_REQUEST")" + echo + "}"},
      {403, R"({"serverErrorCode":"ACCESS_DENIED")" + echo + "}"},
      {200, std::string("not json ") + kApiToken},
      testing::droppedBefore(),
  };
  // Gathers both output streams of every run, to be searched once at the end.
  std::string everything;
  for (const ScriptedAnswer& answer : answers) {
    standIn.script("/public/users/caller", answer);
    auto check = runProgram({"cloud-check"}, environment());
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    everything += check.out + check.err;
    // The same answer is scripted for two private operations as well, so sync can meet it beyond
    // the caller lookup. Only its output matters here, not its status.
    for (const char* operation : {"/private/records/lookup", "/private/zones/list"}) standIn.script(operation, answer);
    auto sync = runProgram({"sync"}, environment());
    everything += sync.out + sync.err;
  }
  auto unreachable = runProgram({"cloud-check"}, environment({"RAVELIND_CLOUDKIT_BASE_URL=http://127.0.0.1:9"}));
  EXPECT_EQ(unreachable.err, std::string("RavelindCollector.FleetError [0]: ") + kCloudUnavailableMessage + "\n");
  everything += unreachable.out + unreachable.err;
  auto login = runProgram({"cloud-login"}, environment(), "wrong+token/=\n");
  everything += login.out + login.err;
  // Each token is searched for as it is and percent-encoded, because a message that quotes a
  // request URL would carry the encoded form.
  for (const char* secret : {kApiToken, kWebToken, "login-api%2BTOKEN%2F3%3D", "login-web%2BTOKEN%2F4%3D%3D",
                             "wrong+token/=", "wrong%2Btoken%2F%3D"}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " in:\n" << everything;
  }
}

}  // namespace
}  // namespace ravelind
