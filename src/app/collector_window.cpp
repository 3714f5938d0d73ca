/*
 * Builds one page per step of the model up front and stacks them, so that refresh only fills in
 * the changing widgets and picks the page to show. The page builders store the widgets refresh
 * needs in members, which is why they all run before the first refresh. Presses go the other way,
 * into toggleSync and startPairing; their handlers change no widget themselves, and the result
 * shows once refresh is called again.
 */
#include "app/collector_window.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QStyle>
#include <QVBoxLayout>

#include "app/collector_model.h"
#include "app/collector_texts.h"
#include "app/qr_image.h"

namespace ravelind {
namespace {

constexpr int kPadding = 28;
constexpr int kSpacing = 14;

// Starts a page's column with the upper stretch only. Each page builder adds the closing stretch
// as its last item; without it the content would sink to the bottom. With 28 pixels of padding on
// both sides, a page 430 wide leaves 374 for its lines.
QVBoxLayout* stack(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  layout->setSpacing(kSpacing);
  // Stretches above and below centre the stack; the lines themselves take the whole width, so
  // their text wraps only where the window is too narrow for it.
  layout->addStretch();
  return layout;
}

QLabel* line(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  return label;
}

// Scales the widget's own font, so titles follow the desktop's setting: 10 points become 16.
QFont titleFont(const QWidget* widget) {
  QFont font = widget->font();
  font.setPointSizeF(font.pointSizeF() * 1.6);
  font.setBold(true);
  return font;
}

QLabel* title(const QString& text, QWidget* parent) {
  QLabel* label = line(text, parent);
  label->setFont(titleFont(parent));
  return label;
}

QLabel* secondary(const QString& text, QWidget* parent) {
  QLabel* label = line(text, parent);
  // A palette role instead of a fixed colour, so the text follows the desktop's theme.
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

}  // namespace

CollectorWindow::CollectorWindow(CollectorModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setWindowTitle(texts::kAppTitle);
  setObjectName("collector");
  setFixedSize(kWindowWidth, kWindowHeight);
  pages_ = new QStackedLayout(this);
  pages_->addWidget(loading_ = loadingPage());
  pages_->addWidget(code_ = codePage());
  pages_->addWidget(connected_ = connectedPage());
  pages_->addWidget(failed_ = failedPage());
  refresh();
}

QWidget* CollectorWindow::loadingPage() {
  auto* page = new QWidget(this);
  QVBoxLayout* layout = stack(page);
  auto* progress = new QProgressBar(page);
  progress->setRange(0, 0);  // busy, no amount
  progress->setTextVisible(false);
  progress->setMaximumWidth(160);
  layout->addWidget(progress, 0, Qt::AlignCenter);
  layout->addWidget(line(texts::kLoading, page));
  layout->addStretch();
  return page;
}

QWidget* CollectorWindow::codePage() {
  auto* page = new QWidget(this);
  QVBoxLayout* layout = stack(page);
  layout->addWidget(title(texts::kConnectTitle, page));
  layout->addWidget(secondary(texts::kScanHint, page));
  qr_ = new QLabel(page);
  // The fixed size keeps the code's place even while there is no image, so the lines around it do
  // not move.
  qr_->setFixedSize(kQrSide, kQrSide);
  qr_->setAccessibleName(texts::kQrLabel);
  layout->addWidget(qr_, 0, Qt::AlignCenter);
  codeText_ = line({}, page);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // One point below the title size: with a 10-point page font, 16 - 1 = 15.
  mono.setPointSizeF(titleFont(page).pointSizeF() - 1);
  mono.setBold(true);
  codeText_->setFont(mono);
  codeText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  layout->addWidget(codeText_);
  layout->addWidget(secondary(texts::kSameAccount, page));
  layout->addStretch();
  return page;
}

QWidget* CollectorWindow::connectedPage() {
  auto* page = new QWidget(this);
  QVBoxLayout* layout = stack(page);
  auto* heading = new QHBoxLayout;
  heading->setAlignment(Qt::AlignCenter);
  auto* check = new QLabel(page);
  int side = QFontMetrics(titleFont(page)).height();
  check->setPixmap(style()->standardIcon(QStyle::SP_DialogApplyButton).pixmap(side, side));
  heading->addWidget(check);
  heading->addWidget(title(texts::kConnected, page));
  layout->addLayout(heading);
  syncLine_ = secondary({}, page);
  layout->addWidget(syncLine_);
  syncButton_ = new QPushButton(page);
  syncButton_->setDefault(true);  // the prominent action of the page
  connect(syncButton_, &QPushButton::clicked, this, [this] { model_.toggleSync(); });
  layout->addWidget(syncButton_, 0, Qt::AlignCenter);
  QLabel* note = secondary(texts::kKeepsSyncing, page);
  QFont callout = note->font();
  callout.setPointSizeF(callout.pointSizeF() * 0.9);
  note->setFont(callout);
  layout->addWidget(note);
  connectAnother_ = new QPushButton(texts::kConnectAnother, page);
  // Forced, because a phone is already paired and an unforced pairing would return at once without
  // a new code.
  connect(connectAnother_, &QPushButton::clicked, this, [this] { model_.startPairing(true); });
  layout->addWidget(connectAnother_, 0, Qt::AlignCenter);
  layout->addStretch();
  return page;
}

QWidget* CollectorWindow::failedPage() {
  auto* page = new QWidget(this);
  QVBoxLayout* layout = stack(page);
  layout->addWidget(title(texts::kFailedTitle, page));
  failure_ = secondary({}, page);
  layout->addWidget(failure_);
  auto* tryAgain = new QPushButton(texts::kTryAgain, page);
  tryAgain->setDefault(true);
  // Not forced: where a phone is already paired, as after a failed sync, this leads back to
  // Connected and restarts the sync unless the stored choice is off.
  connect(tryAgain, &QPushButton::clicked, this, [this] { model_.startPairing(false); });
  layout->addWidget(tryAgain, 0, Qt::AlignCenter);
  layout->addStretch();
  return page;
}

void CollectorWindow::refresh() {
  const CollectorModel::Step& step = model_.step();
  if (const auto* code = std::get_if<CollectorModel::ShowCode>(&step)) {
    // The image is made again only for a new payload; further refreshes with the same code keep
    // the pixmap.
    if (shownPayload_ != code->token.payload) {
      shownPayload_ = code->token.payload;
      // For example, 33 modules and a quiet zone of 4 on each side make 41, so 41 × 8 = 328 pixels
      // shrink to 220 and a module gets 5 or 6. A null image clears the label, so the previous
      // code does not stay beside the new text.
      QImage image = qrImage(shownPayload_);
      // Nearest-neighbour scaling keeps every module a sharp block.
      qr_->setPixmap(image.isNull() ? QPixmap()
                                    : QPixmap::fromImage(
                                          image.scaled(kQrSide, kQrSide, Qt::KeepAspectRatio, Qt::FastTransformation)));
    }
    codeText_->setText(QString::fromStdString(code->token.code));
    pages_->setCurrentWidget(code_);
  } else if (const auto* failed = std::get_if<CollectorModel::Failed>(&step)) {
    failure_->setText(QString::fromStdString(failed->message));
    pages_->setCurrentWidget(failed_);
  } else if (std::holds_alternative<CollectorModel::Connected>(step)) {
    syncLine_->setText(model_.syncing() ? QString::fromStdString(model_.syncMessage()) : texts::kSyncPaused);
    syncButton_->setText(model_.syncing() ? texts::kStopSyncing : texts::kStartSyncing);
    // Another pairing would leave Connected while the sync goes on, and both this page's button
    // and the menu's sync line need that step, so the sync has to be stopped first.
    connectAnother_->setEnabled(!model_.syncing());
    pages_->setCurrentWidget(connected_);
  } else {
    pages_->setCurrentWidget(loading_);
  }
}

}  // namespace ravelind
