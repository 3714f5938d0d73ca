/*
 * Gives handlers line output, a cancellation check and a way to the main thread.
 */
#include "frontends/command_context.h"

#include <exception>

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

void CommandContext::runOnMain(const std::function<void()>& job) const {
  if (!mainThread) {
    job();
    return;
  }
  // A runner's job must not throw, so the exception is parked here and rethrown on the calling
  // thread once the runner returns.
  std::exception_ptr failure;
  mainThread([&] {
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ravelind
