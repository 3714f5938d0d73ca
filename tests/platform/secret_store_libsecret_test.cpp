/*
 * Runs the store against the real Secret Service of the session, and skips the tests where none
 * can be connected. The fixture connects under a random service name before each test and clears
 * the items of that name afterwards. The first test covers read, write and add directly; the
 * second puts the fallback store on top and uses the fixture's own store to see what reached the
 * service.
 */
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/error.h"
#include "platform/secret_store.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

// A service name of its own for each test, whose items are removed afterwards, so the tests
// neither meet each other's items nor leave any in a developer's keyring.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    service_ = "com.ravelind.collector.test." + std::to_string(random()) + std::to_string(random());
    // A null result means there is no usable service. Skipping in SetUp keeps the test body from
    // running, so the bodies may use store_ without a check.
    store_ = connectSecretService(service_, dir_.path() / "lock");
    if (!store_) GTEST_SKIP() << "the session bus offers no unlocked Secret Service";
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp as well, and then there is nothing to clear.
    if (!store_) return;
    // The schema name is not matched and only the service attribute is listed, so a search by
    // service finds items of every account under it.
    static const SecretSchema kAnyOfOurs = {"com.ravelind.collector.Secret",
                                            SECRET_SCHEMA_DONT_MATCH_NAME,
                                            {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
                                            0,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr};
    // Repeats until a call reports that it removed nothing. An error also returns false, so a
    // failing service cannot keep the loop going.
    while (secret_password_clear_sync(&kAnyOfOurs, nullptr, nullptr, "service", service_.c_str(), nullptr)) {
    }
  }

  TempDir dir_;
  std::string service_;
  std::unique_ptr<SecretStore> store_;
};

TEST_F(SecretServiceTest, ReadWriteAddRoundTrip) {
  EXPECT_EQ(store_->read("installation"), std::nullopt);
  // Twelve bytes with a null, a byte that is not valid UTF-8 and a newline, so storing the item as
  // plain text would damage it.
  std::string binary("\0\xff\x01 pairing\n", 12);
  store_->write("installation", binary);
  EXPECT_EQ(store_->read("installation"), binary);
  store_->write("installation", "replaced");
  EXPECT_EQ(store_->read("installation"), "replaced");
  EXPECT_FALSE(store_->add("installation", "second"));
  EXPECT_EQ(store_->read("installation"), "replaced");
  EXPECT_TRUE(store_->add("pairing-ab", "state"));
  EXPECT_EQ(store_->read("pairing-ab"), "state");
  // Items are told apart by service as well as account.
  auto other = connectSecretService(service_ + ".other", dir_.path() / "lock");
  EXPECT_EQ(other->read("installation"), std::nullopt);
}

TEST_F(SecretServiceTest, FallbackStoreMovesFileItemsIntoTheService) {
  fs::path folder = dir_.path() / "keychain";
  makeFallbackSecretStore(folder, nullptr)->write("installation", "id-from-ssh");
  auto desktop = makeFallbackSecretStore(folder, connectSecretService(service_, folder));
  EXPECT_EQ(desktop->read("installation"), "id-from-ssh");
  // Read past the fallback store, which shows that the item really reached the service.
  EXPECT_EQ(store_->read("installation"), "id-from-ssh");
  EXPECT_EQ(readFile(folder / "installation"), kSecretServiceMarker);
  EXPECT_THROW((void)makeFallbackSecretStore(folder, nullptr)->read("installation"), Error);

  // The configured store must treat the moved item as present, and leave a marker for the one it
  // adds.
  auto configured = makeConfiguredSecretStore("secret-service", service_, folder);
  EXPECT_FALSE(configured->add("installation", "another"));
  EXPECT_TRUE(configured->add("pairing-ab", "state"));
  EXPECT_EQ(store_->read("pairing-ab"), "state");
  EXPECT_EQ(readFile(folder / "pairing-ab"), kSecretServiceMarker);
}

}  // namespace
}  // namespace ravelind
