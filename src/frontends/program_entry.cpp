#include "frontends/program_entry.h"

#include <thread>

#include "frontends/companion_runtime.h"
#include "frontends/main_queue.h"
#include "platform/heap.h"

namespace ravelind {
namespace {

// The command runs on one worker thread; the main thread serves the main queue until the worker
// hands back the status. Returning it from main ends the process with it, so the command's
// collector is left for the exit to reclaim.
int runCommandLine(std::vector<std::string> arguments) {
  MainQueue mainQueue;
  std::jthread worker([&mainQueue, arguments = std::move(arguments)](std::stop_token stop) mutable {
    int status = CompanionRuntime::execute(
        std::move(arguments), {}, std::move(stop), CompanionRuntime::CollectorAtEnd::leftToExit,
        [&mainQueue](const std::function<void()>& job) { mainQueue.runOnMain(job); });
    mainQueue.quit(status);
  });
  int status = mainQueue.run();
  worker.join();
  return status;
}

}  // namespace

bool isCommandLineMode(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (!argument.starts_with("-psn_")) return true;
  }
  return false;
}

int programEntry(int argc, char** argv, AppEntry app) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Every command but the sync loop ends the process when it is done; the tray app lives on.
  if (isCommandLineMode(arguments) && arguments.front() != "run") heap::restartWithHugePages(argv);
  heap::mapLargeBlocksApart();
  if (isCommandLineMode(arguments)) return runCommandLine(std::move(arguments));
  if (app != nullptr) return app(argc, argv);
  return runCommandLine({"summary"});
}

}  // namespace ravelind
