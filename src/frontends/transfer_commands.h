// Handlers of the session-transfer commands: import-session, backup-session and trash-session.
//
// The runtime has checked the argument counts and the format word before a handler runs. Paths on
// the command line are taken as given, relative ones from the current folder. Each handler prints
// its one result line on success and otherwise throws the operation's error (session_transfer.h).
#pragma once

#include "frontends/command_context.h"

namespace ravelind {

// import-session <format> <conversation.jsonl> <project-folder>: prints "Saved <file>", a line
// feed and the command that resumes the session.
void runImportSession(CommandContext& context);
// backup-session <session-path> <backup-folder>: prints "Saved <backup>".
void runBackupSession(CommandContext& context);
// trash-session <session-path>: prints "Moved session to Trash."
void runTrashSession(CommandContext& context);

}  // namespace ravelind
