// CollectorWindow: the app's one window, "Ravelind Collector", 430 × 445 and not resizable. It
// shows the model's step (a page per step) and sends the user's presses to the model.
//
// Refers to the model, which must outlive the window; `refresh` (GUI thread) brings the pages up
// to date with the model and is what the model's observer calls.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QStackedLayout;

namespace ravelind {

class CollectorModel;

inline constexpr int kWindowWidth = 430;
inline constexpr int kWindowHeight = 445;
inline constexpr int kQrSide = 220;

class CollectorWindow : public QWidget {
 public:
  explicit CollectorWindow(CollectorModel& model, QWidget* parent = nullptr);
  void refresh();

 private:
  QWidget* loadingPage();
  QWidget* codePage();
  QWidget* connectedPage();
  QWidget* failedPage();

  CollectorModel& model_;
  QStackedLayout* pages_ = nullptr;
  QWidget* loading_ = nullptr;
  QWidget* code_ = nullptr;
  QWidget* connected_ = nullptr;
  QWidget* failed_ = nullptr;
  QLabel* qr_ = nullptr;
  QLabel* codeText_ = nullptr;
  QLabel* syncLine_ = nullptr;
  QPushButton* syncButton_ = nullptr;
  QPushButton* connectAnother_ = nullptr;
  QLabel* failure_ = nullptr;
  std::string shownPayload_;
};

}  // namespace ravelind
