// The real window and tray menu on a virtual display: for every step a screenshot of the screen is
// taken, the texts the step must show are looked up among the visible widgets, and the QR code in
// the screenshot is decoded back to the payload with zbarimg, as a phone's camera would read it.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/collector_app.h"
#include "app/collector_menu.h"
#include "app/collector_model.h"
#include "app/collector_test_support.h"
#include "app/collector_texts.h"
#include "app/collector_window.h"
#include "app/virtual_display.h"
#include "support/test_support.h"

// Qt's platform plugin asks libdbus for buses that a test session may not have, and libdbus keeps
// what it allocated for them until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using testing::view;

// Runs the Qt events for a moment, so the X server has drawn what changed.
void settle() {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
}

std::string zbarDecode(const fs::path& image) {
  std::string command = "timeout 30 zbarimg --raw -q '" + image.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct CollectorWindowTest : ::testing::Test {
  testing::VirtualDisplay display;
  testing::TempDir folder;
  std::unique_ptr<QApplication> app;
  int argc = 1;
  char name[16] = "app_tests";
  char* argv[2] = {name, nullptr};

  void SetUp() override {
    if (!display.available()) GTEST_SKIP() << "no Xvfb installed (Debian package xvfb): the window is not tested";
    ::setenv("DISPLAY", display.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
    app = std::make_unique<QApplication>(argc, argv);
  }

  // The texts of the visible labels and buttons of `window`, in widget order.
  static std::vector<std::string> visibleTexts(const QWidget& window) {
    std::vector<std::string> texts;
    for (const QWidget* widget : window.findChildren<QWidget*>()) {
      if (!widget->isVisible()) continue;
      if (const auto* label = qobject_cast<const QLabel*>(widget); label != nullptr && !label->text().isEmpty()) {
        texts.push_back(label->text().toStdString());
      }
      if (const auto* button = qobject_cast<const QPushButton*>(widget)) texts.push_back(button->text().toStdString());
    }
    return texts;
  }
  static const QPushButton* button(const QWidget& window, const char* text) {
    for (const QPushButton* b : window.findChildren<QPushButton*>()) {
      if (b->isVisible() && b->text() == text) return b;
    }
    return nullptr;
  }
  // A screenshot of the whole screen as the X server shows it, kept in the test's folder, and also
  // in $RAVELIND_SCREENSHOTS when set (for a person to look at).
  fs::path screenshot(const std::string& step) {
    settle();
    fs::path file = folder.path() / (step + ".png");
    QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
    EXPECT_TRUE(shot.save(QString::fromStdString(file.string())));
    if (const char* keep = std::getenv("RAVELIND_SCREENSHOTS"); keep != nullptr && *keep != '\0') {
      shot.copy(0, 0, 430, 445).save(QString::fromStdString((fs::path(keep) / (step + ".png")).string()));
    }
    return file;
  }
};

TEST_F(CollectorWindowTest, EveryStepShowsItsContent) {
  QSettings settings(QString::fromStdString((folder.path() / "settings.ini").string()), QSettings::IniFormat);
  SettingsAutoResume autoResume(settings);
  testing::TestMainQueue mainQueue;
  testing::ScriptedServices script;
  CollectorModel model(script.services(), autoResume, mainQueue.post());
  CollectorWindow window(model);
  model.observe([&window] { window.refresh(); });
  window.show();

  EXPECT_EQ(window.windowTitle().toStdString(), "Ravelind Collector");
  EXPECT_EQ(window.size(), QSize(430, 445));
  EXPECT_EQ(window.minimumSize(), window.maximumSize());  // not resizable

  auto reach = [&](const std::string& expected) {
    ASSERT_TRUE(mainQueue.runUntil([&] { return view(model) == expected; })) << view(model);
  };
  using Texts = std::vector<std::string>;

  // loading
  EXPECT_EQ(view(model), "loading");
  (void)screenshot("loading");
  EXPECT_EQ(visibleTexts(window), Texts{"Getting your pairing code\u2026"});

  // showCode: the texts, and a QR code on screen that reads back as the payload
  reach("showCode ABC-231");
  fs::path shot = screenshot("showCode");
  EXPECT_EQ(visibleTexts(window), (Texts{"Connect your iPhone", "Open Ravelind on your iPhone and choose Scan QR Code.",
                                         "ABC-231", "Use the same iCloud account on both devices."}));
  if (testing::VirtualDisplay::findProgram("zbarimg").empty()) {
    ADD_FAILURE() << "zbarimg (Debian package zbar-tools) is needed to read the QR code back";
  } else {
    EXPECT_EQ(zbarDecode(shot), "ravelind://pair?v=1&code=ABC-231");
  }
  const QLabel* qr = nullptr;
  for (const QLabel* label : window.findChildren<QLabel*>()) {
    if (label->accessibleName() == "Pairing QR code") qr = label;
  }
  ASSERT_NE(qr, nullptr);
  EXPECT_EQ(qr->pixmap().size(), QSize(220, 220));
  for (const QLabel* label : window.findChildren<QLabel*>()) {
    if (label->text() == "ABC-231") {
      EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    }
  }

  // connected and syncing
  script.phoneScans();
  reach("syncing Synced 1 sessions at 10:42.");
  (void)screenshot("syncing");
  EXPECT_EQ(visibleTexts(window), (Texts{"iPhone connected", "Synced 1 sessions at 10:42.", "Stop Syncing",
                                         "Collector keeps syncing from the system tray when you close this window.",
                                         "Connect Another iPhone"}));
  ASSERT_NE(button(window, "Connect Another iPhone"), nullptr);
  EXPECT_FALSE(button(window, "Connect Another iPhone")->isEnabled());

  // connected and paused, through the window's own button
  const_cast<QPushButton*>(button(window, "Stop Syncing"))->click();
  EXPECT_EQ(view(model), "paused");
  (void)screenshot("paused");
  EXPECT_EQ(visibleTexts(window), (Texts{"iPhone connected", "Sync paused", "Start Syncing",
                                         "Collector keeps syncing from the system tray when you close this window.",
                                         "Connect Another iPhone"}));
  EXPECT_TRUE(button(window, "Connect Another iPhone")->isEnabled());

  // Connect Another iPhone shows a fresh code; its expiry fails the pairing
  const_cast<QPushButton*>(button(window, "Connect Another iPhone"))->click();
  EXPECT_EQ(view(model), "loading");
  reach("showCode ABC-232");
  script.failPairing("The pairing code expired.");
  reach("failed The pairing code expired.");
  (void)screenshot("failed");
  EXPECT_EQ(visibleTexts(window), (Texts{"Couldn\u2019t connect", "The pairing code expired.", "Try Again"}));
  const_cast<QPushButton*>(button(window, "Try Again"))->click();
  EXPECT_EQ(view(model), "loading");
}

TEST_F(CollectorWindowTest, TheTrayMenuFollowsTheModel) {
  QSettings settings(QString::fromStdString((folder.path() / "settings.ini").string()), QSettings::IniFormat);
  SettingsAutoResume autoResume(settings);
  testing::TestMainQueue mainQueue;
  testing::ScriptedServices script;
  script.existingPairing = true;
  CollectorModel model(script.services(), autoResume, mainQueue.post());
  bool opened = false;
  CollectorMenu menu(model, [&opened] { opened = true; });
  model.observe([&menu] { menu.refresh(); });

  struct Line {
    std::string text;
    bool visible;
    bool enabled;
    bool operator==(const Line&) const = default;
  };
  auto lines = [&] {
    std::vector<Line> result;
    for (const QAction* action : menu.actions()) {
      result.push_back(
          {action->isSeparator() ? "---" : action->text().toStdString(), action->isVisible(), action->isEnabled()});
    }
    return result;
  };
  using Lines = std::vector<Line>;
  // loading: no sync line, the sync item disabled
  EXPECT_EQ(lines(), (Lines{{"Ravelind Collector", true, false},
                            {"", false, false},
                            {"Open Ravelind Collector", true, true},
                            {"Start Syncing", true, false},
                            {"Start at Login", true, true},
                            {"---", true, true},
                            {"Quit Ravelind Collector", true, true}}));
  EXPECT_EQ(menu.quitAction()->shortcut(), QKeySequence("Ctrl+Q"));

  ASSERT_TRUE(mainQueue.runUntil([&] { return view(model) == "syncing Synced 1 sessions at 10:42."; }));
  EXPECT_EQ(lines()[1], (Line{"Synced 1 sessions at 10:42.", true, false}));
  EXPECT_EQ(lines()[3], (Line{"Stop Syncing", true, true}));
  menu.actions()[3]->trigger();
  EXPECT_EQ(view(model), "paused");
  EXPECT_EQ(lines()[1].visible, false);
  EXPECT_EQ(lines()[3], (Line{"Start Syncing", true, true}));
  menu.actions()[2]->trigger();
  EXPECT_TRUE(opened);

  // Start at Login writes the autostart entry under XDG_CONFIG_HOME, and removes it again.
  fs::path entry = folder.path() / "config" / "autostart" / "ravelind-collector.desktop";
  menu.actions()[4]->trigger();
  EXPECT_TRUE(menu.actions()[4]->isChecked());
  std::string text = testing::readFile(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Ravelind Collector\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=/"), std::string::npos) << text;
  menu.actions()[4]->trigger();
  EXPECT_FALSE(menu.actions()[4]->isChecked());
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(CollectorWindowTest, ClosingTheWindowQuitsOnlyWithoutATray) {
  QSettings settings(QString::fromStdString((folder.path() / "settings.ini").string()), QSettings::IniFormat);
  for (bool hasTray : {false, true}) {
    SCOPED_TRACE(hasTray ? "with a tray" : "without a tray");
    testing::ScriptedServices script;
    CollectorApp collector(script.services(), settings, hasTray);
    collector.openWindow();
    bool hiddenAfterClose = false;
    // Timers die with the window, so none outlives its round.
    QWidget* round = &collector.window();
    QTimer::singleShot(300, round, [&] { collector.window().close(); });
    QTimer::singleShot(900, round, [&] {
      hiddenAfterClose = !collector.window().isVisible();
      // The tray menu's way back in.
      for (QAction* action : collector.menu().actions()) {
        if (action->text() == "Open Ravelind Collector") action->trigger();
      }
      QApplication::exit(7);
    });
    QTimer::singleShot(10000, round, [] { QApplication::exit(99); });  // never hang
    int status = QApplication::exec();
    if (hasTray) {
      EXPECT_EQ(status, 7) << "closing the window ended the app";
      EXPECT_TRUE(hiddenAfterClose);
      EXPECT_TRUE(collector.window().isVisible());
    } else {
      EXPECT_EQ(status, 0) << "closing the window did not end the app";
    }
  }
}

TEST(CollectorDesktopEntry, ExecQuotesPathsThatNeedIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/ravelind-sync", "Exec=/usr/bin/ravelind-sync\n"},
      {"/opt/My Apps/ravelind-sync", "Exec=\"/opt/My Apps/ravelind-sync\"\n"},
      {"/opt/a$b\"c`d\\e%f/ravelind-sync", "Exec=\"/opt/a\\\\$b\\\\\"c\\\\`d\\\\\\\\e%%f/ravelind-sync\"\n"},
  };
  for (const auto& [program, line] : cases) {
    SCOPED_TRACE(program);
    std::string entry = collectorDesktopEntry(program);
    EXPECT_NE(entry.find(line), std::string::npos) << entry;
  }
}

}  // namespace
}  // namespace ravelind
