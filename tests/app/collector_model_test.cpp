// The tray app's model with scripted pairing and sync: each row drives the model through user
// presses and the services' outcomes and checks where it ends after each, and what the stored
// auto-resume choice is at the end (also across a restart of the model).
#include <gtest/gtest.h>

#include <QSettings>

#include <memory>
#include <optional>

#include "app/auto_resume_setting.h"
#include "app/collector_model.h"
#include "app/collector_test_support.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

using testing::view;

// Puts a real CollectorModel between scripted services and a queue that stands in for the GUI
// thread. What the services report waits in the queue until a test runs it with runUntil or drain,
// so a test can look at the model both before and after a report arrives. The settings, the script
// and the queue belong to the fixture and outlive the model, which is how a restart is played: a
// new model over the old settings. The table test covers sequences of steps; the tests after it
// cover moments between reports, replaced tasks and odd stored values.
struct Fixture {
  testing::TempDir folder;
  QSettings settings{QString::fromStdString((folder.path() / "settings.ini").string()), QSettings::IniFormat};
  SettingsAutoResume autoResume{settings};
  testing::TestMainQueue mainQueue;
  testing::ScriptedServices script;
  // Declared last so that it is destroyed first: the services and the post function it was given
  // hold plain pointers to script and mainQueue.
  std::unique_ptr<CollectorModel> model;

  void launch() { model = std::make_unique<CollectorModel>(script.services(), autoResume, mainQueue.post()); }
  std::optional<bool> stored() const { return autoResume.read(); }
};

struct Step {
  const char* what;
  std::function<void(Fixture&)> act;
  std::string expected;  // the model's view once it settles
};

// One row of the table. An empty storedBefore leaves the key out of the settings, which is a
// different start from a stored false: the first resumes syncing, the second stays paused.
struct Case {
  const char* name;
  bool existingPairing;
  std::optional<bool> storedBefore;
  std::vector<Step> steps;
  std::optional<bool> storedAfter;
  std::vector<bool> forcedCodes;  // the force flag of each pairing run
};

const std::string kSynced = "syncing Synced 1 sessions at 10:42.";

void launch(Fixture& f) { f.launch(); }
// For a step where the user does nothing and only the queue runs on, as from "loading" to the
// code.
void nothing(Fixture&) {}
void scan(Fixture& f) { f.script.phoneScans(); }
void toggle(Fixture& f) { f.model->toggleSync(); }
// The true forces a new code even when a pairing exists; without it the script would return at
// once and show none.
void connectAnother(Fixture& f) { f.model->startPairing(true); }
void restart(Fixture& f) {
  // Without this reset, launch() would build the new model while the old one was still alive on
  // the same script and queue.
  f.model.reset();
  f.launch();
}

TEST(CollectorModel, StepsFollowThePairingAndSyncOutcomes) {
  // The digit in a code counts pairing calls, not codes shown. In the row with another iPhone, the
  // first call finds the existing pairing and shows nothing, so the forced second call shows
  // ABC-232. A stored value is expected only in rows that toggle syncing or start with one; a sync
  // that ends by itself leaves the choice unset.
  const Case cases[] = {
      {"first launch pairs by code and syncs by itself",
       false,
       std::nullopt,
       {{"launch", launch, "loading"}, {"code", nothing, "showCode ABC-231"}, {"scan", scan, kSynced}},
       std::nullopt,
       {false}},
      {"an existing pairing goes straight to connected and syncs",
       true,
       std::nullopt,
       {{"launch", launch, kSynced}},
       std::nullopt,
       {false}},
      {"stopping stores false, keeps the last message and survives a restart",
       true,
       std::nullopt,
       {{"launch", launch, kSynced}, {"stop", toggle, "paused"}, {"restart", restart, "paused"}},
       false,
       {false, false}},
      {"starting again stores true",
       true,
       false,
       {{"launch", launch, "paused"}, {"start", toggle, kSynced}},
       true,
       {false}},
      {"a stored true or an absent value resumes; a stored true resumes after a restart",
       true,
       true,
       {{"launch", launch, kSynced}, {"restart", restart, kSynced}},
       true,
       {false, false}},
      {"after stopping, another iPhone gets a fresh code",
       true,
       std::nullopt,
       {{"launch", launch, kSynced},
        {"stop", toggle, "paused"},
        {"connect another", connectAnother, "showCode ABC-232"},
        {"scan", scan, "paused"}},
       false,
       {false, true}},
      {"a failed pairing shows its message",
       false,
       std::nullopt,
       {{"launch", launch, "showCode ABC-231"},
        {"expire", [](Fixture& f) { f.script.failPairing("The pairing code expired."); },
         "failed The pairing code expired."}},
       std::nullopt,
       {false}},
      {"a sync that ends in failure shows the reporter's last message",
       true,
       std::nullopt,
       {{"launch", launch, kSynced},
        {"fail", [](Fixture& f) { f.script.endSync(1, "Sign in to iCloud to sync your computers."); },
         "failed Sign in to iCloud to sync your computers."}},
       std::nullopt,
       {false}},
      {"a sync that ends with status 0 leaves the step connected and paused",
       true,
       std::nullopt,
       {{"launch", launch, kSynced}, {"end", [](Fixture& f) { f.script.endSync(0, "Bye."); }, "paused"}},
       std::nullopt,
       {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Must be set before the first step, because launching starts the pairing call that reads it.
    f.script.existingPairing = c.existingPairing;
    if (c.storedBefore) f.autoResume.write(*c.storedBefore);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.what);
      step.act(f);
      // The view is checked before any job runs, so "loading" right after launch matches at once.
      // Otherwise jobs run until the view fits, passing over states in between; a view that never
      // comes fails the step once kPatience runs out.
      EXPECT_TRUE(f.mainQueue.runUntil([&] { return view(*f.model) == step.expected; })) << view(*f.model);
    }
    EXPECT_EQ(f.stored(), c.storedAfter);
    f.model.reset();
    EXPECT_EQ(f.script.forced(), c.forcedCodes);
  }
}

