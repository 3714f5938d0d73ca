// Reaching a file or folder without following a link anywhere, and acting on what was reached.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/verified_path.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

TEST(VerifiedPath, OpensOnlyWhatIsReachedWithoutLinksAndOfTheKindAsked) {
  TempDir temp;
  fs::path root = temp.path() / "root";
  writeFile(root / "day" / "log.jsonl", "log");
  writeFile(root / "dsh" / "abc" / "session.jsonl.zstd", "z");
  fs::create_directory_symlink(root / "day", root / "linked-day");
  fs::create_symlink(root / "day" / "log.jsonl", root / "day" / "link.jsonl");
  fs::create_directory_symlink(root / "dsh" / "abc", root / "dsh" / "linked-abc");
  fs::create_symlink(root / "dsh" / "abc" / "session.jsonl.zstd", root / "dsh" / "abc" / "link.zstd");

  auto log = openWithoutLinks(root / "day" / "log.jsonl", ItemKind::file);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->name, "log.jsonl");
  EXPECT_EQ(log->path, root / "day" / "log.jsonl");
  auto folder = openWithoutLinks(root / "dsh" / "abc", ItemKind::folder);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(holdsRegularFile(folder->item, "session.jsonl.zstd"));
  EXPECT_FALSE(holdsRegularFile(folder->item, "link.zstd"));
  EXPECT_FALSE(holdsRegularFile(folder->item, "missing"));

  struct Case {
    fs::path path;
    ItemKind kind;
  } refused[] = {
      {root / "linked-day" / "log.jsonl", ItemKind::file},  // a link on the way
      {root / "day" / "link.jsonl", ItemKind::file},        // a link at the end
      {root / "dsh" / "linked-abc", ItemKind::folder},
      {root / "day" / "log.jsonl", ItemKind::folder},  // not of the kind asked
      {root / "day", ItemKind::file},
      {root / "day" / "missing.jsonl", ItemKind::file},
      {root / "day" / "log.jsonl" / "below", ItemKind::file},
      {root / "day" / ".." / "day" / "log.jsonl", ItemKind::file},  // ".." is resolved by name first
      {"root/day/log.jsonl", ItemKind::file},                       // relative
      {"/", ItemKind::folder},
  };
  for (const auto& c : refused) EXPECT_FALSE(openWithoutLinks(c.path, c.kind)) << c.path;
}

TEST(VerifiedPath, ReadingTakesOnlyTheFileThatWasVerified) {
  TempDir temp;
  fs::path file = temp.path() / "day" / "log.jsonl";
  writeFile(file, "inside");
  writeFile(temp.path() / "outside.jsonl", "outside");

  auto verified = openWithoutLinks(file, ItemKind::file);
  ASSERT_TRUE(verified);
  auto input = openForReading(*verified);
  ASSERT_TRUE(input);
  char bytes[16] = {};
  EXPECT_EQ(::pread(input->get(), bytes, sizeof bytes, 0), 6);
  EXPECT_STREQ(bytes, "inside");

  // Replaced by a link, or by another file, after the check: nothing is read.
  fs::rename(file, temp.path() / "day" / "kept.jsonl");
  fs::create_symlink(temp.path() / "outside.jsonl", file);
  EXPECT_FALSE(openForReading(*verified));
  fs::remove(file);
  writeFile(file, "another file");
  EXPECT_FALSE(openForReading(*verified));
}

}  // namespace
}  // namespace ravelind
