// Backing up and trashing session logs and DeepSeek Harness session folders.
#include <string>

#include "frontends/session_transfer.h"
#include "model/fleet_error.h"
#include "platform/archive.h"
#include "platform/error.h"
#include "platform/transfer_files.h"
#include "platform/trash.h"
#include "platform/verified_path.h"

namespace ravelind::SessionTransfer {
namespace {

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

const char* const kNotASession = "Choose a Codex or Claude Code JSONL file, or a DeepSeek Harness session folder.";

// The accepted session, held open. The roots are compared by name with their links resolved;
// the session itself is then opened from "/" one component at a time refusing every link, so
// the path has no link anywhere and what the caller does next acts on the item checked here,
// even if another process swaps a folder on the way for a link meanwhile.
VerifiedItem openSession(const std::filesystem::path& session, const Homes& homes) {
  std::filesystem::path standard = standardPath(session);
  bool logPlace = standard.extension() == ".jsonl" && (isBelow(standard, homes.codexHome / "sessions") ||
                                                       isBelow(standard, homes.codexHome / "archived_sessions") ||
                                                       isBelow(standard, homes.claudeHome / "projects"));
  if (logPlace) {
    if (auto log = openWithoutLinks(standard, ItemKind::file)) return std::move(*log);
  }
  if (isBelow(standard, homes.home / ".dsh" / "sessions")) {
    auto folder = openWithoutLinks(standard, ItemKind::folder);
    if (folder && holdsRegularFile(folder->item, "session.jsonl.zstd")) return std::move(*folder);
  }
  throw FleetError::configuration(kNotASession);
}

}  // namespace

std::filesystem::path resolveSessionPath(const std::filesystem::path& session, const Homes& homes) {
  return openSession(session, homes).path;
}

std::filesystem::path backupSession(const std::filesystem::path& session, const std::filesystem::path& backupFolder,
                                    const Homes& homes) {
  VerifiedItem source = openSession(session, homes);
  if (!isDirectory(backupFolder)) throw FleetError::configuration("Choose an existing backup folder.");
  bool sourceIsFolder = source.kind == ItemKind::folder;
  std::filesystem::path destination = backupFolder / (source.name + (sourceIsFolder ? ".zip" : ""));
  if (entryExists(destination)) throw FleetError::configuration("A backup with this name already exists.");
  std::optional<FileDescriptor> input;
  if (!sourceIsFolder) {
    input = openForReading(source);
    if (!input) throw FleetError::configuration(kNotASession);  // no longer the file checked
  }

  // The backup is made under a hidden temporary name and moved into place with a move that never
  // replaces: a backup appearing meanwhile is kept, and no half-written backup ever carries the name.
  std::filesystem::path temporary =
      backupFolder / (".ravelind-" + upperCase(randomUUID()) + (sourceIsFolder ? ".zip" : ".tmp"));
  try {
    if (sourceIsFolder) {
      try {
        writeFolderZip(source.item, source.name, temporary);
      } catch (const Error&) {
        throw FleetError::invalidData("Could not create the session archive.");
      }
    } else {
      copyToNewFile(*input, source.path, temporary);  // 0600
    }
    moveWithoutReplacing(temporary, destination);
  } catch (...) {
    removeFileQuietly(temporary);
    throw;
  }
  return destination;
}

void trashSession(const std::filesystem::path& session, const Homes& homes) {
  VerifiedItem item = openSession(session, homes);
  moveToTrash(item.parent, item.name, item.path);
}

}  // namespace ravelind::SessionTransfer
