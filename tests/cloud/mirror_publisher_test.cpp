// Publishing mirrors over each record store: one sealed record per computer and phone, opened here
// the way the phone opens it, and nothing left in the temporary folder whatever happens.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud/crypto_random.h"
#include "cloud/mirror_publisher.h"
#include "cloud/mirror_sealing.h"
#include "cloud/pairing_broker_test_support.h"
#include "compress/lzfse.h"
#include "crypto_test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

Date t(int seconds) { return Date(std::chrono::seconds(1'800'000'000 + seconds)); }

// A pairing between computer-1 and the given recipient with a fresh random 32-byte key, so two
// phones do not share a key.
PairedMirrorKey phone(const std::string& recipient) {
  std::vector<std::uint8_t> key(32);
  fillRandom(key);
  return {"computer-1", recipient, SecureBytes(key), t(0)};
}

DeviceMirror mirrorWith(int sessions) {
  DeviceMirror mirror;
  mirror.generatedAt = t(60);
  mirror.device = testing::testDevice();
  std::vector<AgentSession> list;
  for (int i = 0; i < sessions; ++i) {
    AgentSession s;
    s.id = "session-" + std::to_string(i);
    // Scatters the numbers: session 1 gets 919 and session 2 gets 838. They repeat after 1000
    // sessions, and the same count gives the same mirror on every call.
    s.title = "Session number " + std::to_string(i * 7919 % 1000);
    s.lastActivityAt = t(-i);
    list.push_back(std::move(s));
  }
  mirror.sessions = std::move(list);
  return mirror;
}

// Runs every test against both record stores. Members are built in the order written, so the
// folder exists before the paths and the database under it, and the store before the transport
// opened from it; destruction goes the other way round.
struct MirrorPublisherTest : ::testing::TestWithParam<testing::StoreKind> {
  TempDir folder;
  fs::path temporary = folder.path() / "tmp";
  testing::TestRecordStore store{GetParam(), folder.path() / "records.sqlite3"};
  std::unique_ptr<CloudKitTransport> cloud = store.openTransport();
  // Read while the fixture is constructed, before SetUp changes the variable. An unset TMPDIR
  // becomes the empty string, which TearDown turns back into unset.
  std::string savedTmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";

  void SetUp() override {
    // Gives the publisher a temporary folder of its own, so that anything left in it comes from
    // the test that is running.
    fs::create_directory(temporary);
    ::setenv("TMPDIR", temporary.c_str(), 1);
  }
  void TearDown() override {
    if (savedTmpdir.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", savedTmpdir.c_str(), 1);
  }
  bool temporaryIsEmpty() const { return fs::is_empty(temporary); }

  // What the phone does: fetch its record, open the payload with its key and the computer's id,
  // and undo the compression.
  std::string openedJson(const PairedMirrorKey& key, const std::string& deviceID = "computer-1") {
    std::optional<Record> record = cloud->fetchRecord(mirrorRecordName(key));
    // Throws instead of using ASSERT, which cannot be used in a function that returns a value.
    if (!record) throw std::runtime_error("no mirror record");
    const FileAttachment* attachment = record->get<FileAttachment>("payload");
    if (attachment == nullptr || attachment->bytes() == nullptr) throw std::runtime_error("no payload");
    std::vector<std::uint8_t> payload = openMirror(*attachment->bytes(), key.key.span(), deviceID);
    // The size is checked first so that begin() + 4 stays inside the payload. The four header
    // bytes announce LZFSE data from byte 4 on; without them the payload is taken as the JSON
    // itself.
    if (payload.size() >= 4 && std::string(payload.begin(), payload.begin() + 4) == std::string("RVM\x02", 4)) {
      payload = lzfseDecode(std::span(payload).subspan(4));
    }
    return {payload.begin(), payload.end()};
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, MirrorPublisherTest, testing::kBothStores, testing::storeKindName);

TEST_P(MirrorPublisherTest, EveryPhoneGetsItsOwnSealedRecordOverwrittenOnTheNextPublish) {
  const PairedMirrorKey first = phone("phone-A"), second = phone("phone-B");
  MirrorPublisher publisher;
  // The publisher and the record names stay the same in both rounds, so the second round must
  // replace the records of the first.
  for (int sessions : {3, 4000}) {  // plain JSON, then compressed
    SCOPED_TRACE(sessions);
    DeviceMirror mirror = mirrorWith(sessions);
    publisher.publish(mirror, {first, second}, *cloud);
    for (const PairedMirrorKey& key : {first, second}) {
      Record record = *cloud->fetchRecord(mirrorRecordName(key));
      EXPECT_EQ(record.type, "FleetMirror");
      EXPECT_EQ(record.name, "mirror-computer-1-" + key.recipientID);
      EXPECT_EQ(*record.get<std::string>("deviceID"), "computer-1");
      EXPECT_EQ(*record.get<std::string>("recipientID"), key.recipientID);
      EXPECT_EQ(*record.get<Date>("generatedAt"), mirror.generatedAt);
      EXPECT_TRUE(openedJson(key) == encodeMirror(mirror));
    }
    EXPECT_TRUE(temporaryIsEmpty());
  }
  // The size is that of the last publish, the one with 4000 sessions. It must exceed the four
  // header bytes and stay under a quarter of the JSON, which can be rebuilt here because
  // mirrorWith is deterministic.
  EXPECT_GT(publisher.lastPayloadBytes(), 4u);
  EXPECT_LT(publisher.lastPayloadBytes(), encodeMirror(mirrorWith(4000)).size() / 4);
  // A payload opens only for the computer it was sealed for.
  test::expectFleetError([&] { openedJson(first, "computer-2"); }, FleetError::Case::invalidData,
                         "Unable to decrypt telemetry.");
}

TEST_P(MirrorPublisherTest, AFailureEndsThePublishAndLeavesNothingBehind) {
  const PairedMirrorKey second = phone("phone-B");
  // Each row makes the first phone's key, prepares the store for it and names the message expected
  // from the publish.
  struct Case {
    const char* name;
    std::function<PairedMirrorKey()> firstKey;
    std::function<void(const PairedMirrorKey&)> arrange;
    std::string message;
  } cases[] = {
      {"a key that is not 32 bytes",
       [] {
         PairedMirrorKey key = phone("phone-A");
         // One byte short of the 32 that a mirror key needs.
         key.key = SecureBytes(std::vector<std::uint8_t>(31, 1));
         return key;
       },
       [](const PairedMirrorKey&) {}, "Invalid mirror key."},
      {"another record type under the mirror's name", [] { return phone("phone-A"); },
       [&](const PairedMirrorKey& key) {
         // Occupies the exact name the first phone's mirror would take, but with another type, so
         // saving the mirror would overwrite a pairing record.
         Record other{"FleetPairing", mirrorRecordName(key), std::nullopt, {{"code", std::string("ABC234")}}};
         cloud->saveRecord(other);
       },
       "The record mirror-computer-1-phone-A is a FleetPairing record, not a mirror."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made once and then used for both arranging and publishing, so that both concern the same
    // record name.
    PairedMirrorKey first = c.firstKey();
    c.arrange(first);
    MirrorPublisher publisher;
    test::expectFleetError(
        [&] {
          publisher.publish(mirrorWith(3), {first, second}, *cloud);
        },
        FleetError::Case::invalidData, c.message);
    // The failing phone comes first in the list, so a record for the second would mean that
    // publishing went on after the error.
    EXPECT_FALSE(cloud->fetchRecord(mirrorRecordName(second))) << "the later phone was not tried";
    EXPECT_TRUE(temporaryIsEmpty());
  }
}

TEST_P(MirrorPublisherTest, ATemporaryFolderThatCannotBeWrittenFailsWithTheSystemError) {
  // A regular file in the middle of the TMPDIR path makes the system answer ENOTDIR. Unlike
  // taken-away permissions, this also stops root.
  testing::writeFile(folder.path() / "file", "not a folder");
  ::setenv("TMPDIR", (folder.path() / "file" / "tmp").c_str(), 1);
  const PairedMirrorKey key = phone("phone-A");
  try {
    publishMirror(mirrorWith(3), key, *cloud);
    // FAIL leaves the test at once, so a publish that succeeds does not go on to the check after
    // the handlers.
    FAIL() << "published";
  } catch (const Error& error) {
    // The system's own error must come through with its code, not wrapped in a FleetError as the
    // failures above are.
    EXPECT_EQ(error.domain(), "system");
    EXPECT_EQ(error.code(), ENOTDIR);
  }
  EXPECT_FALSE(cloud->fetchRecord(mirrorRecordName(key)));
}

}  // namespace
}  // namespace ravelind
