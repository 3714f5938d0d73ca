// The kept listing against a fresh walk of the same tree, after every kind of change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/directory_walk.h"
#include "platform/watched_listing.h"
#include "support/test_support.h"

namespace ravelind {

// Forwards to the two hooks that force conditions which ordinary file operations cannot bring
// about reliably: lost events and refused watches. It stands outside the unnamed namespace below,
// since a class declared in there would be a different type from
// ravelind::WatchedListingTestAccess.
class WatchedListingTestAccess {
 public:
  static void loseEventsAsOverflow(WatchedListing& listing) { listing.loseEventsAsOverflow(); }
  // The predicate is handed over to the listing, so anything it captures by reference has to live
  // for as long as the listing may call it.
  static void refuseWatches(WatchedListing& listing, std::function<bool(const std::string&)> refuse) {
    listing.refuseWatches(std::move(refuse));
  }
};

namespace {

using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// Flattens an entry into one string, so that comparing two vectors of strings catches a difference
// in any of these fields and a failure prints readably. The time is written as its raw tick count,
// which loses no precision.
std::string describe(const WalkEntry& entry) {
  return entry.path + " size=" + std::to_string(entry.size) +
         " modified=" + std::to_string(entry.modified.time_since_epoch().count()) +
         " regular=" + std::to_string(entry.regularFile) + " link=" + std::to_string(entry.symbolicLink) +
         " mayOpen=" + std::to_string(entry.mayOpen) + " id=" + entry.identity;
}

// Holds the outcome of one listing, success flag included, so that a root which cannot be read is
// compared in the same way as one that can.
struct Listed {
  bool ok = false;
  std::vector<std::string> entries;
};

// The reference result. Entries stay in the order the walk reports them and are not sorted, so the
// kept listing has to match the order as well as the content.
Listed walked(const fs::path& root) {
  Listed out;
  out.ok = walkFiles(root, ".jsonl", [&](const WalkEntry& e) { out.entries.push_back(describe(e)); });
  return out;
}

Listed kept(WatchedListing& listing, const fs::path& root, unsigned threads = 1) {
  Listed out;
  out.ok = listing.list(
      root, [&](const WalkEntry& e) { out.entries.push_back(describe(e)); }, threads);
  return out;
}

// The kept listing equals a fresh walk now, and still does when asked again with nothing changed.
void expectSameAsWalk(WatchedListing& listing, const fs::path& root, unsigned threads = 1) {
  // The first round makes the listing take up the change. The second finds nothing new and catches
  // a listing that reports a change only once, or that loses or doubles entries when it answers
  // from what it has kept.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "after the change" : "unchanged since");
    Listed expected = walked(root);
    Listed actual = kept(listing, root, threads);
    EXPECT_EQ(actual.ok, expected.ok);
    EXPECT_EQ(actual.entries, expected.entries);
  }
}

// Opens without truncating, so an existing file stays the same inode and only grows. The stream
// closes on return, which puts the bytes in the file before the next comparison.
void append(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << bytes;
}

// Changes the times and leaves size and content alone, so a listing that looked only at sizes
// would miss it.
void setModified(const fs::path& file, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Opens (creating what is missing) a chain of folders whose path is longer than the kernel takes in
// one piece, through descriptors as a walk goes; returns the deepest folder's descriptor.
int openLongChain(const fs::path& root) {
  // Each name fits the usual limit of 255 bytes, but 25 levels of 200 characters and a slash add
  // up to 5025 bytes, beyond Linux's 4096-byte path limit.
  const std::string name(200, 'n');
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < 25 && fd >= 0; ++level) {
    ::mkdirat(fd, name.c_str(), 0755);
    // The child is opened through its parent before the parent is closed, so the chain never needs
    // a full path. A failed open makes fd negative, which ends the loop and is reported after it.
    // The result of mkdirat is not looked at, because on a second call the folders already exist.
    // The caller closes the returned descriptor.
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  EXPECT_GE(fd, 0);
  return fd;
}

// Names the file relative to an open folder, because the files at the end of the long chain cannot
// be reached by their full path.
void appendAt(int dirFd, const char* name, const std::string& bytes) {
  int fd = ::openat(dirFd, name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// home/logs is the root; a second tree "outside" sits beside home for moves in and out.
void makeTree(const fs::path& base) {
  // The root lies one level below "home" so that a test can rename the folder above it. The tree
  // mixes matching, non-matching, hidden and nested files, and the changes below rely on these
  // names.
  fs::path root = base / "home" / "logs";
  writeFile(root / "a.jsonl", "a\n");
  writeFile(root / "b.txt", "not listed\n");
  writeFile(root / ".hidden.jsonl", "hidden\n");
  writeFile(root / "p1" / "s1.jsonl", "one\n");
  writeFile(root / "p1" / "s2.jsonl", "two\n");
  writeFile(root / "p1" / "sub" / "deep.jsonl", "deep\n");
  writeFile(root / "p2" / "x.jsonl", "x\n");
  writeFile(root / "p2" / "notes.md", "md\n");
  writeFile(base / "outside" / "moved" / "in.jsonl", "in\n");
  writeFile(base / "outside" / "moved" / "inner" / "more.jsonl", "more\n");
}

// The steps of one change run in order on the same tree and the same listing, so a later step
// builds on what the earlier ones left.
struct Change {
  const char* name;
  // Each step changes the tree under `base` (root = base/home/logs); the listing is compared after each.
  std::vector<std::function<void(const fs::path& base, const fs::path& root)>> steps;
};

const std::vector<Change>& changes() {
  static const std::vector<Change> table = {
      {"append to a file", {[](auto&, auto& root) { append(root / "p1" / "s1.jsonl", "more\n"); }}},
      {"only the modification time", {[](auto&, auto& root) { setModified(root / "p2" / "x.jsonl", 1000000); }}},
      {"new file", {[](auto&, auto& root) { writeFile(root / "p2" / "new.jsonl", "n\n"); }}},
      {"new nested folders with a file",
       {[](auto&, auto& root) { writeFile(root / "p3" / "q" / "r" / "new.jsonl", "n\n"); },
        [](auto&, auto& root) { writeFile(root / "p3" / "q" / "r" / "later.jsonl", "l\n"); }}},
      {"file removed", {[](auto&, auto& root) { fs::remove(root / "p1" / "s2.jsonl"); }}},
      {"folder removed", {[](auto&, auto& root) { fs::remove_all(root / "p1"); }}},
      {"folder renamed within the tree, then changed at its new place",
       {[](auto&, auto& root) { fs::rename(root / "p1", root / "p2" / "p1-moved"); },
        [](auto&, auto& root) { append(root / "p2" / "p1-moved" / "sub" / "deep.jsonl", "x\n"); },
        [](auto&, auto& root) { fs::rename(root / "p2" / "p1-moved", root / "p0"); }}},
      {"folders swapped by name", {[](auto&, auto& root) {
         // Afterwards both names exist as before but with exchanged contents: p1 holds x.jsonl and
         // p2 holds s1.jsonl, s2.jsonl and sub. A listing that recognised folders by name alone
         // would keep the old entries.
         fs::rename(root / "p1", root / "swap");
         fs::rename(root / "p2", root / "p1");
         fs::rename(root / "swap", root / "p2");
       }}},
      {"file renamed", {[](auto&, auto& root) { fs::rename(root / "a.jsonl", root / "p2" / "a2.jsonl"); }}},
      {"file renamed to a name that does not match, and back",
       {[](auto&, auto& root) { fs::rename(root / "a.jsonl", root / "a.jsonl.old"); },
        [](auto&, auto& root) { fs::rename(root / "a.jsonl.old", root / "a.jsonl"); }}},
      {"new file renamed over an existing one", {[](auto&, auto& root) {
         // The usual way to replace a file in one step: the name x.jsonl is there throughout, but
         // it ends up on a different file.
         writeFile(root / "p2" / ".x.jsonl.tmp", "replacement\n");
         fs::rename(root / "p2" / ".x.jsonl.tmp", root / "p2" / "x.jsonl");
       }}},
      {"folder moved in from outside, then changed",
       {[](auto& base, auto& root) { fs::rename(base / "outside" / "moved", root / "p1" / "moved"); },
        [](auto&, auto& root) { writeFile(root / "p1" / "moved" / "inner" / "new.jsonl", "n\n"); }}},
      {"folder moved out, then changed outside",
       {[](auto& base, auto& root) { fs::rename(root / "p1", base / "outside" / "p1"); },
        [](auto& base, auto&) { writeFile(base / "outside" / "p1" / "s3.jsonl", "3\n"); }}},
      {"folder replaced by a file of the same name", {[](auto&, auto& root) {
         // The name p2 survives but changes kind. What was listed below it has to go, and the new
         // file does not end in .jsonl.
         fs::remove_all(root / "p2");
         writeFile(root / "p2", "now a file\n");
       }}},
      {"file permissions", {[](auto&, auto& root) { fs::permissions(root / "a.jsonl", fs::perms::none); }}},
      // These only bite when the tests do not run as root.
      {"folder permissions",
       {[](auto&, auto& root) { fs::permissions(root / "p1", fs::perms::none); },
        [](auto&, auto& root) { fs::permissions(root / "p1", fs::perms::owner_read); },
        [](auto&, auto& root) { fs::permissions(root / "p1", fs::perms::owner_exec); },
        [](auto&, auto& root) { fs::permissions(root / "p1", fs::perms::owner_all); },
        [](auto&, auto& root) { fs::permissions(root, fs::perms::owner_exec | fs::perms::owner_write); },
        [](auto&, auto& root) { fs::permissions(root, fs::perms::owner_all); }}},
      {"root removed and created again",
       {[](auto&, auto& root) { fs::remove_all(root); },
        [](auto&, auto& root) { writeFile(root / "again.jsonl", "again\n"); }}},
      {"root replaced by renaming the folder above it",
       {[](auto& base, auto& root) {
          // The root is not renamed itself, yet its path now leads to a new tree. The old tree
          // lives on under home-old, and the next step changes it there, which must not show up
          // under the root.
          fs::rename(base / "home", base / "home-old");
          writeFile(root / "p1" / "s1.jsonl", "other\n");
        },
        [](auto& base, auto&) { append(base / "home-old" / "logs" / "a.jsonl", "old tree\n"); }}},
      {"hidden names", {[](auto&, auto& root) {
         // Covers a new hidden folder, growth of a hidden file that was there from the start, and
         // a new hidden file in a visible folder.
         writeFile(root / ".cache" / "c.jsonl", "c\n");
         append(root / ".hidden.jsonl", "more\n");
         writeFile(root / "p1" / ".s3.jsonl", "3\n");
       }}},
      {"symbolic links",
       {[](auto&, auto& root) {
          fs::create_directory_symlink(root / "p1", root / "p2" / "to-p1");
          // A link to a folder whose own name ends in .jsonl: name and kind pull in different
          // directions, and the listing must decide as the walk does.
          fs::create_directory_symlink(root / "p1", root / "p2" / "to-p1.jsonl");
          fs::create_symlink(root / "a.jsonl", root / "p2" / "to-a.jsonl");
        },
        [](auto&, auto& root) { fs::remove(root / "p2" / "to-a.jsonl"); }}},
      {"names that do not match", {[](auto&, auto& root) {
         // Near misses of the suffix: cut short, not at the end, without the dot, and in capitals.
         // After them comes a folder whose name does match, with a matching file inside.
         writeFile(root / "p1" / "c.json", "c\n");
         writeFile(root / "p1" / "c.jsonl.tmp", "c\n");
         writeFile(root / "p1" / "jsonl", "c\n");
         writeFile(root / "p1" / "C.JSONL", "c\n");
         fs::create_directory(root / "p1" / "folder.jsonl");
         writeFile(root / "p1" / "folder.jsonl" / "inside.jsonl", "i\n");
       }}},
      {"a chain of folders deeper than a walk goes",
       {[](auto&, auto& root) {
          fs::path at = root / "chain";
          // Puts one file on each of 70 levels, from chain/f.jsonl downwards. The kept listing has
          // to stop at the same level as the walk, and the next step changes the files on both
          // sides of that limit.
          for (int depth = 0; depth < 70; ++depth) {
            writeFile(at / "f.jsonl", std::to_string(depth));
            at /= "d";
          }
        },
        [](auto&, auto& root) {
          fs::path at = root / "chain";
          for (int depth = 0; depth < 70; ++depth, at /= "d") append(at / "f.jsonl", "+");
        }}},
      {"folders whose path is longer than a system call takes",
       {[](auto&, auto& root) {
          int fd = openLongChain(root);
          appendAt(fd, "deep.jsonl", "d\n");
          appendAt(fd, "gone.jsonl", "g\n");
          ::close(fd);
        },
        [](auto&, auto& root) {
          // Opens the chain that the first step made, then grows one file and adds another; a file
          // is also removed and an empty folder created, all at the very bottom.
          int fd = openLongChain(root);
          appendAt(fd, "deep.jsonl", "more\n");
          appendAt(fd, "new.jsonl", "n\n");
          ::unlinkat(fd, "gone.jsonl", 0);
          ::mkdirat(fd, "sub", 0755);
          ::close(fd);
        }}},
  };
  return table;
}

TEST(WatchedListing, EqualsAFreshWalkAfterEachChange) {
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.name);
    TempDir temp;
    makeTree(temp.path());
    fs::path root = temp.path() / "home" / "logs";
    WatchedListing listing(".jsonl");
    // Fills the listing before the first step. Without this, that step would be checked against a
    // first walk instead of an update of something already kept.
    expectSameAsWalk(listing, root);
    for (std::size_t step = 0; step < change.steps.size(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step + 1));
      change.steps[step](temp.path(), root);
      expectSameAsWalk(listing, root);
    }
  }
}

TEST(WatchedListing, FirstWalkOnSeveralThreadsEqualsOneThread) {
  TempDir temp;
  makeTree(temp.path());
  fs::path root = temp.path() / "home" / "logs";
  WatchedListing listing(".jsonl");
  expectSameAsWalk(listing, root, 4);
  // Adds a file after the threaded first walk, to check that what the threads set up also notices
  // later changes.
  writeFile(root / "p2" / "new.jsonl", "n\n");
  expectSameAsWalk(listing, root, 4);
}

TEST(WatchedListing, LostEventsAreMadeUpByAFullWalk) {
  TempDir temp;
  makeTree(temp.path());
  fs::path root = temp.path() / "home" / "logs";
  WatchedListing listing(".jsonl");
  expectSameAsWalk(listing, root);
  // Three changes whose events are then thrown away: a grown file, a folder moved deeper into the
  // tree, and a new folder. The listing can learn of them only by reading the tree again.
  append(root / "p1" / "s1.jsonl", "more\n");
  fs::rename(root / "p2", root / "p1" / "sub" / "p2");
  writeFile(root / "p4" / "new.jsonl", "n\n");
  WatchedListingTestAccess::loseEventsAsOverflow(listing);
  expectSameAsWalk(listing, root);
  append(root / "p1" / "sub" / "p2" / "x.jsonl", "after\n");  // watches are working again
  expectSameAsWalk(listing, root);
}

TEST(WatchedListing, FoldersWithoutAWatchAreReadEveryTime) {
  TempDir temp;
  makeTree(temp.path());
  fs::path root = temp.path() / "home" / "logs";
  // The match is on the end of the path, so "/p1" refuses that folder but not p1/sub, and "/logs"
  // refuses the root but not the folders in it. The second pass starts with a new listing on the
  // tree as the first one left it.
  for (const char* refused : {"/p1", "/logs"}) {  // a sub-folder; the root itself
    SCOPED_TRACE(refused);
    WatchedListing listing(".jsonl");
    WatchedListingTestAccess::refuseWatches(listing, [&](const std::string& path) { return path.ends_with(refused); });
    expectSameAsWalk(listing, root);
    append(root / "p1" / "s1.jsonl", "more\n");
    // Changes made inside p1: a new sub-folder with a file here, and its removal further down,
    // each have to be found whether p1 or the root is the folder without a watch.
    writeFile(root / "p1" / "sub2" / "n.jsonl", "n\n");
    expectSameAsWalk(listing, root);
    fs::remove_all(root / "p1" / "sub2");
    expectSameAsWalk(listing, root);
  }
}

// A write through another hard link of a file is not reported to the folder the listing watches.
TEST(WatchedListing, SeesWritesThroughAnotherHardLink) {
  TempDir temp;
  makeTree(temp.path());
  fs::path root = temp.path() / "home" / "logs";
  // Both names lead to one inode. The append below takes s1.jsonl from 4 to 27 bytes through a
  // name that lies outside the root.
  fs::create_hard_link(root / "p1" / "s1.jsonl", temp.path() / "outside" / "s1-link");
  WatchedListing listing(".jsonl");
  expectSameAsWalk(listing, root);
  append(temp.path() / "outside" / "s1-link", "through the other name\n");
  expectSameAsWalk(listing, root);
}

// The collector lists several roots through one object. Roots may overlap (here through a link),
// and then share watches: one tree letting a folder go must not blind the other.
TEST(WatchedListing, SeveralRootsShareOneListing) {
  TempDir temp;
  makeTree(temp.path());
  fs::path root = temp.path() / "home" / "logs";
  fs::path alias = temp.path() / "alias";
  // Not created until later in the test, so the first two comparisons cover a root that does not
  // exist, and the third covers the same root once it has appeared.
  fs::path missing = temp.path() / "missing";
  fs::create_directory_symlink(root / "p1", alias);
  WatchedListing listing(".jsonl");
  // Lists each root in turn through the same object, so whatever one root's update does to shared
  // state shows up in the results of the others.
  auto expectAll = [&] {
    for (const fs::path& each : {root, alias, missing}) {
      SCOPED_TRACE(each.string());
      expectSameAsWalk(listing, each);
    }
  };
  expectAll();
  fs::remove(alias);
  fs::create_directory_symlink(root / "p2", alias);  // the alias tree lets p1 go
  expectAll();
  // Both files lie under p1, which the alias has left but the root still covers, one directly and
  // one in a sub-folder. The changes must still be seen through the root.
  append(root / "p1" / "sub" / "deep.jsonl", "x\n");
  append(root / "p1" / "s1.jsonl", "x\n");
  writeFile(missing / "m.jsonl", "m\n");
  expectAll();
  fs::rename(root / "p2", root / "p2-old");  // the alias now points nowhere
  // The root's tree has to follow the folder to its new name and see this write, while the alias,
  // whose target is gone, must agree with a walk of a broken link.
  append(root / "p2-old" / "x.jsonl", "x\n");
  expectAll();
}

}  // namespace
}  // namespace ravelind
