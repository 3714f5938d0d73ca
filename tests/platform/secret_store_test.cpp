/*
 * Checks the store that keeps each item as a file of its own in one folder: round trips,
 * add-if-absent, permissions, the encoding of item names, and failures. A missing item reads as
 * nullopt, whereas a folder that cannot be reached must raise an Error, so that a caller never
 * mistakes one for the other. The tests look at the folder directly as well as through the store,
 * to see which files were really made.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/error.h"
#include "platform/secret_store.h"
#include "support/in_child.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;
using testing::TempDir;
using testing::writeFile;

TEST(FileSecretStore, MissingThenWrittenThenReplaced) {
  TempDir dir;
  fs::path folder = dir.path() / "keychain" / "svc";
  auto store = makeFileSecretStore(folder);
  EXPECT_EQ(store->read("installation"), std::nullopt);
  EXPECT_FALSE(fs::exists(folder));  // reading creates nothing

  // The length of 11 keeps the null byte and what follows it; without it the literal would end
  // after "first".
  store->write("installation", std::string("first\0bytes", 11));
  EXPECT_EQ(store->read("installation"), std::string("first\0bytes", 11));
  store->write("installation", "");
  EXPECT_EQ(store->read("installation"), "");  // an empty item is still an item

  EXPECT_EQ(modeOf(dir.path() / "keychain"), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "installation"), 0600u);
  // A second store over the same folder sees the same items.
  EXPECT_EQ(makeFileSecretStore(folder)->read("installation"), "");
}

TEST(FileSecretStore, AddOnlyWhenAbsent) {
  TempDir dir;
  fs::path folder = dir.path() / "keychain" / "svc";
  auto store = makeFileSecretStore(folder);
  EXPECT_TRUE(store->add("installation", "first"));
  EXPECT_EQ(store->read("installation"), "first");
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "installation"), 0600u);

  EXPECT_FALSE(store->add("installation", "second"));
  // A new store object refuses too, so the answer comes from the folder and not from something the
  // first object remembers.
  EXPECT_FALSE(makeFileSecretStore(folder)->add("installation", "third"));
  EXPECT_EQ(store->read("installation"), "first");
  // Only the item is left: no temporary file of either add.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  writeFile(dir.path() / "keychain-file", "in the way");
  EXPECT_THROW((void)makeFileSecretStore(dir.path() / "keychain-file" / "svc")->add("installation", "x"), Error);
}

TEST(FileSecretStore, ItemNamesStayInsideTheFolder) {
  // In these cases letters, digits and '-' are kept, and other bytes become '%' with two hex
  // digits: '/' gives %2F and '.' gives %2E. '%' itself becomes %25, so "%41" is stored as
  // "%2541". The empty name gets a lone '%', which no encoded byte can produce, as two digits
  // always follow there.
  struct Case {
    std::string item;
    std::string file;
  } cases[] = {
      {"installation", "installation"},
      {"pairing-0123abcdEF", "pairing-0123abcdEF"},
      {"../escape", "%2E%2E%2Fescape"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a/b", "a%2Fb"},
      {"", "%"},
      {"%41", "%2541"},  // cannot collide with the encoding of "A"
      {std::string("nul\0x", 5), "nul%00x"},
  };
  TempDir dir;
  fs::path folder = dir.path() / "store";
  auto store = makeFileSecretStore(folder);
  for (const auto& c : cases) {
    EXPECT_EQ(secretItemFileName(c.item), c.file);
    store->write(c.item, "value of " + c.file);
    EXPECT_EQ(store->read(c.item), "value of " + c.file);
    EXPECT_TRUE(fs::is_regular_file(folder / c.file)) << c.file;
  }
  // The parent folder holds nothing but "store", so "../escape" did not create a file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // "%41" was written above; finding nothing under "A" shows that the two names stay apart.
  EXPECT_EQ(store->read("A"), std::nullopt);
}

TEST(FileSecretStore, BlockedFolderIsAFailureNotAMissingItem) {
  TempDir dir;
  // A file where the store's folder should be: works for root as well.
  writeFile(dir.path() / "keychain", "not a folder");
  // Making the store succeeds even though its folder cannot exist; the failure comes with the
  // first read or write.
  auto blocked = makeFileSecretStore(dir.path() / "keychain" / "svc");
  try {
    (void)blocked->read("installation");
    FAIL() << "expected a failure";
  } catch (const Error& error) {
    // Reporting this as a missing item would invite the caller to create a new one in place of an
    // item it merely cannot reach.
    EXPECT_EQ(error.code(), ENOTDIR);
    EXPECT_NE(error.description().find("Not a directory"), std::string::npos) << error.description();
  }
  EXPECT_THROW(blocked->write("installation", "x"), Error);
}

// Permission bits do not deny root, so the store is used as an ordinary user.
TEST(FileSecretStore, DeniedFolderIsAFailureNotAMissingItem) {
  TempDir dir;
  fs::path folder = dir.path() / "denied";
  auto store = makeFileSecretStore(folder);
  // Written while the folder is still open, so the item exists and the later refusal can only
  // concern access.
  store->write("installation", "x");
  testing::handToUnprivileged(dir.path());
  fs::permissions(folder, fs::perms::none);
  testing::runTestBodyUnprivileged([&] {
    try {
      (void)store->read("installation");
      ADD_FAILURE() << "expected a failure";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), EACCES);
    }
    EXPECT_THROW(store->write("other", "y"), Error);
  });
  // Gives the owner access again; without it, an ordinary user could not list the folder to delete
  // it.
  fs::permissions(folder, fs::perms::owner_all);
}

}  // namespace
}  // namespace ravelind
