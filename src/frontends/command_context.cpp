#include "frontends/command_context.h"

#include "platform/console.h"
#include "platform/error.h"

namespace ravelind {

void CommandContext::printLine(std::string_view line) const {
  std::string text(line);
  text += '\n';
  console::writeOutput(text);
}

void CommandContext::checkCancelled() const {
  if (stop.stop_requested()) throw Cancelled();
}

}  // namespace ravelind