TEST(CollectorModel, TryAgainAfterAFailureStartsPairingAfresh) {
  Fixture f;
  f.launch();
  ASSERT_TRUE(f.mainQueue.runUntil([&] { return view(*f.model) == "showCode ABC-231"; }));
  f.script.failPairing("The pairing code expired.");
  ASSERT_TRUE(f.mainQueue.runUntil([&] { return view(*f.model) == "failed The pairing code expired."; }));
  // The script still holds its failure message, so the new task can fail again right away. The
  // queue is not run after this call, so that outcome cannot reach the view checked below.
  f.model->startPairing(false);
  // Try Again goes through loading at once, before the new task reports anything.
  EXPECT_EQ(view(*f.model), "loading");
}

TEST(CollectorModel, StoppingKeepsTheLastSyncMessageAndIgnoresTheStoppedTask) {
  Fixture f;
  f.script.existingPairing = true;
  f.launch();
  ASSERT_TRUE(f.mainQueue.runUntil([&] { return view(*f.model) == kSynced; }));
  f.model->toggleSync();
  // No job has run since the toggle, so the stop has to take effect within the call itself.
  EXPECT_FALSE(f.model->syncing());
  EXPECT_EQ(f.model->syncMessage(), "Synced 1 sessions at 10:42.");
  // Starting again runs a new loop; the stopped one's last words never show.
  f.model->toggleSync();
  // Still before any job runs: this text is the model's own, not a report from the new loop.
  EXPECT_EQ(view(*f.model), "syncing Syncing\u2026");
  ASSERT_TRUE(f.mainQueue.runUntil([&] { return f.script.syncRuns() == 2; }));
  f.mainQueue.drain();
  EXPECT_EQ(view(*f.model), kSynced);
}

TEST(CollectorModel, AStalePairingTaskNeverChangesTheStep) {
  Fixture f;
  // Keeps the first call waiting after it is replaced, where it would otherwise throw Cancelled,
  // so that it can still succeed late.
  f.script.pairingIgnoresStop = true;
  f.launch();
  ASSERT_TRUE(f.mainQueue.runUntil([&] { return view(*f.model) == "showCode ABC-231"; }));
  f.model->startPairing(true);
  ASSERT_TRUE(f.mainQueue.runUntil([&] { return view(*f.model) == "showCode ABC-232"; }));
  // The first task's phone scans after it was replaced: its success must not reach the model.
  f.script.phoneScans();
  // The scan raises the count to 1, which meets the first call's ticket 1 but not the second
  // call's ticket 2, so only the replaced call returns.
  ASSERT_TRUE(f.script.waitForReturns(1));
  f.mainQueue.drain();
  EXPECT_EQ(view(*f.model), "showCode ABC-232");
  // The current task's phone completes it as usual.
  f.script.phoneScans();
  EXPECT_TRUE(f.mainQueue.runUntil([&] { return view(*f.model) == kSynced; })) << view(*f.model);
}

TEST(CollectorModel, AutoResumeReadsOnlyBooleans) {
  testing::TempDir folder;
  QSettings settings(QString::fromStdString((folder.path() / "settings.ini").string()), QSettings::IniFormat);
  SettingsAutoResume autoResume(settings);
  EXPECT_EQ(autoResume.read(), std::nullopt);
  settings.setValue(kAutoResumeKey, "maybe");
  EXPECT_EQ(autoResume.read(), std::nullopt);
  // A number does not pass for a boolean. Since an absent value resumes syncing, reading 0 as
  // false would keep the app paused without the user having chosen it.
  settings.setValue(kAutoResumeKey, 0);
  EXPECT_EQ(autoResume.read(), std::nullopt);
  autoResume.write(false);
  EXPECT_EQ(autoResume.read(), false);
  // Written to the file, so another process (a restart) reads the same.
  QSettings again(QString::fromStdString((folder.path() / "settings.ini").string()), QSettings::IniFormat);
  EXPECT_EQ(SettingsAutoResume(again).read(), false);
}

}  // namespace
}  // namespace ravelind
