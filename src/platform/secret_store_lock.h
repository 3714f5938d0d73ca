// The exclusive lock over one secret store folder.
//
// It serialises the changes of every process that uses the folder (file "<folder>/.lock", which no
// item's file name can equal), so a check followed by a change is one step. A second lock of the
// same folder in the same thread waits forever, so one operation takes it once. Creating the
// folder (0700) or the lock file (0600), or locking, throws `Error` on failure.
#pragma once

#include <filesystem>

#include "platform/file_lock.h"

namespace ravelind {

[[nodiscard]] FileLock lockSecretStore(const std::filesystem::path& folder);

}  // namespace ravelind
