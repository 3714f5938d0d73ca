#include "app/collector_app.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QSettings>
#include <QSystemTrayIcon>
#include <cstdio>

#include "app/collector_menu.h"
#include "app/collector_model.h"
#include "app/collector_services.h"
#include "app/collector_texts.h"
#include "app/collector_window.h"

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

int runCollectorApp(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setOrganizationName("Ravelind");
  QApplication::setApplicationName(texts::kAppTitle);
  QApplication::setApplicationDisplayName(texts::kAppTitle);
  const bool hasTray = QSystemTrayIcon::isSystemTrayAvailable();
  QApplication::setQuitOnLastWindowClosed(!hasTray);

  QSettings settings;
  SettingsAutoResume autoResume(settings);
  QObject mainThread;  // jobs posted to it run on the GUI thread; dropped once it is gone
  CollectorModel model(programServices(), autoResume, [&mainThread](std::function<void()> job) {
    QMetaObject::invokeMethod(&mainThread, std::move(job), Qt::QueuedConnection);
  });

  CollectorWindow window(model);
  auto openWindow = [&window] {
    window.show();
    window.raise();
    window.activateWindow();
  };
  CollectorMenu menu(model, openWindow);
  window.addAction(menu.quitAction());
  QSystemTrayIcon tray(trayIcon());
  tray.setToolTip(texts::kAppTitle);
  tray.setContextMenu(&menu);
  QObject::connect(&tray, &QSystemTrayIcon::activated, &window, [openWindow](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) openWindow();
  });
  if (hasTray) tray.show();

  std::string lastLine;
  auto changed = [&] {
    window.refresh();
    menu.refresh();
    std::string line = stepLine(model);
    if (line != lastLine) {
      lastLine = line;
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  };
  model.observe(changed);
  changed();
  openWindow();
  return QApplication::exec();
}

}  // namespace ravelind
