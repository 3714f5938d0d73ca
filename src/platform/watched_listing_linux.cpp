#include "platform/watched_listing.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/folder_listing_posix.h"
#include "platform/folder_scan_posix.h"

namespace ravelind {
namespace {

using folder_scan::Child;
using folder_scan::ChildKind;

// Every change that can alter a listing: a file's contents, size, times or permissions, names
// appearing and disappearing, and the folder itself going away. Unlinked files that stay open
// cannot change the listing, so their events are not wanted.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// File systems whose changes can come from other machines (or from a user-space server), which
// inotify does not see.
bool remoteFileSystem(int fd) {
  struct statfs info;
  if (::fstatfs(fd, &info) != 0) return true;  // cannot tell: do not trust events
  switch (static_cast<std::uint64_t>(static_cast<std::uint32_t>(info.f_type))) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE (sshfs, virtiofs, ...)
    case 0x01021997:  // 9p
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x73757245:  // Coda
    case 0x01161970:  // GFS2
    case 0x7461636F:  // OCFS2
    case 0x0BD00BD0:  // Lustre
    case 0x564C:      // NCP
    case 0x786F4256:  // VirtualBox shared folders
    case 0x13661366:  // BeeGFS
      return true;
    default:
      return false;
  }
}

// A path the kernel takes in one piece (a walk goes deeper through descriptors).
bool pathFits(const std::string& path) { return path.size() < PATH_MAX; }

bool sameIdentity(const struct stat& info, dev_t device, ino_t inode) {
  return info.st_dev == device && info.st_ino == inode;
}

}  // namespace

class WatchedListing::State {
 public:
  explicit State(std::string extension) : extension_(std::move(extension)) { openQueue(); }

  bool list(const std::filesystem::path& root, const std::function<void(const WalkEntry&)>& visit, unsigned threads);

  bool listOrThrow(const std::filesystem::path& root, const std::function<void(const WalkEntry&)>& visit,
                   unsigned threads);

  void loseEventsAsOverflow() {
    std::vector<Event> ignored;
    drainInto(ignored);
    overflowPending_ = true;
  }

  std::function<bool(const std::string&)> refuseWatch;

 private:
  struct Folder;

  // One visible entry of a folder that matters to the listing: a matching file or a sub-folder.
  struct Slot {
    std::string name;
    std::unique_ptr<Folder> folder;  // null for a file
    WalkEntry file;
    bool linked = false;  // the file has other hard links, whose writes its folder's watch does not see
  };

  // A listed folder: its entries in name order and what the events since the last call marked.
  struct Folder {
    std::string path;
    Folder* parent = nullptr;  // null for the root
    int depth = 0;
    dev_t device = 0;
    ino_t inode = 0;
    bool remote = false;
    int watch = -1;  // -1: unwatched, re-listed on every call
    bool relist = false;
    bool gone = false;                // deleted, moved or unmounted: its parent re-lists and walks what is there now
    std::uint64_t listedIn = 0;       // the call that last listed it
    std::vector<std::string> restat;  // names of files reported changed
    std::vector<Slot> slots;
  };

  struct Tree {
    std::unique_ptr<Folder> top;  // null for a root walked afresh every call
    dev_t device = 0;
    ino_t inode = 0;
  };

  struct Event {
    int watch;
    std::uint32_t mask;
    std::string name;
  };

  void openQueue() { queue_ = FileDescriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)); }
  void drainInto(std::vector<Event>& events);
  void drain();
  bool apply(const Event& event);
  void applyTo(Folder& folder, const Event& event);
  void markGone(Folder& folder);
  void reset();

  void fill(Folder& folder, FileDescriptor fd, unsigned threads);
  std::optional<Slot> newChild(Folder& parent, int dirFd, const Child& child);
  void addWatch(Folder& folder, int fd);
  void registerWatches(Folder& folder);
  void dropWatches(Folder& folder);
  void dropTree(const std::string& key);

  FileDescriptor openFolder(const Folder& folder);
  bool statChild(const Folder& folder, const std::string& name, const std::string& path, struct stat& info);

  bool update(Folder& folder, const std::function<void(const WalkEntry&)>& visit);
  bool relist(Folder& folder);
  bool restat(Folder& folder);

  std::string extension_;
  FileDescriptor queue_;  // closing it removes every watch and pending event at once
  std::map<std::string, Tree> trees_;
  // A watch may serve several folders: the same folder under two roots, or a folder moved within
  // a tree and walked at its new place before its old node is dropped.
  std::unordered_map<int, std::vector<Folder*>> watched_;
  // Watches removed by us whose IN_IGNORED (and any older event) is still to come.
  std::unordered_set<int> retired_;
  bool overflowPending_ = false;
  std::uint64_t call_ = 0;
};

