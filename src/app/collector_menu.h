// CollectorMenu: the tray icon's menu. Top to bottom: the app's title, the sync loop's latest
// message while syncing, "Open Ravelind Collector", "Stop Syncing" / "Start Syncing" (enabled only
// when a phone is connected), "Start at Login", a separator and "Quit Ravelind Collector" (Ctrl+Q).
//
// Refers to the model, which must outlive the menu; `refresh` (GUI thread) brings the lines up to
// date. `openWindow` runs for "Open Ravelind Collector"; `quitAction` is shared with the window so
// Ctrl+Q works there too.
#pragma once

#include <functional>

#include <QMenu>

class QAction;

namespace ravelind {

class CollectorModel;

class CollectorMenu : public QMenu {
 public:
  CollectorMenu(CollectorModel& model, std::function<void()> openWindow, QWidget* parent = nullptr);
  void refresh();
  [[nodiscard]] QAction* quitAction() const { return quit_; }

 private:
  CollectorModel& model_;
  QAction* message_ = nullptr;
  QAction* sync_ = nullptr;
  QAction* startAtLogin_ = nullptr;
  QAction* quit_ = nullptr;
};

// The desktop entry that starts `program` (an absolute path) as the tray app.
[[nodiscard]] std::string collectorDesktopEntry(const std::string& program);

}  // namespace ravelind
