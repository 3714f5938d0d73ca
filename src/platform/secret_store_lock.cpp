/*
 * Creates the folder first, because the lock file has to live inside it.
 */
#include "platform/secret_store_lock.h"

#include "platform/atomic_file.h"

namespace ravelind {

FileLock lockSecretStore(const std::filesystem::path& folder) {
  createDirectories(folder);
  return FileLock(folder / ".lock");
}

}  // namespace ravelind
