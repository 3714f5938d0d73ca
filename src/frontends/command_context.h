// What one command handler gets: its arguments, where its messages go, its stop signal and the
// local collector of the shared preparation. Lives for one `CompanionRuntime::execute` call.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ravelind {

class LocalHarnessCollector;

// Receives messages meant for a watching user interface, always on the main thread.
using Reporter = std::function<void(const std::string&)>;
// Runs a job on the main thread and returns once it ran; the job must not throw.
using MainThreadRunner = std::function<void(const std::function<void()>&)>;

struct CommandContext {
  std::vector<std::string> arguments;  // the command itself first
  Reporter reporter;                   // empty: write to the standard streams
  std::stop_token stop;
  std::shared_ptr<LocalHarnessCollector> collector;  // made by the shared preparation
  MainThreadRunner mainThread;                       // empty: jobs run on the calling thread

  // Prints one line on standard output.
  void printLine(std::string_view line) const;
  // Throws Cancelled when the task was asked to stop.
  void checkCancelled() const;
  // Runs `job` on the main thread (or here, without a runner) and passes on what it threw.
  void runOnMain(const std::function<void()>& job) const;
};

}  // namespace ravelind
