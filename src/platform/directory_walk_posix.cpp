#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "platform/directory_walk.h"
#include "platform/file_descriptor.h"
#include "platform/folder_listing_posix.h"
#include "platform/folder_scan_posix.h"

namespace ravelind {
namespace {

using folder_scan::Child;
using folder_scan::ChildKind;
using folder_scan::listFolder;

void collectFolder(FileDescriptor fd, const std::string& folder, std::string_view extension,
                   std::vector<WalkEntry>& out, int depth);

// One entry of a listed folder: a matching file is added to `out`, a sub-folder walked into it.
// On a busy computer the system calls are most of a walk's time, so a child costs at most one.
void visitChild(int dirFd, const std::string& folder, const Child& child, std::string_view extension,
                std::vector<WalkEntry>& out, int depth) {
  struct stat info;
  bool statted = false;
  switch (folder_scan::classify(dirFd, child, extension, depth, info, statted)) {
    case ChildKind::skip:
      return;
    case ChildKind::folder: {
      FileDescriptor childFd(::openat(dirFd, child.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (childFd) collectFolder(std::move(childFd), folder + "/" + child.name, extension, out, depth + 1);
      return;
    }
    case ChildKind::file:
      out.push_back(folder_scan::makeEntry(folder + "/" + child.name, info));
      return;
  }
}

// The matching files under one open folder, in walk order.
void collectFolder(FileDescriptor fd, const std::string& folder, std::string_view extension,
                   std::vector<WalkEntry>& out, int depth) {
  FolderListing dir = listingOf(fd);
  if (!dir) return;
  for (const Child& child : listFolder(dir.get())) visitChild(::dirfd(dir.get()), folder, child, extension, out, depth);
}

}  // namespace

bool walkFiles(const std::filesystem::path& root, std::string_view extension,
               const std::function<void(const WalkEntry&)>& visit, unsigned threads) {
  FileDescriptor fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  std::string rootText = root.native();
  while (rootText.size() > 1 && rootText.back() == '/') rootText.pop_back();
  if (threads <= 1) {
    std::vector<WalkEntry> entries;
    collectFolder(std::move(fd), rootText, extension, entries, 0);
    for (const WalkEntry& entry : entries) visit(entry);
    return true;
  }
  // The folders right under the root are walked on several threads, each into its own list; the
  // lists are visited in name order afterwards, which is the order of a walk on one thread.
  FolderListing dir = listingOf(fd);
  if (!dir) return true;
  int rootFd = ::dirfd(dir.get());
  std::vector<Child> children = listFolder(dir.get());
  std::vector<std::vector<WalkEntry>> found(children.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < children.size(); i = next++)
      visitChild(rootFd, rootText, children[i], extension, found[i], 0);
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads && t < children.size(); ++t) helpers.emplace_back(work);
    work();
  }
  dir.reset();
  for (const auto& list : found) {
    for (const WalkEntry& entry : list) visit(entry);
  }
  return true;
}

}  // namespace ravelind
