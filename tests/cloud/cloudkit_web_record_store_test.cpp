// The CloudKit Web Services store against the stand-in server: every request it makes, the answers
// it reads, the tokens it keeps to itself, and what each failure becomes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "cloud/cloud_unavailable.h"
#include "cloud/cloudkit_transport.h"
#include "cloud/cloudkit_web_record_store.h"
#include "cloud/record_store_test_support.h"
#include "model/fleet_error.h"
#include "support/cloudkit_stand_in.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

using testing::CloudKitStandIn;
using testing::expectStoreError;
using testing::kZone;
using testing::onlyError;
using testing::pairingRecord;
using testing::ScriptedAnswer;
using testing::StandInScheme;
using testing::TempDir;
using testing::thrownError;

// Tokens hold the characters that need percent-encoding in a query.
constexpr const char* kApiToken = "api+TOKEN/7=";
// Encoded, this reads web%2BTOKEN%2F9%3D%3D. It differs from the other token, so a test can tell
// which one a request carried, and both contain TOKEN, which the leak test searches for.
constexpr const char* kWebToken = "web+TOKEN/9==";

class WebStoreTest : public ::testing::Test {
 protected:
  explicit WebStoreTest(StandInScheme scheme = StandInScheme::http) : standIn_(kApiToken, kWebToken, scheme) {
    secrets_ = makeFileSecretStore(dir_.path() / "keychain");
    secrets_->write(apiTokenItem(configuration()), kApiToken);
    secrets_->write(webAuthTokenItem(configuration()), kWebToken);
  }

  CloudKitWebConfiguration configuration() const {
    CloudKitWebConfiguration configuration;
    configuration.container = "iCloud.com.ravelind.test";
    configuration.environment = "development";
    configuration.client.baseURL = standIn_.baseURL();
    // Generous: a TLS handshake under a sanitizer on a busy machine can take seconds. The test
    // that wants the time-out to fire sets its own.
    configuration.client.timeout = std::chrono::seconds(20);
    return configuration;
  }

  // Stores opened without a configuration use the fixture's. All of them share one secret store,
  // which is how a token written by one store reaches the next.
  std::unique_ptr<CloudKitWebRecordStore> open(std::optional<CloudKitWebConfiguration> own = std::nullopt) {
    return std::make_unique<CloudKitWebRecordStore>(own.value_or(configuration()), secrets_);
  }

  // A store with the zone saved.
  std::unique_ptr<CloudKitWebRecordStore> prepared() {
    auto store = open();
    store->saveZone(kZone);
    return store;
  }

  // Reads the secret store afresh on each call, so it shows what a store has written there, and
  // gives an empty text when the item is missing.
  std::string storedWebToken() { return secrets_->read(webAuthTokenItem(configuration())).value_or(""); }

  TempDir dir_;
  CloudKitStandIn standIn_;
  std::shared_ptr<SecretStore> secrets_;
};