void WatchedListing::State::drainInto(std::vector<Event>& events) {
  if (!queue_) return;
  alignas(struct inotify_event) char buffer[65536];
  for (;;) {
    ssize_t got = ::read(queue_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0 && errno != EAGAIN) events.push_back({-1, IN_Q_OVERFLOW, {}});  // cannot trust the queue
      return;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      events.push_back({event->wd, event->mask, event->len > 0 ? std::string(event->name) : std::string()});
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
}

void WatchedListing::State::drain() {
  std::vector<Event> events;
  drainInto(events);
  if (overflowPending_) {
    overflowPending_ = false;
    reset();
    return;
  }
  for (const Event& event : events) {
    if (!apply(event)) {
      reset();
      return;
    }
  }
}

// Marks what one event changed; false when the cache can no longer be trusted.
bool WatchedListing::State::apply(const Event& event) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) return false;
  auto found = watched_.find(event.watch);
  if (found == watched_.end()) {
    if (retired_.contains(event.watch)) {
      if ((event.mask & IN_IGNORED) != 0) retired_.erase(event.watch);
      return true;
    }
    return false;
  }
  if ((event.mask & IN_IGNORED) != 0) {
    // The kernel removed the watch (folder deleted, file system unmounted).
    std::vector<Folder*> folders = std::move(found->second);
    watched_.erase(found);
    for (Folder* folder : folders) {
      folder->watch = -1;
      markGone(*folder);
    }
    return true;
  }
  for (Folder* folder : found->second) applyTo(*folder, event);
  return true;
}

void WatchedListing::State::applyTo(Folder& folder, const Event& event) {
  if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
    markGone(folder);
    return;
  }
  if (event.name.empty()) {
    folder.relist = true;  // the folder's own permissions or times
    return;
  }
  if (event.name[0] == '.') return;  // hidden names are never listed
  if ((event.mask & IN_ISDIR) != 0) {
    if ((event.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) != 0) {
      auto slot = std::lower_bound(folder.slots.begin(), folder.slots.end(), event.name,
                                   [](const Slot& s, const std::string& name) { return s.name < name; });
      if (slot != folder.slots.end() && slot->name == event.name && slot->folder) {
        slot->folder->relist = true;
        return;
      }
    }
    folder.relist = true;
    return;
  }
  // A file (or link) appearing, going or changing: only a matching name can alter the listing, and
  // a stat of that name tells how.
  if (folder_scan::matchesExtension(event.name, extension_)) folder.restat.push_back(event.name);
}

void WatchedListing::State::markGone(Folder& folder) {
  folder.gone = true;
  if (folder.parent != nullptr) folder.parent->relist = true;
}

void WatchedListing::State::reset() {
  trees_.clear();
  watched_.clear();
  retired_.clear();
  (void)queue_.close();
  openQueue();
}

void WatchedListing::State::addWatch(Folder& folder, int fd) {
  folder.watch = -1;
  if (!queue_ || folder.remote) return;
  if (refuseWatch && refuseWatch(folder.path)) return;
  // Through the open descriptor, so the watch is on the very folder being read even if its name is
  // being reused meanwhile; added before the read, so a change during the read is reported.
  char link[48];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  folder.watch = ::inotify_add_watch(queue_.get(), link, kWatchMask);
}

void WatchedListing::State::registerWatches(Folder& folder) {
  if (folder.watch >= 0) {
    watched_[folder.watch].push_back(&folder);
    retired_.erase(folder.watch);
  }
  for (Slot& slot : folder.slots) {
    if (slot.folder) registerWatches(*slot.folder);
  }
}

