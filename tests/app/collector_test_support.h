// Helpers of the tray app's tests: a GUI thread of the test's own (posted jobs wait in a queue
// until the test runs them), scripted pairing and sync services the test drives, and the model's
// state as one line of text.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "app/collector_model.h"
#include "platform/error.h"

namespace ravelind::testing {

inline constexpr std::chrono::seconds kPatience{20};

class TestMainQueue {
 public:
  CollectorModel::Post post() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      ready_.notify_all();
    };
  }
  // Runs posted jobs until `done` holds (checked before and after each job) or patience runs out.
  bool runUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_until(lock, deadline, [this] { return !jobs_.empty(); })) return done();
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
    return true;
  }
  // Runs the jobs posted so far.
  void drain() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

// Pairing and sync as the test says. Pairing returns at once when a pairing exists and no new code
// is forced; otherwise it shows "ABC-23<n>" for its n-th call and waits for the phone, a failure
// or its stop. Sync reports "Synced 1 sessions at 10:42." and runs until stopped or ended.
class ScriptedServices {
 public:
  bool existingPairing = false;
  bool pairingIgnoresStop = false;  // a task that finishes although it was stopped

  CollectorServices services() {
    CollectorServices s;
    s.pair = [this](bool force, const CollectorServices::ShowCode& showCode, std::stop_token stop) {
      std::unique_lock lock(mutex_);
      int call = ++pairCalls_;
      forced_.push_back(force);
      if (!force && existingPairing) return;
      PairingToken token;
      token.code = "ABC-23" + std::to_string(call);
      token.payload = "ravelind://pair?v=1&code=" + token.code;
      const int ticket = ++waiting_;  // the phone's scans complete the waiting calls in turn
      lock.unlock();
      showCode(token);
      lock.lock();
      auto settled = [&] { return scanned_ >= ticket || !pairingFailure_.empty(); };
      if (pairingIgnoresStop) {
        changed_.wait(lock, settled);
      } else if (!changed_.wait(lock, stop, settled)) {
        throw Cancelled();
      }
      ++returned_;
      changed_.notify_all();
      if (scanned_ < ticket) throw Error("RavelindCollector.FleetError", 2, pairingFailure_);
    };
    s.sync = [this](const CollectorServices::Report& report, std::stop_token stop) {
      {
        std::lock_guard lock(mutex_);
        ++syncRuns_;
      }
      report("Synced 1 sessions at 10:42.");
      std::unique_lock lock(mutex_);
      if (!changed_.wait(lock, stop, [this] { return syncEnd_.has_value(); })) return 0;
      report(syncEnd_->second);
      return syncEnd_->first;
    };
    return s;
  }

  void phoneScans() {
    update([this] { ++scanned_; });
  }
  void failPairing(std::string message) {
    update([&] { pairingFailure_ = std::move(message); });
  }
  void endSync(int status, std::string message) {
    update([&] { syncEnd_.emplace(status, std::move(message)); });
  }
  // Waits until `count` pairing calls have returned (patience bounded).
  bool waitForReturns(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return returned_ >= count; });
  }
  std::vector<bool> forced() {
    std::lock_guard lock(mutex_);
    return forced_;
  }
  int syncRuns() {
    std::lock_guard lock(mutex_);
    return syncRuns_;
  }

 private:
  void update(const std::function<void()>& change) {
    std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  int pairCalls_ = 0;
  int waiting_ = 0;
  int scanned_ = 0;
  int returned_ = 0;
  int syncRuns_ = 0;
  std::vector<bool> forced_;
  std::string pairingFailure_;
  std::optional<std::pair<int, std::string>> syncEnd_;
};

// "loading", "showCode ABC-231", "failed <message>", "paused", or "syncing <message>".
inline std::string view(const CollectorModel& model) {
  const CollectorModel::Step& step = model.step();
  if (const auto* code = std::get_if<CollectorModel::ShowCode>(&step)) return "showCode " + code->token.code;
  if (const auto* failed = std::get_if<CollectorModel::Failed>(&step)) return "failed " + failed->message;
  if (std::holds_alternative<CollectorModel::Loading>(step)) return "loading";
  return model.syncing() ? "syncing " + model.syncMessage() : "paused";
}

}  // namespace ravelind::testing
