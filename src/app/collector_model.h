// CollectorModel: the tray app's state that the window and the tray menu show, and the pairing and
// sync tasks that change it.
//
// The model lives on the GUI thread and is only touched there. Pairing and syncing each run on a
// worker thread of their own (at most one of each; a new one replaces the old, whose stop is
// requested). A worker never changes the model: it hands a job to the GUI thread through `post`,
// and the job does nothing once its task was stopped or the model is gone, so a stale task never
// changes `step`. `post` must be callable from any thread, must not wait for the job, and must run
// jobs on the GUI thread in the order they were posted.
//
// Destroying the model requests every task's stop and joins the workers (the services end promptly
// on stop, and workers never wait for the GUI thread, so this cannot deadlock).
//
// `observe` is called after every change, on the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/auto_resume_setting.h"
#include "app/collector_services.h"

namespace ravelind {

inline constexpr const char* kSyncingMessage = "Syncing\u2026";

class CollectorModel {
 public:
  struct ShowCode {
    PairingToken token;
  };
  struct Failed {
    std::string message;
  };
  struct Loading {};
  struct Connected {};
  using Step = std::variant<ShowCode, Failed, Loading, Connected>;
  using Post = std::function<void(std::function<void()>)>;

  // Starts pairing without forcing a new code, as a launch does. `setting` must outlive the model.
  CollectorModel(CollectorServices services, AutoResumeSetting& setting, Post post);
  ~CollectorModel();
  CollectorModel(const CollectorModel&) = delete;
  CollectorModel& operator=(const CollectorModel&) = delete;

  void startPairing(bool forceNewCode);
  void startSync();
  void toggleSync();

  void observe(std::function<void()> changed) { observer_ = std::move(changed); }
  [[nodiscard]] const Step& step() const { return step_; }
  [[nodiscard]] bool syncing() const { return syncing_; }
  [[nodiscard]] const std::string& syncMessage() const { return syncMessage_; }

 private:
  // Runs `job` on the GUI thread unless `stop` was requested by then or the model is gone.
  void postFromTask(std::stop_token stop, std::function<void(CollectorModel&)> job) const;
  void retire(std::optional<std::jthread>& task);
  void setStep(Step step);
  void changed() const;

  CollectorServices services_;
  AutoResumeSetting& setting_;
  Post post_;
  std::function<void()> observer_;
  Step step_ = Loading{};
  bool syncing_ = false;
  std::string syncMessage_;
  std::optional<std::jthread> pairingTask_;
  std::optional<std::jthread> syncTask_;
  // Replaced tasks, stopped but perhaps not yet ended; joined when the model goes.
  std::vector<std::jthread> retired_;
  // Jobs hold this weakly: once it is gone, a late job finds no model.
  std::shared_ptr<CollectorModel*> self_ = std::make_shared<CollectorModel*>(this);
};

}  // namespace ravelind
