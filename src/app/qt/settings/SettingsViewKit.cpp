#include "app/qt/settings/SettingsViewKit.h"

#include <QAbstractItemView>
#include <QColor>
#include <QFontMetrics>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <algorithm>

namespace talvo {

void setStatusLamp(QLabel& lamp, std::string_view imageName) {
  QColor colour(150, 150, 150);
  if (imageName == "server_status_connected") {
    colour = QColor(40, 180, 60);
  } else if (imageName == "server_status_inprogress") {
    colour = QColor(235, 165, 20);
  } else if (imageName == "server_status_error") {
    colour = QColor(215, 40, 40);
  }
  QPixmap pixmap(14, 14);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(colour.darker(130));
  painter.setBrush(colour);
  painter.drawEllipse(1, 1, 12, 12);
  painter.end();
  lamp.setPixmap(pixmap);
  // The tool tip is the view's own (what each colour means), never the image name.
  lamp.setProperty("lamp", QString::fromUtf8(imageName.data(), static_cast<int>(imageName.size())));
}

void setComboItems(QComboBox& combo, const std::vector<std::string>& items) {
  QStringList wanted;
  for (const std::string& item : items) wanted.push_back(qs(item));
  QStringList current;
  for (int i = 0; i < combo.count(); ++i) current.push_back(combo.itemText(i));
  if (current == wanted) return;
  const QSignalBlocker block(&combo);
  const QString edit = combo.isEditable() ? combo.currentText() : QString();
  combo.clear();
  combo.addItems(wanted);
  if (combo.isEditable()) combo.setEditText(edit);
  fitPopupToEntries(combo);
}

void fitPopupToEntries(QComboBox& combo) {
  QAbstractItemView* list = combo.view();
  int widest = 0;
  const QFontMetrics metrics(list->font());
  for (int i = 0; i < combo.count(); ++i) widest = std::max(widest, metrics.horizontalAdvance(combo.itemText(i)));
  // The entries' own margins (generous: a check mark may sit beside the
  // current one), the list's frame and room for a scroll bar.
  constexpr int kEntryMargins = 32;
  const int extra = 2 * list->frameWidth() + list->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + kEntryMargins;
  // The list's own frame sizes itself from the box; only a minimum on it
  // holds when the pop-up opens.
  list->setMinimumWidth(widest + extra);
  if (QWidget* frame = list->parentWidget()) frame->setMinimumWidth(widest + extra);
}

void selectComboIndex(QComboBox& combo, int index) {
  const QSignalBlocker block(&combo);
  combo.setCurrentIndex(index >= 0 && index < combo.count() ? index : -1);
}

}  // namespace talvo
