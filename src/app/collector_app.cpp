/*
 * Builds the desktop program around one model, whose state is shown by a window, a tray icon with
 * its menu, and a status line on stdout. `runCollectorApp` stops early without a display;
 * otherwise it sets up Qt and the settings, opens the window and runs the event loop. Each change
 * the model reports goes through `changed`, which refreshes both views and prints the line if it
 * is new. Jobs from the model return to the GUI thread through a queued call.
 */
#include "app/collector_app.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QSettings>
#include <QSystemTrayIcon>
#include <cstdio>

#include "app/auto_resume_setting.h"
#include "app/collector_menu.h"
#include "app/collector_model.h"
#include "app/collector_texts.h"
#include "app/collector_window.h"
#include "model/fleet_error.h"

namespace ravelind {
namespace {

// The theme's laptop icon, or a plain drawn laptop where the theme has none.
QIcon trayIcon() {
  QIcon themed = QIcon::fromTheme("computer-laptop");
  if (!themed.isNull()) return themed;
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setPen(QPen(Qt::black, 2));
  painter.drawRect(6, 7, 20, 13);
  painter.drawLine(2, 25, 30, 25);
  return QIcon(pixmap);
}

// Any step other than a code, a failure or a connection reads as loading.
std::string stepLine(const CollectorModel& model) {
  const CollectorModel::Step& step = model.step();
  if (const auto* code = std::get_if<CollectorModel::ShowCode>(&step)) {
    return std::string(texts::kConnectTitle) + ": " + code->token.code;
  }
  if (const auto* failed = std::get_if<CollectorModel::Failed>(&step)) {
    return std::string(texts::kFailedTitle) + ": " + failed->message;
  }
  if (std::holds_alternative<CollectorModel::Connected>(step)) {
    return std::string(texts::kConnected) + ": " + (model.syncing() ? model.syncMessage() : texts::kSyncPaused);
  }
  return texts::kLoading;
}

}  // namespace

CollectorApp::CollectorApp(CollectorServices services, QSettings& settings, bool hasTray)
    : autoResume_(std::make_unique<SettingsAutoResume>(settings)), mainThread_(std::make_unique<QObject>()) {
  // Without a tray icon nothing would remain on screen after the window closes, so closing it then
  // ends the program.
  QApplication::setQuitOnLastWindowClosed(!hasTray);
  QObject* mainThread = mainThread_.get();
  // A queued call runs later from the event loop of the thread that owns `mainThread`, even if the
  // model posts from that same thread. The object must outlive the model's tasks, so the
  // destructor resets the model while it still exists.
  model_ = std::make_unique<CollectorModel>(std::move(services), *autoResume_, [mainThread](std::function<void()> job) {
    QMetaObject::invokeMethod(mainThread, std::move(job), Qt::QueuedConnection);
  });
  window_ = std::make_unique<CollectorWindow>(*model_);
  menu_ = std::make_unique<CollectorMenu>(*model_, [this] { openWindow(); });
  window_->addAction(menu_->quitAction());
  tray_ = std::make_unique<QSystemTrayIcon>(trayIcon());
  tray_->setToolTip(texts::kAppTitle);
  tray_->setContextMenu(menu_.get());
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, window_.get(),
                   [this](QSystemTrayIcon::ActivationReason why) {
                     if (why == QSystemTrayIcon::Trigger) openWindow();
                   });
  if (hasTray) tray_->show();
  // Registered only once window and menu exist, since `changed` uses both; the direct call after
  // it shows the initial state.
  model_->observe([this] { changed(); });
  changed();
}

CollectorApp::~CollectorApp() {
  // The views go before the model they refer to; the model then stops and joins its tasks.
  model_->observe({});
  // The tray icon does not own its context menu, so it goes before the menu it points to.
  tray_.reset();
  menu_.reset();
  window_.reset();
  model_.reset();
}

void CollectorApp::openWindow() {
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void CollectorApp::changed() {
  window_->refresh();
  menu_->refresh();
  std::string line = stepLine(*model_);
  if (line == lastLine_) return;
  lastLine_ = line;
  std::printf("%s\n", line.c_str());
  // Piped output is block-buffered, so without the flush a reader would see the line late.
  std::fflush(stdout);
}

int runCollectorApp(int argc, char** argv) {
  // Without a display Qt would abort with a note about platform plugins; over SSH the user most
  // likely meant a command.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    FleetError error = FleetError::configuration(kNoDisplayMessage);
    std::fprintf(stderr, "%s [%lld]: %s\n", error.domain().c_str(), static_cast<long long>(error.code()),
                 error.description().c_str());
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setOrganizationName("Ravelind");
  QApplication::setApplicationName(texts::kAppTitle);
  // A default-constructed QSettings finds its storage from the organization and application names,
  // so both must be set first.
  QSettings settings;
  // Declared last and so destroyed first, while the settings and the application it uses still
  // exist.
  CollectorApp collector(programServices(), settings, QSystemTrayIcon::isSystemTrayAvailable());
  collector.openWindow();
  return QApplication::exec();
}

}  // namespace ravelind