void WatchedListing::State::dropWatches(Folder& folder) {
  for (Slot& slot : folder.slots) {
    if (slot.folder) dropWatches(*slot.folder);
  }
  if (folder.watch < 0) return;
  auto found = watched_.find(folder.watch);
  if (found != watched_.end()) {
    std::erase(found->second, &folder);
    if (found->second.empty()) {
      watched_.erase(found);
      ::inotify_rm_watch(queue_.get(), folder.watch);
      retired_.insert(folder.watch);
    }
  }
  folder.watch = -1;
}

void WatchedListing::State::dropTree(const std::string& key) {
  auto found = trees_.find(key);
  if (found == trees_.end()) return;
  if (found->second.top) dropWatches(*found->second.top);
  trees_.erase(found);
}

// Lists a new folder from its open descriptor (owned) and everything below it. Touches nothing
// shared but the inotify descriptor, so sub-trees can be filled on several threads; the watches
// are registered by the caller afterwards.
void WatchedListing::State::fill(Folder& folder, FileDescriptor fd, unsigned threads) {
  folder.listedIn = call_;
  struct stat self;
  if (::fstat(fd.get(), &self) != 0) return;
  folder.device = self.st_dev;
  folder.inode = self.st_ino;
  if (folder.parent != nullptr) {
    folder.remote = folder.parent->remote || (self.st_dev != folder.parent->device && remoteFileSystem(fd.get()));
  }
  addWatch(folder, fd.get());
  FolderListing dir = listingOf(fd);
  if (!dir) return;
  std::vector<Child> children = folder_scan::listFolder(dir.get());
  std::vector<std::optional<Slot>> found(children.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < children.size(); i = next++)
      found[i] = newChild(folder, ::dirfd(dir.get()), children[i]);
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads && t < children.size(); ++t) helpers.emplace_back(work);
    work();
  }
  dir.reset();
  for (auto& slot : found) {
    if (slot) folder.slots.push_back(std::move(*slot));
  }
}

