/*
 * Creates the menu's actions once; afterwards refresh only changes their text, visibility, enabled
 * and checked state. Presses go straight to the model, to the window callback or to autostart, and
 * the sync line shows the outcome when refresh is next called. The checked state of "Start at
 * Login" is read back from autostart rather than kept here, and the entry handed to it comes from
 * collectorDesktopEntry, which quotes the program path.
 */
#include "app/collector_menu.h"

#include <QApplication>
#include <QMessageBox>

#include "app/collector_model.h"
#include "app/collector_texts.h"
#include "platform/autostart.h"
#include "platform/error.h"

namespace ravelind {
namespace {

// One argument of an Exec line, quoted as the desktop entry format asks when it holds anything
// but plain path characters.
std::string execArgument(const std::string& argument) {
  // An empty argument is not plain, so it comes out as a pair of quotes rather than vanishing.
  bool plain = !argument.empty();
  for (char c : argument) {
    // The cast matters: isalnum is undefined for the negative values that a non-ASCII byte can
    // have as a char.
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) != 0 ||
                      std::string_view("/._-+").find(c) != std::string_view::npos);
  }
  if (plain) return argument;
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // a literal percent sign of an Exec line
    quoted += c;
  }
  // A backslash inside a value of a desktop entry is itself escaped once more.
  std::string escaped;
  // So /my app/a$b is first "/my app/a\$b" and ends as "/my app/a\\$b"; one backslash in the path
  // ends as four.
  for (char c : quoted + "\"") {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string collectorDesktopEntry(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Ravelind Collector\n"
         "Comment=Pair with your iPhone and keep syncing coding agent activity\n"
         "Exec=" +
         execArgument(program) +
         "\n"
         "Icon=computer-laptop\n"
         "Terminal=false\n"
         "Categories=Utility;\n";
}

CollectorMenu::CollectorMenu(CollectorModel& model, std::function<void()> openWindow, QWidget* parent)
    : QMenu(parent), model_(model) {
  addAction(texts::kAppTitle)->setEnabled(false);
  message_ = addAction(QString());
  message_->setEnabled(false);
  connect(addAction(texts::kOpenWindow), &QAction::triggered, this, std::move(openWindow));
  sync_ = addAction(QString());
  connect(sync_, &QAction::triggered, this, [this] { model_.toggleSync(); });
  startAtLogin_ = addAction(texts::kStartAtLogin);
  startAtLogin_->setCheckable(true);
  connect(startAtLogin_, &QAction::toggled, this, [this](bool on) {
    try {
      if (on) {
        // The entry names ravelind-sync in the running program's folder, not the running program
        // itself.
        std::string program = (QApplication::applicationDirPath() + "/ravelind-sync").toStdString();
        autostart::enableAutostart(collectorDesktopEntry(program));
      } else {
        autostart::disableAutostart();
      }
    } catch (const Error& error) {
      QMessageBox::warning(nullptr, texts::kAppTitle, QString::fromStdString(error.description()));
    }
    // After success or failure the box goes back to what autostart reports; the blocker keeps
    // setChecked from emitting toggled and running this handler again.
    QSignalBlocker quiet(startAtLogin_);
    startAtLogin_->setChecked(autostart::isEnabled());
  });
  addSeparator();
  quit_ = addAction(texts::kQuit);
  quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit_->setShortcutContext(Qt::ApplicationShortcut);
  connect(quit_, &QAction::triggered, qApp, &QApplication::quit);
  refresh();
}

void CollectorMenu::refresh() {
  message_->setVisible(model_.syncing());
  message_->setText(QString::fromStdString(model_.syncMessage()));
  sync_->setText(model_.syncing() ? texts::kStopSyncing : texts::kStartSyncing);
  // startSync returns without effect in any other step.
  sync_->setEnabled(std::holds_alternative<CollectorModel::Connected>(model_.step()));
  QSignalBlocker quiet(startAtLogin_);
  startAtLogin_->setChecked(autostart::isEnabled());
}

}  // namespace ravelind
