/*
 * Each folder comes from an environment variable when it holds a usable value and otherwise from a
 * fallback. The home folder falls back to the password database, the temporary folder to a fixed
 * path, and the rest to a folder below the home. dataDirectory looks the home up itself, while
 * claudeHome and codexHome take it from their caller.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace ravelind::paths {
namespace {

// An empty variable counts as unset: an empty path would otherwise name the current folder.
std::optional<std::filesystem::path> environmentPath(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path homeDirectory() {
  if (auto home = environmentPath("HOME")) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, so a fixed size takes over.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked;
  // ENOENT below covers that case.
  if (error == 0 && found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    // pw_dir points into the local buffer, so it is copied into a path before returning.
    return std::filesystem::path(found->pw_dir);
  }
  throw systemError(error != 0 ? error : ENOENT, "find the home folder");
}

std::filesystem::path dataDirectory() {
  // Relative values are invalid by the XDG base-directory rules and are ignored.
  if (auto data = environmentPath("XDG_DATA_HOME"); data && data->is_absolute()) return *data / "Ravelind";
  return homeDirectory() / ".local" / "share" / "Ravelind";
}

std::filesystem::path temporaryFolder() {
  if (auto folder = environmentPath("TMPDIR"); folder && folder->is_absolute()) return *folder;
  return "/tmp";
}

std::filesystem::path claudeHome(const std::filesystem::path& home) {
  if (auto configured = environmentPath("CLAUDE_CONFIG_DIR")) return *configured;
  return home / ".claude";
}

std::filesystem::path codexHome(const std::filesystem::path& home) {
  if (auto configured = environmentPath("CODEX_HOME")) return *configured;
  return home / ".codex";
}

}  // namespace ravelind::paths
