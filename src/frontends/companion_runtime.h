// The single entry both front ends use to run one command.
//
// `execute` picks the command from the argument list (empty means "summary"), checks the argument
// counts that are checked before a handler runs, runs the handler and turns the outcome into the
// exit status: 0 for success and for cancellation (nothing printed), 1 for any failure. A failure
// goes to the reporter as its description when there is one, otherwise to standard error as one
// line "<domain> [<code>]: <description>" (control characters in it written as escapes, so it
// stays one line). A handler's output that cannot be written is a failure too. It never throws.
//
// `end` says what becomes of the command's collector: freed when the call returns, or left to the
// process's exit. A command-line process ends right after its one command, and freeing a large
// home's collector object by object costs a tenth of a second that nobody waits for usefully.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "frontends/command_context.h"

namespace ravelind::CompanionRuntime {

enum class CollectorAtEnd { freed, leftToExit };

// `mainThread` runs the jobs a handler hands to the main thread (the pairing code's print); empty:
// they run on the calling thread.
[[nodiscard]] int execute(std::vector<std::string> arguments, Reporter reporter = {}, std::stop_token stop = {},
                          CollectorAtEnd end = CollectorAtEnd::freed, MainThreadRunner mainThread = {});

}  // namespace ravelind::CompanionRuntime
