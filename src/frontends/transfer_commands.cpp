#include "frontends/transfer_commands.h"

#include <chrono>
#include <filesystem>

#include "collect/local_harness_collector.h"
#include "frontends/session_transfer.h"
#include "model/fleet_error.h"
#include "platform/paths.h"

namespace ravelind {
namespace {

// As given, a relative path taken from the current folder; an empty one names that folder.
std::filesystem::path commandLinePath(const std::string& argument) {
  return argument.empty() ? std::filesystem::current_path() : std::filesystem::absolute(argument);
}

// The homes of the collector made by the shared preparation.
SessionTransfer::Homes userHomes(const CommandContext& context) {
  return SessionTransfer::Homes::forHome(context.collector ? context.collector->home() : paths::homeDirectory());
}

}  // namespace

void runImportSession(CommandContext& context) {
  const auto& arguments = context.arguments;
  auto format = enumFromRaw<SessionTransfer::Format>(arguments.at(1));
  if (!format) {  // the runtime checked the word already; kept so a handler never guesses
    throw FleetError::configuration(
        "Usage: ravelind-sync import-session <codex|claude|openCode> <conversation.jsonl> <project-folder>");
  }
  Date now = currentTime();
  auto result = SessionTransfer::importSession(*format, commandLinePath(arguments.at(2)),
                                               commandLinePath(arguments.at(3)), userHomes(context), now);
  context.printLine("Saved " + result.file.string() + "\n" + result.resumeCommand);
}

void runBackupSession(CommandContext& context) {
  const auto& arguments = context.arguments;
  auto backup = SessionTransfer::backupSession(commandLinePath(arguments.at(1)), commandLinePath(arguments.at(2)),
                                               userHomes(context));
  context.printLine("Saved " + backup.string());
}

void runTrashSession(CommandContext& context) {
  SessionTransfer::trashSession(commandLinePath(context.arguments.at(1)), userHomes(context));
  context.printLine("Moved session to Trash.");
}

}  // namespace ravelind