std::optional<WatchedListing::State::Slot> WatchedListing::State::newChild(Folder& parent, int dirFd,
                                                                           const Child& child) {
  struct stat info;
  bool statted = false;
  switch (folder_scan::classify(dirFd, child, extension_, parent.depth, info, statted)) {
    case ChildKind::skip:
      return std::nullopt;
    case ChildKind::file: {
      Slot slot;
      slot.name = child.name;
      slot.file = folder_scan::makeEntry(parent.path + "/" + child.name, info);
      slot.linked = !S_ISDIR(info.st_mode) && info.st_nlink > 1;
      return slot;
    }
    case ChildKind::folder: {
      FileDescriptor fd(::openat(dirFd, child.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return std::nullopt;
      Slot slot;
      slot.name = child.name;
      slot.folder = std::make_unique<Folder>();
      slot.folder->path = parent.path + "/" + child.name;
      slot.folder->parent = &parent;
      slot.folder->depth = parent.depth + 1;
      fill(*slot.folder, std::move(fd), 1);
      return slot;
    }
  }
  return std::nullopt;
}

// Opens a listed folder by its path, or for a path too long for one system call, from its
// parent's descriptor as the walk did. Holds nothing, with errno set, when it cannot be opened.
FileDescriptor WatchedListing::State::openFolder(const Folder& folder) {
  if (folder.parent == nullptr) return FileDescriptor(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (pathFits(folder.path)) return FileDescriptor(::open(folder.path.c_str(), kFlags));
  FileDescriptor parentFd = openFolder(*folder.parent);
  if (!parentFd) return {};
  FileDescriptor fd(::openat(parentFd.get(), folder.path.c_str() + folder.parent->path.size() + 1, kFlags));
  int saved = errno;
  (void)parentFd.close();
  errno = saved;
  return fd;
}

// The lstat of a name in a listed folder; false with errno when it cannot be had.
bool WatchedListing::State::statChild(const Folder& folder, const std::string& name, const std::string& path,
                                      struct stat& info) {
  if (pathFits(path)) return ::fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  FileDescriptor fd = openFolder(folder);
  if (!fd) return false;
  bool ok = ::fstatat(fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  int saved = errno;
  (void)fd.close();
  errno = saved;
  return ok;
}

// Reads a known folder again: files are stat'ed afresh, sub-folders still there with the same
// identity keep their nodes (their own watches keep them current), others are walked anew. False
// when the folder cannot be listed any more.
bool WatchedListing::State::relist(Folder& folder) {
  FileDescriptor fd = openFolder(folder);
  if (!fd) return false;
  struct stat self;
  if (::fstat(fd.get(), &self) != 0) return false;
  if (!sameIdentity(self, folder.device, folder.inode)) {
    // Replaced under the same name after the events were read: list what is there now.
    dropWatches(folder);
    folder.slots.clear();
    folder.device = self.st_dev;
    folder.inode = self.st_ino;
    if (folder.parent != nullptr) {
      folder.remote = folder.parent->remote || (self.st_dev != folder.parent->device && remoteFileSystem(fd.get()));
    }
  }
  if (folder.watch < 0) {
    addWatch(folder, fd.get());
    if (folder.watch >= 0) {
      watched_[folder.watch].push_back(&folder);
      retired_.erase(folder.watch);
    }
  }
  FolderListing dir = listingOf(fd);
  if (!dir) return false;
  int dirFd = ::dirfd(dir.get());
  std::vector<Slot> old = std::move(folder.slots);
  std::vector<Slot> fresh;
  std::vector<std::size_t> toWalk;  // indexes in `fresh` of folders to walk anew
  std::size_t oldAt = 0;
  for (const Child& child : folder_scan::listFolder(dir.get())) {
    struct stat info;
    bool statted = false;
    ChildKind kind = folder_scan::classify(dirFd, child, extension_, folder.depth, info, statted);
    if (kind == ChildKind::skip) continue;
    if (kind == ChildKind::file) {
      Slot& slot = fresh.emplace_back();
      slot.name = child.name;
      slot.file = folder_scan::makeEntry(folder.path + "/" + child.name, info);
      slot.linked = info.st_nlink > 1;
      continue;
    }
    while (oldAt < old.size() && old[oldAt].name < child.name) ++oldAt;
    if (oldAt < old.size() && old[oldAt].name == child.name && old[oldAt].folder && !old[oldAt].folder->gone &&
        (statted || ::fstatat(dirFd, child.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) &&
        sameIdentity(info, old[oldAt].folder->device, old[oldAt].folder->inode)) {
      fresh.push_back(std::move(old[oldAt]));
      continue;
    }
    toWalk.push_back(fresh.size());
    fresh.emplace_back().name = child.name;
  }
  // Old nodes go (and their watches with them) before new folders are watched: a folder moved
  // within the tree gets a new watch instead of sharing the one about to be removed.
  for (Slot& slot : old) {
    if (slot.folder) dropWatches(*slot.folder);
  }
  old.clear();
  std::vector<bool> failed(fresh.size(), false);
  for (std::size_t index : toWalk) {
    Child child{fresh[index].name, DT_DIR};
    std::optional<Slot> walked = newChild(folder, dirFd, child);
    if (walked && walked->folder) {
      registerWatches(*walked->folder);
      fresh[index] = std::move(*walked);
    } else {
      failed[index] = true;
    }
  }
  dir.reset();
  folder.slots.clear();
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (!failed[i]) folder.slots.push_back(std::move(fresh[i]));
  }
  folder.listedIn = call_;
  folder.relist = false;
  folder.restat.clear();
  return true;
}

// Stats the files named by events (and those with other hard links) again. A name that turned
// out to be a folder, or anything unexpected, re-lists the whole folder instead.
bool WatchedListing::State::restat(Folder& folder) {
  for (const Slot& slot : folder.slots) {
    if (slot.linked) folder.restat.push_back(slot.name);
  }
  std::sort(folder.restat.begin(), folder.restat.end());
  folder.restat.erase(std::unique(folder.restat.begin(), folder.restat.end()), folder.restat.end());
  for (const std::string& name : folder.restat) {
    auto slot = std::lower_bound(folder.slots.begin(), folder.slots.end(), name,
                                 [](const Slot& s, const std::string& n) { return s.name < n; });
    bool known = slot != folder.slots.end() && slot->name == name;
    if (known && slot->folder) return relist(folder);
    std::string path = folder.path + "/" + name;
    struct stat info;
    if (!statChild(folder, name, path, info)) {
      if (errno != ENOENT && errno != ENOTDIR) return relist(folder);
      if (known) folder.slots.erase(slot);
      continue;
    }
    if (S_ISDIR(info.st_mode)) return relist(folder);
    if (!known) {
      slot = folder.slots.insert(slot, Slot{});
      slot->name = name;
    }
    slot->file = folder_scan::makeEntry(std::move(path), info);
    slot->linked = info.st_nlink > 1;
  }
  folder.restat.clear();
  return true;
}

// Brings one folder and everything below it up to date, visiting its files in walk order. False
// when the folder cannot be listed any more (the caller drops it).
bool WatchedListing::State::update(Folder& folder, const std::function<void(const WalkEntry&)>& visit) {
  if (folder.listedIn != call_) {
    if (folder.relist || folder.watch < 0) {
      if (!relist(folder)) return false;
    } else if (!restat(folder)) {
      return false;
    }
  }
  for (std::size_t i = 0; i < folder.slots.size();) {
    Slot& slot = folder.slots[i];
    if (!slot.folder) {
      visit(slot.file);
    } else if (!update(*slot.folder, visit)) {
      dropWatches(*slot.folder);
      folder.slots.erase(folder.slots.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  return true;
}

bool WatchedListing::State::list(const std::filesystem::path& root, const std::function<void(const WalkEntry&)>& visit,
                                 unsigned threads) {
  try {
    return listOrThrow(root, visit, threads);
  } catch (...) {
    // Running out of memory half-way, or `visit` throwing, may leave a folder half brought up to
    // date; start afresh rather than trust it.
    reset();
    throw;
  }
}

bool WatchedListing::State::listOrThrow(const std::filesystem::path& root,
                                        const std::function<void(const WalkEntry&)>& visit, unsigned threads) {
  ++call_;
  drain();
  std::string rootText = root.native();
  while (rootText.size() > 1 && rootText.back() == '/') rootText.pop_back();
  const std::string& key = root.native();
  struct stat info;
  if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    dropTree(key);
    return false;
  }
  auto found = trees_.find(key);
  if (found != trees_.end() && (!sameIdentity(info, found->second.device, found->second.inode) ||
                                (found->second.top && found->second.top->gone))) {
    // Replaced, for instance by renaming a folder above it and creating a new one in its place,
    // which no watch in the tree reports.
    dropTree(key);
    found = trees_.end();
  }
  if (found != trees_.end()) {
    Tree& tree = found->second;
    if (!tree.top) {
      if (walkFiles(root, extension_, visit, threads)) return true;
    } else if (update(*tree.top, visit)) {
      return true;
    }
    dropTree(key);
    return false;
  }

  FileDescriptor fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  if (::fstat(fd.get(), &info) != 0) return false;
  Tree tree;
  tree.device = info.st_dev;
  tree.inode = info.st_ino;
  if (remoteFileSystem(fd.get())) {
    (void)fd.close();
    if (!walkFiles(root, extension_, visit, threads)) return false;
    trees_.emplace(key, std::move(tree));
    return true;
  }
  tree.top = std::make_unique<Folder>();
  tree.top->path = rootText;
  fill(*tree.top, std::move(fd), std::max(threads, 1U));
  registerWatches(*tree.top);
  Folder& top = *tree.top;
  trees_.emplace(key, std::move(tree));
  update(top, visit);
  return true;
}

WatchedListing::WatchedListing(std::string extension) : state_(std::make_unique<State>(std::move(extension))) {}

WatchedListing::~WatchedListing() = default;
WatchedListing::WatchedListing(WatchedListing&&) noexcept = default;
WatchedListing& WatchedListing::operator=(WatchedListing&&) noexcept = default;

bool WatchedListing::list(const std::filesystem::path& root, const std::function<void(const WalkEntry&)>& visit,
                          unsigned threads) {
  return state_->list(root, visit, threads);
}

void WatchedListing::loseEventsAsOverflow() { state_->loseEventsAsOverflow(); }

void WatchedListing::refuseWatches(std::function<bool(const std::string&)> refuse) {
  state_->refuseWatch = std::move(refuse);
}

}  // namespace ravelind
