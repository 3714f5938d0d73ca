// Importing a conversation file as a new harness session.
#include "frontends/session_transfer.h"

#include <cerrno>

#include <simdjson.h>

#include "ingest/text_rules.h"
#include "model/fleet_error.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/file_descriptor.h"
#include "platform/file_stamp.h"
#include "platform/paths.h"
#include "platform/read_only_file.h"
#include "platform/transfer_files.h"

namespace ravelind {

void JsonCodec<TransferMessage>::encode(JsonWriter& w, const TransferMessage& v) {
  w.beginObject();
  w.field("role", v.role);
  w.field("text", v.text);
  w.field("timestamp", v.timestamp);
  w.endObject();
}

TransferMessage JsonCodec<TransferMessage>::decode(JsonElement e) {
  ObjectReader object(e);
  return TransferMessage{object.required<std::string>("role"), object.required<std::string>("text"),
                         object.required<Date>("timestamp")};
}

namespace SessionTransfer {
namespace {

const char* const kUnfitInput = "Choose a conversation JSONL file and an existing project directory.";

// Reads the whole conversation file, refusing one that grew past the limit after it was measured.
std::string readConversation(const std::filesystem::path& file) {
  try {
    if (auto bytes =
            readSideFile(file, static_cast<std::size_t>(kLargestConversationBytes), ReadOnlyFile::Links::follow)) {
      return std::move(*bytes);
    }
  } catch (const Error& failure) {
    if (failure.domain() == "system" && failure.code() == EFBIG) throw FleetError::invalidData(kUnfitInput);
    throw;
  }
  throw systemError(ENOENT, "Opening " + file.string());  // gone since it was measured
}

// One message per non-empty line; the first line that is not a message fails the whole read.
std::vector<TransferMessage> decodeConversation(std::string_view bytes) {
  std::vector<TransferMessage> messages;
  simdjson::dom::parser parser;  // one parser for all lines: it keeps its buffers
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (line.empty()) continue;
    try {
      messages.push_back(JsonCodec<TransferMessage>::decode(parseDocument(parser, line)));
    } catch (const DecodeFailure& failure) {
      throwDecodingError(failure);
    }
  }
  return messages;
}

std::string importTitle(const std::vector<TransferMessage>& messages) {
  for (const TransferMessage& message : messages) {
    if (message.role == "user") return std::string(prefixCharacters(message.text, kMaxTitleCharacters));
  }
  return std::string(kFallbackTitle);
}

// Where a new session goes: `folders` below `base`. The base is the harness's root for sessions
// (Claude's projects, Codex's sessions, this program's exports), which a user may keep elsewhere
// behind a link, as backup and trash accept; the folders below it are created when missing and
// must never be links, so that another process cannot send the new session somewhere else by
// putting a link in their place.
struct Target {
  std::filesystem::path base;
  std::vector<std::string> folders;
  std::string command;

  std::filesystem::path folder() const {
    std::filesystem::path path = base;
    for (const std::string& name : folders) path /= name;
    return path;
  }
};

Target targetFor(Format format, const Export& exported, const std::string& projectPath, const Homes& homes, Date now) {
  const std::string& resumeID = *exported.resumeID;
  if (format == Format::codex) {
    // Codex files sessions by their UTC day, whatever the local zone: "2025-03-01" -> 2025/03/01.
    std::string day = formatRecordDate(now).substr(0, 10);
    return {homes.codexHome / "sessions",
            {day.substr(0, 4), day.substr(5, 2), day.substr(8, 2)},
            "codex resume " + resumeID};
  }
  if (format == Format::claude) {
    return {homes.claudeHome / "projects", {encodedProjectPath(projectPath)}, "claude --resume " + resumeID};
  }
  Target target{homes.dataFolder / "Exports", {}, {}};
  target.command = "opencode import " + shellQuote((target.folder() / exported.fileName).string());
  return target;
}

// Writes the session beside its final name and moves it there; the move fails rather than
// replace a file of that name. Every step after the base acts on the folders' descriptors, never
// on their names again. Whatever fails, no temporary file stays behind.
std::filesystem::path writeNewSession(const Target& target, const Export& exported, const NewID& newID) {
  createDirectories(target.base, std::filesystem::perms::owner_all);
  FileDescriptor folder = openFolder(target.base);
  std::filesystem::path shown = target.base;
  for (const std::string& name : target.folders) {
    std::optional<FileDescriptor> next = openSubfolder(folder, shown, name);
    shown /= name;
    if (!next) {
      throw FleetError::configuration("The folder " + shown.string() +
                                      " is a symbolic link; sessions are imported only into real folders.");
    }
    folder = std::move(*next);
  }
  writeNewFile(folder, shown, ".ravelind-" + upperCase(newID()) + ".tmp", exported.fileName, exported.data);  // 0600
  return shown / exported.fileName;
}

}  // namespace

Homes Homes::forHome(const std::filesystem::path& home) {
  return Homes{home, paths::codexHome(home), paths::claudeHome(home), paths::dataDirectory()};
}

ImportResult importSession(Format format, const std::filesystem::path& conversation,
                           const std::filesystem::path& projectFolder, const Homes& homes, Date now,
                           const NewID& newID) {
  if (!isDirectory(projectFolder)) throw FleetError::invalidData(kUnfitInput);
  auto stamp = fileStamp(conversation);
  if (!stamp || stamp->size > kLargestConversationBytes) throw FleetError::invalidData(kUnfitInput);
  std::vector<TransferMessage> messages = decodeConversation(readConversation(conversation));

  std::string projectPath = standardPath(projectFolder).string();
  Export exported = exportConversation(format, importTitle(messages), projectPath, messages, now, newID);
  if (!exported.resumeID) throw FleetError::configuration("Choose codex, claude or openCode.");

  Target target = targetFor(format, exported, projectPath, homes, now);
  std::filesystem::path file = writeNewSession(target, exported, newID);
  return ImportResult{file, "cd " + shellQuote(projectPath) + " && " + target.command};
}

}  // namespace SessionTransfer
}  // namespace ravelind
