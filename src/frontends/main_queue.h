// The main thread's run loop: a queue of jobs that other threads hand to the main thread.
//
// The main thread calls `run`, which executes posted jobs in order until `quit` is called and
// then returns the status given to `quit`. Any thread may `post`; `runOnMain` posts and waits until
// the job has run (reporter calls use it, so the command waits for the user interface). Jobs must
// not throw. The queue must outlive every thread that posts to it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace ravelind {

class MainQueue {
 public:
  void post(std::function<void()> job);
  void runOnMain(const std::function<void()>& job);
  void quit(int status);
  int run();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::optional<int> quitStatus_;
};

}  // namespace ravelind
