/*
 * Checks the store that keeps items in files while there is no Secret Service and moves them into
 * the service once there is one, leaving a marker in the file. Sessions holds one folder and one
 * in-memory keyring, and each call of desktop() or ssh() builds a new store over them, so state
 * passes between stores only through those two. The tests write in one kind of session, use the
 * item in the other, and then compare both the raw file and the keyring.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/secret_store.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

// Stands in for the Secret Service, so the hand-over between the backends is tested on every
// machine; the items outlive the store objects, as a keyring's do.
struct FakeKeyring {
  // The transparent comparison lets find() take a string_view without building a string first.
  std::map<std::string, std::string, std::less<>> items;
  // Makes a write fail openly, with an Error.
  bool failWrites = false;
  // Makes a write appear to succeed while other bytes are stored, which a caller can notice only
  // by reading the item back.
  bool garbleWrites = false;
};

// Holds the keyring by reference, so the keyring must outlive each store made over it.
class FakeServiceStore final : public SecretStore {
 public:
  explicit FakeServiceStore(FakeKeyring& keyring) : keyring_(keyring) {}
  std::optional<std::string> read(std::string_view item) override {
    auto found = keyring_.items.find(item);
    if (found == keyring_.items.end()) return std::nullopt;
    return found->second;
  }
  void write(std::string_view item, std::string_view bytes) override {
    if (keyring_.failWrites) throw Error("secret-service", 1, "the keyring refused");
    keyring_.items[std::string(item)] = keyring_.garbleWrites ? "garbled" : std::string(bytes);
  }
  // A call here counts as a test failure: the fallback store has to decide between present and
  // absent under its own lock, using read and write.
  bool add(std::string_view, std::string_view) override {
    ADD_FAILURE() << "the fallback store adds through its own lock";
    return false;
  }

 private:
  FakeKeyring& keyring_;
};

// Two sessions over one data folder: one with the Secret Service (the desktop), one without (SSH).
struct Sessions {
  // Members are initialised in this order and folder is built from dir, so dir has to come first.
  TempDir dir;
  fs::path folder = dir.path() / "keychain" / "svc";
  FakeKeyring keyring;
  std::unique_ptr<SecretStore> desktop() {
    return makeFallbackSecretStore(folder, std::make_unique<FakeServiceStore>(keyring));
  }
  std::unique_ptr<SecretStore> ssh() { return makeFallbackSecretStore(folder, nullptr); }
  // Reads the bytes on disk without going through a store, so a marker is seen as it is and not
  // refused.
  std::string file(const std::string& item) { return readFile(folder / item); }
};

// Passes only if the action throws an Error that names the Secret Service. Another exception type
// is not caught here and fails the calling test.
template <class Action>
void expectKeptElsewhere(Action action) {
  try {
    action();
    ADD_FAILURE() << "expected the store to refuse";
  } catch (const Error& error) {
    EXPECT_NE(error.description().find("Secret Service"), std::string::npos) << error.description();
  }
}

TEST(FallbackSecretStore, ItemWrittenOverSshMovesIntoTheServiceWhenItAppears) {
  Sessions s;
  // The length of 6 is given because the literal would otherwise end at its null byte, leaving
  // just "id".
  s.ssh()->write("installation", std::string("id\0one", 6));
  EXPECT_EQ(s.file("installation"), std::string("id\0one", 6));
  EXPECT_TRUE(s.keyring.items.empty());

  // The read itself carries out the move: it returns the value, and afterwards the keyring holds
  // the item and the file the marker.
  EXPECT_EQ(s.desktop()->read("installation"), std::string("id\0one", 6));
  EXPECT_EQ(s.keyring.items["installation"], std::string("id\0one", 6));
  EXPECT_EQ(s.file("installation"), kSecretServiceMarker);
  EXPECT_EQ(testing::modeOf(s.folder / "installation"), 0600u);
  EXPECT_EQ(s.desktop()->read("installation"), std::string("id\0one", 6));
}

TEST(FallbackSecretStore, ItemInTheServiceIsNeverForkedWithoutIt) {
  Sessions s;
  EXPECT_TRUE(s.desktop()->add("installation", "id-1"));
  EXPECT_FALSE(s.desktop()->add("installation", "id-2"));
  s.desktop()->write("pairing-ab", "state");
  EXPECT_EQ(s.file("installation"), kSecretServiceMarker);
  EXPECT_EQ(s.file("pairing-ab"), kSecretServiceMarker);

  auto ssh = s.ssh();
  // Read, add and write must all refuse here. Treating the marker as a missing item would let this
  // session create a second installation value beside "id-1".
  expectKeptElsewhere([&] { (void)ssh->read("installation"); });
  expectKeptElsewhere([&] { (void)ssh->add("installation", "id-3"); });
  expectKeptElsewhere([&] { ssh->write("pairing-ab", "other state"); });
  EXPECT_EQ(s.file("installation"), kSecretServiceMarker);
  EXPECT_EQ(s.file("pairing-ab"), kSecretServiceMarker);
  EXPECT_EQ(s.keyring.items["installation"], "id-1");
  EXPECT_EQ(s.keyring.items["pairing-ab"], "state");
  // "file" forces the same store without the service: a marker is refused, never read as bytes.
  expectKeptElsewhere([&] { (void)makeConfiguredSecretStore("file", "svc", s.folder)->read("installation"); });
}

TEST(FallbackSecretStore, AddAndWriteMeetAnItemLeftInTheOtherBackend) {
  Sessions s;
  EXPECT_TRUE(s.ssh()->add("installation", "from-ssh"));
  EXPECT_FALSE(s.ssh()->add("installation", "again"));
  // The desktop's first add finds the SSH item and moves it instead of adding a second one.
  EXPECT_FALSE(s.desktop()->add("installation", "from-desktop"));
  EXPECT_EQ(s.keyring.items["installation"], "from-ssh");
  EXPECT_EQ(s.file("installation"), kSecretServiceMarker);

  s.ssh()->write("pairing-ab", "old");
  // The file still holds "old" when the service gets "new"; the newer value must win, and the
  // marker must replace the old bytes.
  s.desktop()->write("pairing-ab", "new");
  EXPECT_EQ(s.keyring.items["pairing-ab"], "new");
  EXPECT_EQ(s.file("pairing-ab"), kSecretServiceMarker);
}

TEST(FallbackSecretStore, ServiceItemWithoutMarkerGetsOne) {
  Sessions s;
  // Placed straight into the keyring, so no file exists for it until the read adds the marker.
  s.keyring.items["installation"] = "made elsewhere";
  EXPECT_EQ(s.desktop()->read("installation"), "made elsewhere");
  EXPECT_EQ(s.file("installation"), kSecretServiceMarker);
  EXPECT_EQ(s.desktop()->read("missing"), std::nullopt);
  // An absent item must get no marker, or a session without the service would be refused for
  // something that exists nowhere.
  EXPECT_FALSE(fs::exists(s.folder / "missing"));
}

TEST(FallbackSecretStore, FailedMoveKeepsTheFile) {
  for (bool garble : {false, true}) {
    Sessions s;
    s.ssh()->write("installation", "id-1");
    // Each pass uses one kind of failure: first a write that throws, then one that stores
    // "garbled". In both, the file must keep "id-1" so that the item stays readable without the
    // service.
    s.keyring.failWrites = !garble;
    s.keyring.garbleWrites = garble;
    EXPECT_THROW((void)s.desktop()->read("installation"), Error) << garble;
    EXPECT_EQ(s.file("installation"), "id-1") << garble;
    EXPECT_EQ(s.ssh()->read("installation"), "id-1") << garble;
  }
}

TEST(ConfiguredSecretStore, SettingValues) {
  TempDir dir;
  fs::path folder = dir.path() / "svc";
  auto file = makeConfiguredSecretStore("file", "com.ravelind.test.unused", folder);
  file->write("item", "bytes");
  EXPECT_EQ(readFile(folder / "item"), "bytes");  // never the Secret Service, even where there is one
  // The setting is matched exactly: a capital letter or a leading space is already refused.
  for (std::string_view bad : {"File", "keyring", " auto"}) {
    try {
      (void)makeConfiguredSecretStore(bad, "svc", folder);
      ADD_FAILURE() << bad;
    } catch (const Error& error) {
      EXPECT_NE(error.description().find("RAVELIND_SECRET_STORE must be auto, file or secret-service"),
                std::string::npos);
    }
  }
  // These expectations hold only where no service can be reached. There "secret-service" must
  // fail, while "auto" and an empty setting fall back to the file written above.
  if (!connectSecretService("svc", folder)) {
    EXPECT_THROW((void)makeConfiguredSecretStore("secret-service", "svc", folder), Error);
    EXPECT_EQ(makeConfiguredSecretStore("auto", "svc", folder)->read("item"), "bytes");
    EXPECT_EQ(makeConfiguredSecretStore("", "svc", folder)->read("item"), "bytes");
  }
}

}  // namespace
}  // namespace ravelind
