// Session transfer: turning a conversation into a new Codex, Claude Code or OpenCode session, and
// backing up or trashing one session log or DeepSeek Harness session folder.
//
// Everything here works on files only and blocks until done; nothing is kept between calls. The
// operations never replace an existing file: an import writes a temporary file beside its target
// and moves it into place with a move that fails when the name is taken; a backup does the same
// in the backup folder. No temporary file outlives a failed call. What can fail is said per
// operation; file-system errors are passed on unchanged as system Errors.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/crypto_random.h"
#include "frontends/session_transfer_text.h"
#include "json/codec.h"

namespace ravelind {

// One message of a conversation file; the file holds one JSON object per line.
struct TransferMessage {
  std::string role;
  std::string text;
  Date timestamp;
  bool operator==(const TransferMessage&) const = default;
};

template <>
struct JsonCodec<TransferMessage> {
  static void encode(JsonWriter& w, const TransferMessage& v);
  // All three keys are required; the date must be in the record form (whole seconds, UTC).
  static TransferMessage decode(JsonElement e);
};

namespace SessionTransfer {

// The target format word of import-session.
enum class Format { markdown, jsonl, codex, claude, openCode };

// What an export produces. `resumeID` is what the target harness resumes the session by; present
// for codex, claude and openCode. markdown and jsonl make no session: their export carries no
// file name, no data and no resume id.
struct Export {
  std::string fileName;
  std::string data;
  std::optional<std::string> resumeID;
};

// Where the harnesses and this program keep their files. Tests point these at temporary folders.
struct Homes {
  std::filesystem::path home;
  std::filesystem::path codexHome;
  std::filesystem::path claudeHome;
  std::filesystem::path dataFolder;  // this program's data folder; OpenCode imports go to its "Exports"

  // The user's locations as the collector sees them (CODEX_HOME, CLAUDE_CONFIG_DIR, XDG_DATA_HOME).
  [[nodiscard]] static Homes forHome(const std::filesystem::path& home);
};

inline constexpr std::int64_t kLargestConversationBytes = 30'000'000;
inline constexpr std::string_view kFallbackTitle = "Imported conversation";

struct ImportResult {
  std::filesystem::path file;  // the session file written
  std::string resumeCommand;   // "cd '<project>' && <harness resume command>"
};

// Builds the bytes of a new session from the user and assistant messages with text (others are
// left out). Throws FleetError invalidData when no such message is left.
[[nodiscard]] Export exportConversation(Format format, std::string_view title, std::string_view projectPath,
                                        const std::vector<TransferMessage>& messages, Date now,
                                        const NewID& newID = randomUUID);

// Reads the conversation file (a regular file, not a symbolic link, at most 30,000,000 bytes;
// every non-empty line a TransferMessage) and writes it as a new session where the target
// harness looks for it. `conversation` and `projectFolder` are absolute paths. The folders
// below the harness home (or the data folder) that the session goes into are created (0700) when
// missing and must not be symbolic links. Throws: FleetError invalidData when the project is not
// a folder, the conversation file is unfit or has no messages to export; the decoding Error of
// the first bad line; FleetError configuration for markdown and jsonl, and when a target folder
// is a symbolic link; system Errors of the file system. Nothing is written unless it succeeds.
[[nodiscard]] ImportResult importSession(Format format, const std::filesystem::path& conversation,
                                         const std::filesystem::path& projectFolder, const Homes& homes, Date now,
                                         const NewID& newID = randomUUID);

// The session a backup or trash may touch: a ".jsonl" log below Codex home "sessions" or
// "archived_sessions" or Claude home "projects", or a folder below home ".dsh/sessions" holding a
// "session.jsonl.zstd" file. "." and ".." are resolved by name first, so they cannot leave a
// root; a path that goes through a symbolic link anywhere is refused. Returns the resolved path;
// throws FleetError configuration for anything else. Backup and trash act on the item as it was
// checked (held open), never on its path again, so a folder on the path swapped for a link after
// the check cannot redirect them outside the roots.
[[nodiscard]] std::filesystem::path resolveSessionPath(const std::filesystem::path& session, const Homes& homes);

// Copies a session log, or zips a DeepSeek Harness session folder (as "<folder>.zip", the folder
// itself its top entry), into the existing folder `backupFolder`, permissions 0600. Never
// replaces anything: FleetError configuration when the backup name is taken. Returns the backup.
[[nodiscard]] std::filesystem::path backupSession(const std::filesystem::path& session,
                                                  const std::filesystem::path& backupFolder, const Homes& homes);

// Moves an accepted session (see resolveSessionPath) to the user's Trash.
void trashSession(const std::filesystem::path& session, const Homes& homes);

}  // namespace SessionTransfer

template <>
struct EnumNames<SessionTransfer::Format> {
  static constexpr std::array<std::string_view, 5> names{"markdown", "jsonl", "codex", "claude", "openCode"};
};

}  // namespace ravelind