TEST_F(WebStoreTest, AccountZonesAndRecordsTravelInTheDocumentedShapes) {
  auto store = open();
  EXPECT_EQ(store->accountStatus(), AccountStatus::available);
  EXPECT_EQ(store->userRecordName(), CloudKitStandIn::kUserRecordName);
  EXPECT_TRUE(store->zoneNames().empty());
  store->saveZone(kZone);
  store->saveZone(kZone);  // the service answers EXISTS: the zone is there, which is what was asked
  EXPECT_EQ(store->zoneNames(), std::vector<std::string>{std::string(kZone)});

  Record record = pairingRecord("pair-1");
  std::vector<RecordResult> created = store->saveRecord(kZone, record);
  ASSERT_EQ(created.size(), 1u);
  ASSERT_FALSE(created.front().error);
  EXPECT_EQ(created.front().changeTag, standIn_.changeTagOf(std::string(kZone), "pair-1"));

  Record fetched = store->fetchRecord(kZone, "pair-1");
  // What comes back should equal what was sent, apart from the new change tag and the dates, which
  // are set below to whole milliseconds.
  Record expected = record;
  expected.changeTag = created.front().changeTag;
  // Timestamps travel in milliseconds.
  expected.fields["expiresAt"] = Date(std::chrono::milliseconds(1'750'000'600'123));
  // The value lies below zero, which shows that a negative time survives the round trip too.
  expected.fields["createdAt"] = Date(std::chrono::milliseconds(-1'500));
  EXPECT_EQ(fetched, expected);

  fetched.fields["role"] = std::string("phone");
  // The fetched record carries a change tag, so this save goes out as an update. The first save
  // had none and went out as a create.
  std::vector<RecordResult> updated = store->saveRecord(kZone, fetched);
  EXPECT_FALSE(onlyError(updated));
  EXPECT_NE(updated.front().changeTag, created.front().changeTag);

  // The last modify request is the update just made; the first one, checked further down, is the
  // create.
  std::string modify = standIn_.requestsOf("/private/records/modify").back().body;
  EXPECT_NE(modify.find(R"("atomic":false)"), std::string::npos) << modify;
  EXPECT_NE(modify.find(R"("operationType":"update")"), std::string::npos) << modify;
  EXPECT_NE(modify.find(R"("recordChangeTag":")" + *created.front().changeTag + "\""), std::string::npos) << modify;
  // The slash in the Base64 text is written as \/ in the JSON, so the search has to use that
  // escaped form.
  EXPECT_NE(modify.find(R"("publicKey":{"type":"BYTES","value":"BAD\/fw=="})"), std::string::npos) << modify;
  EXPECT_NE(modify.find(R"("createdAt":{"type":"TIMESTAMP","value":-1500})"), std::string::npos) << modify;
  EXPECT_NE(modify.find(R"("role":{"type":"STRING","value":"phone"})"), std::string::npos) << modify;
  EXPECT_NE(standIn_.requestsOf("/private/records/modify").front().body.find(R"("operationType":"create")"),
            std::string::npos);
  // No request so far may ask the service to overwrite without comparing versions. Deletes do use
  // a forced operation, but this test makes none.
  for (const auto& request : standIn_.requests()) EXPECT_EQ(request.body.find("force"), std::string::npos);

  // Every token in a query is percent-encoded.
  EXPECT_NE(standIn_.requests().front().query.find("ckAPIToken=api%2BTOKEN%2F7%3D"), std::string::npos);
  EXPECT_NE(standIn_.requests().front().query.find("ckWebAuthToken=web%2BTOKEN%2F9%3D%3D"), std::string::npos);
}

TEST_F(WebStoreTest, TheFlatUserShapeOfLiveServersIsReadToo) {
  standIn_.answerFlatUser(true);
  EXPECT_EQ(open()->userRecordName(), CloudKitStandIn::kUserRecordName);
}

TEST_F(WebStoreTest, SavesOnlyOverTheFetchedVersionAndDeletesByName) {
  auto store = prepared();
  Record record = pairingRecord("pair-1");
  ASSERT_FALSE(onlyError(store->saveRecord(kZone, record)));
  // A second create of the same name, and an update over a tag that is no longer the stored one.
  expectStoreError(onlyError(store->saveRecord(kZone, record)), RecordStoreErrorCode::serverRecordChanged);
  // Holds the current tag at first. The next save succeeds and gives the stored record a new tag,
  // so the same object saved again is out of date.
  Record stale = store->fetchRecord(kZone, "pair-1");
  ASSERT_FALSE(onlyError(store->saveRecord(kZone, stale)));
  expectStoreError(onlyError(store->saveRecord(kZone, stale)), RecordStoreErrorCode::serverRecordChanged);

  std::vector<std::string> names{"pair-1", "missing"};
  // The results come in the order of the names. A missing record is reported in its own result,
  // and the call itself does not throw; turning that into success is left to the transport.
  std::vector<RecordResult> deleted = store->deleteRecords(kZone, names);
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_FALSE(deleted[0].error);
  expectStoreError(deleted[1].error, RecordStoreErrorCode::unknownItem);
  EXPECT_NE(standIn_.requestsOf("/private/records/modify").back().body.find(R"("operationType":"forceDelete")"),
            std::string::npos);
  // An update of a record deleted meanwhile is a changed server record too.
  expectStoreError(onlyError(store->saveRecord(kZone, stale)), RecordStoreErrorCode::serverRecordChanged);
  expectStoreError(thrownError([&] { (void)store->fetchRecord(kZone, "pair-1"); }), RecordStoreErrorCode::unknownItem);
}

TEST_F(WebStoreTest, DeletesGoAtMostTwoHundredToARequest) {
  auto store = prepared();
  std::vector<std::string> names;
  // 401 names split into 200, 200 and 1, hence three requests. With 400 there would be two, so the
  // odd one proves that the remainder is sent as well.
  for (int i = 0; i < 401; ++i) names.push_back("gone-" + std::to_string(i));
  std::vector<RecordResult> results = store->deleteRecords(kZone, names);
  // None of these records exists, yet each name still gets its result, gathered over all three
  // requests.
  EXPECT_EQ(results.size(), 401u);
  EXPECT_EQ(standIn_.requestsOf("/private/records/modify").size(), 3u);
}

TEST_F(WebStoreTest, AttachmentsAreUploadedWithoutCredentialsAndDownloadedWhenFetched) {
  auto store = prepared();
  std::string content(70'000, 'x');
  // A zero byte near the start shows that the content is handled by its length and not cut off
  // like a C string.
  content[5] = '\0';
  testing::writeFile(dir_.path() / "payload.bin", content);
  Record record;
  record.type = "FleetMirror";
  record.name = "mirror-a-b";
  record.fields["payload"] = FileAttachment::fromFile(dir_.path() / "payload.bin");
  ASSERT_FALSE(onlyError(store->saveRecord(kZone, record)));

  std::vector<testing::StandInRequest> uploads;
  // Collected before the fetch below, so one upload is all that may be found here; a download
  // would be counted too.
  for (const auto& request : standIn_.requests()) {
    if (request.path.starts_with("/upload/") || request.path.starts_with("/download/")) uploads.push_back(request);
  }
  ASSERT_EQ(uploads.size(), 1u);
  // The upload address gets no query at all, so neither token is sent there.
  EXPECT_TRUE(uploads.front().query.empty());
  EXPECT_EQ(uploads.front().body, content);
  std::string modify = standIn_.requestsOf("/private/records/modify").back().body;
  // The record itself carries only the upload's receipt, not the content.
  EXPECT_NE(modify.find(R"("payload":{"type":"ASSETID","value":{"wrappingKey":"wk")"), std::string::npos) << modify;

  Record fetched = store->fetchRecord(kZone, "mirror-a-b");
  const FileAttachment* attachment = fetched.get<FileAttachment>("payload");
  // Both pointers are checked before use: the field may be absent, and an attachment may have no
  // bytes loaded.
  ASSERT_TRUE(attachment != nullptr && attachment->bytes() != nullptr);
  EXPECT_EQ(std::string(attachment->bytes()->begin(), attachment->bytes()->end()), content);
  // The download is the last request, so fetchRecord had already brought in the content before it
  // returned.
  EXPECT_TRUE(standIn_.requests().back().path.starts_with("/download/"));
  EXPECT_TRUE(standIn_.requests().back().query.empty());
}

TEST_F(WebStoreTest, AnAttachmentOverFifteenMegabytesIsRefusedBeforeAnyUpload) {
  auto store = prepared();
  {
    std::ofstream out(dir_.path() / "big.bin", std::ios::binary);
    // Seeking to the limit and writing one byte gives a file of exactly the limit plus one, the
    // smallest that must be refused. The block closes the file before it is attached.
    out.seekp(static_cast<std::streamoff>(kMaxWebAttachmentBytes));
    out.put('x');
  }
  Record record;
  record.type = "FleetMirror";
  record.name = "mirror-big";
  record.fields["payload"] = FileAttachment::fromFile(dir_.path() / "big.bin");
  Error error = thrownError([&] { (void)store->saveRecord(kZone, record); });
  EXPECT_TRUE(isRecordStoreError(error, RecordStoreErrorCode::limitExceeded));
  EXPECT_NE(error.description().find("15 MB"), std::string::npos) << error.description();
  // Neither an upload address was requested nor a record sent, so the size is checked before the
  // first request of the save.
  EXPECT_TRUE(standIn_.requestsOf("/private/assets/upload").empty());
  EXPECT_TRUE(standIn_.requestsOf("/private/records/modify").empty());
}

TEST_F(WebStoreTest, ARotatedWebAuthTokenReplacesTheStoredOneBeforeTheNextRequest) {
  standIn_.rotateTokens(true);
  auto store = open();
  EXPECT_EQ(store->accountStatus(), AccountStatus::available);
  store->saveZone(kZone);
  ASSERT_FALSE(onlyError(store->saveRecord(kZone, pairingRecord("pair-1"))));
  EXPECT_NO_THROW((void)store->fetchRecord(kZone, "pair-1"));
  EXPECT_EQ(storedWebToken(), standIn_.currentWebAuthToken());
  // Shows that a rotation really took place; otherwise the comparison above would also hold with
  // the token unchanged.
  EXPECT_NE(storedWebToken(), kWebToken);
  // A second store (another process) starts from the rotated token.
  EXPECT_EQ(open()->accountStatus(), AccountStatus::available);
}

TEST_F(WebStoreTest, WithoutASignInTheAccountIsMissingAndNothingIsSent) {
  // An empty token counts as not signed in. The store can tell that by itself, so the server sees
  // no request.
  secrets_->write(webAuthTokenItem(configuration()), "");
  EXPECT_EQ(open()->accountStatus(), AccountStatus::noAccount);
  EXPECT_TRUE(standIn_.requests().empty());
  // Now a token is stored but the server no longer accepts it. The status call reports that as a
  // missing account, while other operations throw notAuthenticated.
  standIn_.expireWebAuthToken();
  secrets_->write(webAuthTokenItem(configuration()), kWebToken);
  EXPECT_EQ(open()->accountStatus(), AccountStatus::noAccount);
  Error error = thrownError([&] { (void)open()->zoneNames(); });
  EXPECT_EQ(error.domain(), FleetError::kDomain);
  EXPECT_EQ(error.code(), static_cast<int>(FleetError::Case::notAuthenticated));
}

TEST_F(WebStoreTest, TheSignInAddressComesFromTheAuthenticationRequiredAnswer) {
  EXPECT_EQ(open()->signInAddress(), standIn_.baseURL() + "/signin?oauth=1");
  // The request went out without the web token although one is stored, since it is the refusal
  // that brings the address.
  EXPECT_EQ(standIn_.requests().back().query.find("ckWebAuthToken"), std::string::npos);
}

// An empty message means the text is not compared. The retry time is compared in each case, so
// nullopt there means that none may be reported.
struct ErrorCase {
  const char* name;
  ScriptedAnswer answer;
  FleetError::Case kase;
  std::string message;  // for the cases that carry one
  std::optional<std::chrono::seconds> retryAfter;
};

TEST_F(WebStoreTest, EachErrorCodeBecomesItsCase) {
  // `extra` is put into the JSON as it stands, right after the reason, so it must begin with its
  // own comma, as in ,"retryAfter":7.
  auto error = [](int status, const std::string& code, const std::string& extra = {}) {
    return ScriptedAnswer{status,
                          R"({"uuid":"1","serverErrorCode":")" + code + R"(","reason":"scripted")" + extra + "}"};
  };
  const std::string unavailable = kCloudUnavailableMessage;
  // A wait of 2.5 seconds becomes 3, rounded up so that nobody retries too early. A page that is
  // not JSON is judged by its status: with 200 the answer is unreadable, with 502 the cloud is
  // unavailable.
  const std::vector<ErrorCase> cases{
      {"421", error(421, "AUTHENTICATION_REQUIRED", R"(,"redirectURL":"https://idmsa.apple.com/x")"),
       FleetError::Case::notAuthenticated, "", std::nullopt},
      {"401 required", error(401, "AUTHENTICATION_REQUIRED"), FleetError::Case::notAuthenticated, "", std::nullopt},
      {"failed", error(401, "AUTHENTICATION_FAILED"), FleetError::Case::configuration,
       kCloudKitAuthenticationFailedMessage, std::nullopt},
      {"throttled", error(429, "THROTTLED", R"(,"retryAfter":7)"), FleetError::Case::network, unavailable,
       std::chrono::seconds(7)},
      {"later", error(503, "TRY_AGAIN_LATER", R"(,"retryAfter":2.5)"), FleetError::Case::network, unavailable,
       std::chrono::seconds(3)},
      {"internal", error(500, "INTERNAL_ERROR"), FleetError::Case::network, unavailable, std::nullopt},
      {"quota", error(413, "QUOTA_EXCEEDED"), FleetError::Case::network, kCloudKitQuotaMessage, std::nullopt},
      {"not json", ScriptedAnswer{200, "<html>proxy</html>"}, FleetError::Case::network, kCloudKitUnreadableMessage,
       std::nullopt},
      {"gateway page", ScriptedAnswer{502, "<html>bad gateway</html>"}, FleetError::Case::network, unavailable,
       std::nullopt},
      {"dropped", testing::droppedBefore(), FleetError::Case::network, unavailable, std::nullopt},
  };
  // One store serves all cases, so a failure must not keep the next request from working.
  auto store = prepared();
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    standIn_.script("/private/records/lookup", c.answer);
    // A kept-alive connection closed without an answer is tried once more by libcurl (harmless for
    // a lookup), so a lost lookup is two lost answers.
    if (c.answer.dropBefore) standIn_.script("/private/records/lookup", c.answer);
    // Caught by type because the case and the carried text are read from FleetError itself. An
    // exception of another type would leave the loop and fail the test.
    try {
      (void)store->fetchRecord(kZone, "pair-1");
      ADD_FAILURE() << "no failure";
    } catch (const FleetError& failure) {
      EXPECT_EQ(failure.kase(), c.kase);
      if (!c.message.empty()) {
        EXPECT_EQ(failure.carried(), c.message);
      }
      EXPECT_EQ(retryAfterOf(failure), c.retryAfter);
    }
  }
  // Any other refusal keeps the service's code and reason.
  standIn_.script("/private/records/lookup", error(400, "BAD_REQUEST"));
  Error other = thrownError([&] { (void)store->fetchRecord(kZone, "pair-1"); });
  EXPECT_EQ(other.domain(), kCloudKitWebErrorDomain);
  // The HTTP status becomes the error's code, and the service's own code goes into the
  // description.
  EXPECT_EQ(other.code(), 400);
  EXPECT_NE(other.description().find("BAD_REQUEST"), std::string::npos);
}

TEST_F(WebStoreTest, ASaveWhoseAnswerWasLostIsConfirmedByAFetch) {
  auto store = prepared();
  // The save happened: its result is the stored record's tag.
  standIn_.script("/private/records/modify", testing::droppedAfter());
  // No answer arrived, so the store looks the record up, finds its own save there and returns the
  // tag it found as the result.
  std::vector<RecordResult> saved = store->saveRecord(kZone, pairingRecord("pair-1"));
  EXPECT_FALSE(onlyError(saved));
  EXPECT_EQ(saved.front().changeTag, standIn_.changeTagOf(std::string(kZone), "pair-1"));

  // The save did not happen: no conflict, the cloud was just not there.
  Record fetched = store->fetchRecord(kZone, "pair-1");
  fetched.fields["role"] = std::string("phone");
  standIn_.script("/private/records/modify", testing::droppedBefore());
  // The lookup still shows the version this save started from, so nothing was written and nobody
  // else interfered. The caller may try again with the same record.
  EXPECT_THROW((void)store->saveRecord(kZone, fetched), CloudUnavailable);
  standIn_.script("/private/records/modify", testing::droppedBefore());
  // The same for a create: the lookup finds no pair-2, so the save cannot have happened.
  EXPECT_THROW((void)store->saveRecord(kZone, pairingRecord("pair-2")), CloudUnavailable);

  // Someone else's save came first: the record changed.
  Record other = store->fetchRecord(kZone, "pair-1");
  other.fields["role"] = std::string("other");
  // pair-1 now holds "other" under a new tag, while `fetched` still has the tag of the first save
  // and the role "phone".
  ASSERT_FALSE(onlyError(store->saveRecord(kZone, other)));
  standIn_.script("/private/records/modify", testing::droppedBefore());
  // The lookup finds neither the starting version nor the content being saved, so this is a
  // conflict and not an outage.
  expectStoreError(onlyError(store->saveRecord(kZone, fetched)), RecordStoreErrorCode::serverRecordChanged);
}

TEST_F(WebStoreTest, ASlowServerRunsIntoTheTimeOut) {
  CloudKitWebConfiguration quick = configuration();
  quick.client.timeout = std::chrono::milliseconds(300);
  auto store = open(quick);
  // Saved before the slow answer is scripted, so only the lookup meets the delay: 5 seconds
  // against a limit of 300 milliseconds.
  store->saveZone(kZone);
  standIn_.script("/private/records/lookup", testing::slowAnswer(std::chrono::seconds(5)));
  EXPECT_THROW((void)store->fetchRecord(kZone, "pair-1"), CloudUnavailable);
}

TEST_F(WebStoreTest, OnlyLoopbackBaseURLsMayBePlainHTTP) {
  CloudKitWebConfiguration remote = configuration();
  remote.client.baseURL = "http://api.example.com";
  // Opening the store is enough to fail; the address is checked before any request could carry a
  // token to it.
  Error error = thrownError([&] { (void)open(remote); });
  EXPECT_EQ(error.code(), static_cast<int>(FleetError::Case::configuration));
}

TEST_F(WebStoreTest, NoTokenShowsInAnyFailure) {
  auto store = prepared();
  std::vector<std::string> texts;
  // An action that does not throw adds nothing to the list, which is why the number of texts is
  // checked before they are searched.
  auto collect = [&](const std::function<void()>& action) {
    try {
      action();
    } catch (const Error& error) {
      texts.push_back(error.domain() + " " + error.description());
    }
  };
  for (const char* code : {"AUTHENTICATION_REQUIRED", "AUTHENTICATION_FAILED", "THROTTLED", "BAD_REQUEST",
                           "ACCESS_DENIED", "QUOTA_EXCEEDED"}) {
    // The reason echoes the tokens, as a careless proxy might.
    std::string reason = std::string("seen ") + kApiToken + " " + kWebToken + " api%2BTOKEN%2F7%3D";
    // All three operations get the same answer, one for each of the actions below: the fetch uses
    // lookup, the save uses modify, and the zone list has its own.
    for (const char* operation : {"/private/records/lookup", "/private/records/modify", "/private/zones/list"}) {
      standIn_.script(operation, ScriptedAnswer{400, R"({"serverErrorCode":")" + std::string(code) + R"(","reason":")" +
                                                         reason + "\"}"});
    }
    collect([&] { (void)store->fetchRecord(kZone, "x"); });
    collect([&] { (void)store->saveRecord(kZone, pairingRecord("x")); });
    collect([&] { (void)store->zoneNames(); });
  }
  standIn_.script("/private/records/lookup", testing::droppedBefore());
  collect([&] { (void)store->fetchRecord(kZone, "x"); });
  CloudKitWebConfiguration nowhere = configuration();
  nowhere.client.baseURL = "http://127.0.0.1:9";
  collect([&] { (void)open(nowhere)->zoneNames(); });
  // Six codes with three operations give 18 texts, and the lost lookup and the unreachable address
  // can add two. Asking for 19 keeps the search below from passing on a nearly empty list.
  ASSERT_GE(texts.size(), 19u);
  for (const std::string& text : texts) {
    // The plain word TOKEN also catches a piece of either token, whether the characters around it
    // were encoded, cut off or left alone.
    for (const char* secret : {kApiToken, kWebToken, "api%2BTOKEN", "web%2BTOKEN", "TOKEN"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

class HttpsWebStoreTest : public WebStoreTest {
 protected:
  HttpsWebStoreTest() : WebStoreTest(StandInScheme::https) {}
};

TEST_F(HttpsWebStoreTest, TrustsTheExtraCertificateAuthorityAndNothingElse) {
  // Self-signed and not trusted: a setting to fix, not a pause.
  Error untrusted = thrownError([&] { (void)open()->zoneNames(); });
  EXPECT_EQ(untrusted.code(), static_cast<int>(FleetError::Case::configuration));
  // The message names the certificate as the cause, where a server that cannot be reached gives
  // the general unavailable one.
  EXPECT_EQ(untrusted.description(), kCloudKitCertificateMessage);
  CloudKitWebConfiguration trusting = configuration();
  trusting.client.caFile = standIn_.caFile();
  auto store = open(trusting);
  store->saveZone(kZone);
  testing::writeFile(dir_.path() / "payload.bin", "sealed");
  Record record;
  record.type = "FleetMirror";
  record.name = "mirror-a-b";
  record.fields["payload"] = FileAttachment::fromFile(dir_.path() / "payload.bin");
  ASSERT_FALSE(onlyError(store->saveRecord(kZone, record)));
  // Comparing the content covers the attachment's upload and download as well as the record
  // requests, all made with the added authority.
  EXPECT_EQ(*store->fetchRecord(kZone, "mirror-a-b").get<FileAttachment>("payload")->bytes(),
            RecordBytes({'s', 'e', 'a', 'l', 'e', 'd'}));
}

TEST_F(WebStoreTest, TheTransportPreparesItsZoneThroughTheWebStore) {
  // The transport's factory must return a pointer to the base class, so the store from open() is
  // converted here.
  CloudKitTransport transport([this] { return std::unique_ptr<RecordStore>(open()); }, [] { return true; });
  EXPECT_EQ(transport.userRecordName(), CloudKitStandIn::kUserRecordName);
  EXPECT_TRUE(standIn_.hasZone(std::string(kCloudZoneName)));
  EXPECT_FALSE(transport.fetchRecord("nothing"));
  // The web store reports unknownItem for this name, and the transport takes it as already
  // deleted, so the call must not throw.
  transport.deleteRecords({"nothing"});
}

}  // namespace
}  // namespace ravelind
