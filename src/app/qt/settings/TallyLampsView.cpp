/*
 * Lays out kTallyCount lamp cells in rows of 16, each holding a 12 by 12 picture label and its
 * smaller number, and starts every lamp grey. setLamp reduces any image name to one of three,
 * stores it, and redraws the lamp's pixmap, its "lamp" property and its tooltip from that stored
 * name.
 */
#include "app/qt/settings/TallyLampsView.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

namespace talvo {

namespace {

// Cell i goes to row i / 16 and column i % 16; for example i = 16, which is lamp 17, lands in row
// 1, column 0.
constexpr int kColumns = 16;

// Any name other than the red and green ones paints grey.
QPixmap lampPixmap(std::string_view image) {
  QColor colour(170, 170, 170);
  if (image == "circle-red") colour = QColor(215, 40, 40);
  if (image == "circle-green") colour = QColor(40, 180, 60);
  QPixmap pixmap(12, 12);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(colour.darker(130));
  painter.setBrush(colour);
  painter.drawEllipse(1, 1, 10, 10);
  return pixmap;
}

QString lampState(std::string_view image) {
  if (image == "circle-red") return TallyLampsView::tr("program");
  if (image == "circle-green") return TallyLampsView::tr("preview");
  return TallyLampsView::tr("off");
}

}  // namespace

TallyLampsView::TallyLampsView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("tallyLamps"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* box = new QGroupBox(tr("Tally (red: program, green: preview)"), this);
  auto* grid = new QGridLayout(box);
  grid->setHorizontalSpacing(6);
  grid->setVerticalSpacing(2);
  for (int i = 0; i < kTallyCount; ++i) {
    auto* cell = new QWidget(box);
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    auto* lamp = new QLabel(cell);
    lamp->setObjectName(QStringLiteral("tally%1Image").arg(i + 1));
    lamp->setFixedSize(12, 12);
    auto* number = new QLabel(QString::number(i + 1), cell);
    QFont small = number->font();
    // The number is drawn at 0.8 of the label's own point size.
    small.setPointSizeF(small.pointSizeF() * 0.8);
    number->setFont(small);
    row->addWidget(lamp);
    row->addWidget(number);
    row->addStretch(1);
    grid->addWidget(cell, i / kColumns, i % kColumns);
    labels_[static_cast<std::size_t>(i)] = lamp;
    setLamp(i + 1, "circle-grey");
  }
  outer->addWidget(box);
}

void TallyLampsView::setLamp(int lamp, std::string_view image) {
  if (lamp < 1 || lamp > kTallyCount) return;
  const auto at = static_cast<std::size_t>(lamp - 1);
  // Kept as one of the three names, whoever owned the text handed in.
  images_[at] = image == "circle-red" ? "circle-red" : image == "circle-green" ? "circle-green" : "circle-grey";
  QLabel* label = labels_[at];
  label->setPixmap(lampPixmap(images_[at]));
  label->setProperty("lamp", QString::fromLatin1(images_[at].data(), static_cast<int>(images_[at].size())));
  label->setToolTip(tr("Tally %1: %2").arg(lamp).arg(lampState(images_[at])));
}

}  // namespace talvo
