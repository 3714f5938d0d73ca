// The matching files under some folders, kept between calls and brought up to date from what the
// kernel reported changed (inotify), so that listing an unchanged tree costs a read of the event
// queue and a stat of the root instead of a system call per folder and file.
//
// Every `list` gives exactly what `walkFiles(root, extension, visit, threads)` would give at that
// moment (same entries, fields and order, false for a root that cannot be listed), for changes made
// on this computer to a local file system. Where the kernel cannot be trusted to report changes the
// listing re-reads instead: roots on network and user-space file systems are walked on every call,
// folders whose watch could not be added (the per-user watch limit) are re-listed on every call,
// and a lost event queue (overflow) drops everything for a full walk. Changes inotify never reports
// are not seen: writes through a shared memory mapping, writes through a hard link created after
// the file was listed (files that already had several links are re-stat'ed on every call), and a
// file system mounted on a folder inside the tree after it was listed.
//
// Not thread-safe: one owner calls it. Owns one inotify instance and its watches, released by the
// destructor. Several roots may be listed through one object; each keeps its own cached tree.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/directory_walk.h"

namespace ravelind {

class WatchedListing {
 public:
  explicit WatchedListing(std::string extension);  // e.g. ".jsonl"
  ~WatchedListing();
  WatchedListing(const WatchedListing&) = delete;
  WatchedListing& operator=(const WatchedListing&) = delete;
  WatchedListing(WatchedListing&&) noexcept;  // the moved-from object may only be destroyed or assigned to
  WatchedListing& operator=(WatchedListing&&) noexcept;

  // Calls `visit` for every matching file under `root`, in walk order. Returns false when the root
  // cannot be listed now; nothing is kept for it then. `threads` is used as `walkFiles` uses it,
  // for a full walk (the first call, or after the cache had to be dropped).
  bool list(const std::filesystem::path& root, const std::function<void(const WalkEntry&)>& visit,
            unsigned threads = 1);

 private:
  friend class WatchedListingTestAccess;
  class State;

  // Test seams: lose the pending events as a full queue would, and report the overflow next call;
  // refuse the watch of folders whose path the predicate accepts, as the watch limit would.
  void loseEventsAsOverflow();
  void refuseWatches(std::function<bool(const std::string&)> refuse);

  std::unique_ptr<State> state_;
};

}  // namespace ravelind
