// The tray app: what the program runs when it is started without a command.
//
// `CollectorApp` puts the parts together on the GUI thread of a running QApplication: the model
// (which starts pairing at once), the window, the tray icon with its menu. Where the desktop
// offers a system tray, closing the window keeps the app running in the tray; where it offers
// none, the window is the only way in, so closing it quits. Each change of the window's step and
// each sync message is also written as one line on standard output (a log for whoever started the
// app from a terminal). It refers to `settings`, which must outlive it.
//
// `runCollectorApp` makes the QApplication and a CollectorApp over the real services and runs the
// event loop until Quit; it returns the process exit status. It needs a display: Qt ends the
// process when it has none.
#pragma once

#include <memory>
#include <string>

#include "app/collector_services.h"

class QObject;
class QSettings;
class QSystemTrayIcon;

namespace ravelind {

class CollectorMenu;
class CollectorModel;
class CollectorWindow;
class SettingsAutoResume;

class CollectorApp {
 public:
  CollectorApp(CollectorServices services, QSettings& settings, bool hasTray);
  ~CollectorApp();
  CollectorApp(const CollectorApp&) = delete;
  CollectorApp& operator=(const CollectorApp&) = delete;

  // Shows the window and brings it to the front ("Open Ravelind Collector").
  void openWindow();
  [[nodiscard]] CollectorModel& model() { return *model_; }
  [[nodiscard]] CollectorWindow& window() { return *window_; }
  [[nodiscard]] CollectorMenu& menu() { return *menu_; }

 private:
  void changed();

  std::unique_ptr<SettingsAutoResume> autoResume_;
  std::unique_ptr<QObject> mainThread_;  // jobs posted to it run on the GUI thread; dropped once it is gone
  std::unique_ptr<CollectorModel> model_;
  std::unique_ptr<CollectorWindow> window_;
  std::unique_ptr<CollectorMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::string lastLine_;
};

inline constexpr const char* kNoDisplayMessage =
    "The Ravelind Collector app needs a display. Without one, give ravelind-sync a command, such as summary or run.";

// Fails with kNoDisplayMessage (status 1) when the environment names no display.
int runCollectorApp(int argc, char** argv);

}  // namespace ravelind
