// The file stamp of a stat result, shared by the POSIX file code (not for use outside platform/).
#pragma once

#include <sys/stat.h>

#include "platform/file_stamp.h"

namespace ravelind {

[[nodiscard]] SessionFileStamp stampOf(const struct stat& info);

}  // namespace ravelind
