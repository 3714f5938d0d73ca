/*
 * Passes jobs from other threads to the thread inside run; mutex_ guards both the queue and the
 * quit status.
 */
#include "frontends/main_queue.h"

namespace ravelind {

void MainQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

void MainQueue::runOnMain(const std::function<void()>& job) {
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  bool done = false;
  // Capturing locals by reference works because this call waits for done. On the thread inside run
  // it would wait forever.
  post([&] {
    job();
    std::lock_guard lock(doneMutex);
    done = true;
    // Notified under the lock, so the waiter cannot return and destroy doneChanged during the
    // call.
    doneChanged.notify_all();
  });
  std::unique_lock lock(doneMutex);
  doneChanged.wait(lock, [&] { return done; });
}

void MainQueue::quit(int status) {
  {
    std::lock_guard lock(mutex_);
    quitStatus_ = status;
  }
  changed_.notify_all();
}

int MainQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !jobs_.empty() || quitStatus_; });
    // Jobs posted before quit still run, so a reporter call is never lost.
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // Unlocked so the job itself may call post or quit.
      lock.unlock();
      job();
      lock.lock();
    }
    if (quitStatus_) return *quitStatus_;
  }
}

}  // namespace ravelind
