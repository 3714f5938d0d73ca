/*
 * Runs pairing and sync on jthreads and turns their reports into the step, the syncing flag and
 * the message that the observer then shows. Results take one path: the worker calls postFromTask,
 * and the posted job runs on the GUI thread if its task is still current. A sync can start only in
 * Connected, which only pairing reaches; a sync that fails moves the step to Failed, so pairing
 * has to run again.
 */
#include "app/collector_model.h"

#include "frontends/failure_description.h"
#include "platform/error.h"

namespace ravelind {

CollectorModel::CollectorModel(CollectorServices services, AutoResumeSetting& setting, Post post)
    : services_(std::move(services)), setting_(setting), post_(std::move(post)) {
  startPairing(false);
}

CollectorModel::~CollectorModel() {
  self_.reset();
  // jthread's destructor requests the stop and joins.
  pairingTask_.reset();
  syncTask_.reset();
  retired_.clear();
}

void CollectorModel::postFromTask(std::stop_token stop, std::function<void(CollectorModel&)> job) const {
  std::weak_ptr<CollectorModel*> model = self_;
  post_([model = std::move(model), stop = std::move(stop), job = std::move(job)] {
    std::shared_ptr<CollectorModel*> alive = model.lock();
    // Checked when the job runs, not when it is posted, because a stop may be requested while the
    // job waits in the queue.
    if (!alive || stop.stop_requested()) return;
    job(**alive);
  });
}

void CollectorModel::retire(std::optional<std::jthread>& task) {
  if (!task) return;
  task->request_stop();
  // Moving the thread out leaves an empty jthread behind, so the reset below does not wait for the
  // worker.
  retired_.push_back(std::move(*task));
  task.reset();
}

void CollectorModel::startPairing(bool forceNewCode) {
  // Without this, emplace would destroy the old jthread and block the GUI thread until it joined.
  retire(pairingTask_);
  setStep(Loading{});
  pairingTask_.emplace([this, forceNewCode](std::stop_token stop) {
    try {
      services_.pair(
          forceNewCode,
          [this, &stop](const PairingToken& token) {
            postFromTask(stop, [token](CollectorModel& model) { model.setStep(ShowCode{token}); });
          },
          stop);
      postFromTask(stop, [](CollectorModel& model) {
        // Observers hear of the connection together with the sync it starts, so nothing shows
        // "Sync paused" for a moment on the way to syncing.
        model.step_ = Connected{};
        // No stored choice counts as yes; only a stored false leaves the sync paused.
        std::optional<bool> resume = model.setting_.read();
        if (!resume || *resume) model.startSync();
        model.changed();
      });
    } catch (const Cancelled&) {
      // A replaced or stopped task has nothing to say.
    } catch (const std::exception& failure) {
      postFromTask(stop,
                   [message = failureDescription(failure)](CollectorModel& model) { model.setStep(Failed{message}); });
    }
  });
}

void CollectorModel::startSync() {
  if (!std::holds_alternative<Connected>(step_) || syncing_) return;
  syncing_ = true;
  syncMessage_ = kSyncingMessage;
  retire(syncTask_);
  syncTask_.emplace([this](std::stop_token stop) {
    // Keeps its 1 when the service throws, so the closing job then ends in Failed.
    int status = 1;
    try {
      status = services_.sync(
          [this, &stop](const std::string& message) {
            postFromTask(stop, [message](CollectorModel& model) {
              model.syncMessage_ = message;
              model.changed();
            });
          },
          stop);
    } catch (const std::exception& failure) {
      // The runtime reports its own failures; a service that throws is reported the same way.
      std::string message = failureDescription(failure);
      // No changed() here: the closing job posted next shows this message as the failure.
      postFromTask(stop, [message](CollectorModel& model) { model.syncMessage_ = message; });
    }
    postFromTask(stop, [status](CollectorModel& model) {
      model.syncing_ = false;
      if (status != 0) {
        model.setStep(Failed{model.syncMessage_});
      } else {
        model.changed();
      }
    });
  });
  changed();
}

void CollectorModel::toggleSync() {
  // Written while syncing_ still holds the old state: a press during a sync stores false.
  setting_.write(!syncing_);
  if (!syncing_) {
    startSync();
    return;
  }
  // The stopped task's closing job will be dropped, so syncing_ is cleared here instead.
  retire(syncTask_);
  syncing_ = false;
  changed();
}

void CollectorModel::setStep(Step step) {
  step_ = std::move(step);
  changed();
}

void CollectorModel::changed() const {
  if (observer_) observer_();
}

}  // namespace ravelind
