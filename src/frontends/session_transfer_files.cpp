// Backing up and trashing session logs and DeepSeek Harness session folders.
#include <string>

#include "frontends/session_transfer.h"
#include "model/fleet_error.h"
#include "platform/archive.h"
#include "platform/error.h"
#include "platform/file_stamp.h"
#include "platform/transfer_files.h"
#include "platform/trash.h"

namespace ravelind::SessionTransfer {
namespace {

// The path with "." and ".." resolved by name, as a URL's standard form has it: no trailing "/".
std::filesystem::path standardPath(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  return normal;
}

// The path with every symbolic link resolved; the part that does not exist is kept by name.
std::optional<std::filesystem::path> resolvedPath(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  if (error) return std::nullopt;
  return standardPath(resolved);
}

// Whether `path` lies below `root` (resolved); the root itself is not below itself.
bool isBelow(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto resolvedRoot = resolvedPath(standardPath(root));
  if (!resolvedRoot) return false;
  std::string prefix = resolvedRoot->string() + "/";
  return path.string().starts_with(prefix);
}

}  // namespace

std::filesystem::path resolveSessionPath(const std::filesystem::path& session, const Homes& homes) {
  std::filesystem::path standard = standardPath(session);
  auto resolved = resolvedPath(standard);
  bool accepted = false;
  if (resolved && *resolved == standard) {
    bool log = resolved->extension() == ".jsonl" &&
               (isBelow(*resolved, homes.codexHome / "sessions") ||
                isBelow(*resolved, homes.codexHome / "archived_sessions") ||
                isBelow(*resolved, homes.claudeHome / "projects")) &&
               fileStamp(*resolved).has_value();
    bool folder = isBelow(*resolved, homes.home / ".dsh" / "sessions") &&
                  fileStamp(*resolved / "session.jsonl.zstd").has_value();
    accepted = log || folder;
  }
  if (!accepted) {
    throw FleetError::configuration("Choose a Codex or Claude Code JSONL file, or a DeepSeek Harness session folder.");
  }
  return *resolved;
}

std::filesystem::path backupSession(const std::filesystem::path& session, const std::filesystem::path& backupFolder,
                                    const Homes& homes) {
  std::filesystem::path source = resolveSessionPath(session, homes);
  if (!isDirectory(backupFolder)) throw FleetError::configuration("Choose an existing backup folder.");
  bool sourceIsFolder = isDirectory(source);
  std::filesystem::path destination = backupFolder / (source.filename().string() + (sourceIsFolder ? ".zip" : ""));
  if (entryExists(destination)) throw FleetError::configuration("A backup with this name already exists.");

  // The backup is made under a hidden temporary name and moved into place with a move that never
  // replaces: a backup appearing meanwhile is kept, and no half-written backup ever carries the name.
  std::filesystem::path temporary = backupFolder / (".ravelind-" + upperCase(randomID()) + (sourceIsFolder ? ".zip" : ".tmp"));
  try {
    if (sourceIsFolder) {
      try {
        writeFolderZip(source, temporary);
      } catch (const Error&) {
        throw FleetError::invalidData("Could not create the session archive.");
      }
    } else {
      copyToNewFile(source, temporary);  // 0600
    }
    moveWithoutReplacing(temporary, destination);
  } catch (...) {
    removeFileQuietly(temporary);
    throw;
  }
  return destination;
}

void trashSession(const std::filesystem::path& session, const Homes& homes) {
  moveToTrash(resolveSessionPath(session, homes));
}

}  // namespace ravelind::SessionTransfer
