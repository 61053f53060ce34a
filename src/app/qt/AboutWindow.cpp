/*
 * Builds one About window with three centred labels and a Close button, fills the labels from an
 * AboutInfo, and shows the window centred on the primary screen. Closing it, by the button or by
 * the window frame, only hides it, so the same widget and labels are reused each time.
 */
#include "app/qt/AboutWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace talvo {

namespace {
QLabel* label(int points, QWidget* parent) {
  auto* l = new QLabel(parent);
  // Plain text, so nothing setInfo puts here is read as markup.
  l->setTextFormat(Qt::PlainText);
  l->setAlignment(Qt::AlignCenter);
  QFont font = l->font();
  font.setPointSize(points);
  l->setFont(font);
  return l;
}
}  // namespace

AboutWindow::AboutWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("aboutWindow"));
  setWindowTitle(QStringLiteral("About Talvo"));
  titleLabel_ = label(36, this);
  versionLabel_ = label(24, this);
  copyrightLabel_ = label(10, this);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  connect(close, &QPushButton::clicked, this, &QWidget::hide);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(32, 24, 32, 16);
  layout->addWidget(titleLabel_);
  layout->addWidget(versionLabel_);
  layout->addSpacing(12);
  layout->addWidget(copyrightLabel_);
  layout->addWidget(close, 0, Qt::AlignHCenter);
}

void AboutWindow::setInfo(const AboutInfo& info) {
  titleLabel_->setText(QString::fromStdString(info.title));
  versionLabel_->setText(QString::fromStdString(info.version));
  copyrightLabel_->setText(QString::fromStdString(info.notice));
}

void AboutWindow::showCentred() {
  // The window is sized to its content first, so rect() below gives the size that is actually
  // centred.
  adjustSize();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  show();
  raise();
  activateWindow();
}

void AboutWindow::closeEvent(QCloseEvent* event) {
  // The close is refused, so the widget survives, and the window is hidden the same way Close
  // hides it.
  event->ignore();
  hide();
}

}  // namespace talvo
