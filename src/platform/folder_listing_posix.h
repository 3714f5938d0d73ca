// An open folder listing (a DIR*) that closes itself, and with it the descriptor it was made
// from, when it goes: one owner, however the code that reads it leaves. Internal to src/platform.
#pragma once

#include <dirent.h>

#include <memory>

#include "platform/file_descriptor.h"

namespace ravelind {

struct CloseFolderListing {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using FolderListing = std::unique_ptr<DIR, CloseFolderListing>;

// A listing of the open folder `fd`, which it then owns. When it cannot be made the result is
// empty, errno says why, and `fd` stays with the caller.
inline FolderListing listingOf(FileDescriptor& fd) {
  FolderListing listing(::fdopendir(fd.get()));
  if (listing) (void)fd.release();
  return listing;
}

}  // namespace ravelind
