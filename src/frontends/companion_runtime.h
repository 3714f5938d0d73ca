// The single entry both front ends use to run one command.
//
// `execute` picks the command from the argument list (empty means "summary"), checks the argument
// counts that are checked before a handler runs, runs the handler and turns the outcome into the
// exit status: 0 for success and for cancellation (nothing printed), 1 for any failure. A failure
// goes to the reporter as its description when there is one, otherwise to standard error as one
// line "<domain> [<code>]: <description>". It never throws.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "frontends/command_context.h"

namespace ravelind::CompanionRuntime {

[[nodiscard]] int execute(std::vector<std::string> arguments, Reporter reporter = {}, std::stop_token stop = {});

}  // namespace ravelind::CompanionRuntime
