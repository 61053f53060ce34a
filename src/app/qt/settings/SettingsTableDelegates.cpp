/*
 * Draws and edits the settings tables' special cells, reading and writing them only through the
 * model's roles. The combo editor is filled from ValueListRole and writes its current text back as
 * EditRole. The password editor is the default line editor with its echo mode changed. The talk
 * and listen cell paints two buttons from TalkRole and ListenRole and turns a left-button release
 * into a setData toggle of one of them. editorEvent picks the button by which side of the cell's
 * centre the click lands, the same line that talkRect and listenRect sit on either side of.
 */
#include "app/qt/settings/SettingsTableDelegates.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>

#include "app/qt/settings/SettingsTableModel.h"
#include "app/qt/settings/SettingsViewKit.h"

namespace talvo {

QWidget* ComboBoxDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
  auto* combo = new QComboBox(parent);
  // Typed text is never added to the list; it stays as the edit text, and setModelData takes it
  // from currentText, so a value outside the list still reaches the model.
  combo->setEditable(true);
  combo->setInsertPolicy(QComboBox::NoInsert);
  // Refilled each time from the current list, which follows the devices and
  // the channel labels.
  combo->addItems(index.data(SettingsTableModel::ValueListRole).toStringList());
  // The cell is narrow; the list it opens shows each entry whole.
  fitPopupToEntries(*combo);
  return combo;
}

void ComboBoxDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  auto* combo = static_cast<QComboBox*>(editor);
  const QString text = index.data(Qt::EditRole).toString();
  // MatchFixedString compares the whole string without regard to case, so a stored "mic" selects a
  // listed "Mic"; text matching no entry is shown as typed text instead, so it is not lost.
  const int at = combo->findText(text, Qt::MatchFixedString);
  if (at >= 0)
    combo->setCurrentIndex(at);
  else
    combo->setEditText(text);
}

void ComboBoxDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
  // For an editable box currentText is the edit line's text, whether it was picked from the list
  // or typed.
  model->setData(index, static_cast<QComboBox*>(editor)->currentText(), Qt::EditRole);
}

QWidget* PasswordDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const {
  QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
  // The default editor is kept if it is not a line edit; a line edit shows the text masked until
  // it has the focus and is being typed into.
  if (auto* line = qobject_cast<QLineEdit*>(editor)) line->setEchoMode(QLineEdit::PasswordEchoOnEdit);
  return editor;
}

QRect TalkListenDelegate::talkRect(const QRect& cell) {
  // Each button is a square no taller than the cell minus 6 and no wider than half the cell minus
  // 6. For the 56×24 size hint this gives min(18, 22) = 18, so two 18-pixel squares with a 4-pixel
  // gap at the centre.
  const int size = std::min(cell.height() - 6, cell.width() / 2 - 6);
  return QRect(cell.center().x() - size - 2, cell.center().y() - size / 2, size, size);
}

QRect TalkListenDelegate::listenRect(const QRect& cell) {
  const int size = std::min(cell.height() - 6, cell.width() / 2 - 6);
  return QRect(cell.center().x() + 2, cell.center().y() - size / 2, size, size);
}

void TalkListenDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem base = option;
  initStyleOption(&base, index);
  // Without its text the base paint still draws the background, selection and focus, and nothing
  // shows under the buttons.
  base.text.clear();
  QStyledItemDelegate::paint(painter, base, index);
  // The pen, brush, font and antialiasing set below are undone by restore, so they do not carry
  // over to other cells drawn with the same painter.
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  const bool talk = index.data(SettingsTableModel::TalkRole).toBool();
  const bool listen = index.data(SettingsTableModel::ListenRole).toBool();
  painter->setPen(QPen(option.palette.color(QPalette::Mid)));
  painter->setBrush(talk ? kTalkOnColour : kButtonOffColour);
  painter->drawRoundedRect(talkRect(option.rect), 3, 3);
  painter->setBrush(listen ? kListenOnColour : kButtonOffColour);
  painter->drawRoundedRect(listenRect(option.rect), 3, 3);
  painter->setPen(option.palette.color(QPalette::Text));
  QFont font = painter->font();
  font.setPointSizeF(font.pointSizeF() * 0.75);
  painter->setFont(font);
  painter->drawText(talkRect(option.rect), Qt::AlignCenter, QStringLiteral("T"));
  painter->drawText(listenRect(option.rect), Qt::AlignCenter, QStringLiteral("L"));
  painter->restore();
}

QSize TalkListenDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return {56, 24}; }

bool TalkListenDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) {
  // Only a left-button release acts; every other event, the press included, is left to the view.
  // Returning true consumes the release.
  if (event->type() != QEvent::MouseButtonRelease) return false;
  const auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::LeftButton) return false;
  const QPoint at = mouse->position().toPoint();
  const bool talkHalf = at.x() < option.rect.center().x();
  const int role = talkHalf ? SettingsTableModel::TalkRole : SettingsTableModel::ListenRole;
  // The new value is the inverse of the one shown; the model turns it into the table's talk or
  // listen command.
  model->setData(index, !index.data(role).toBool(), role);
  return true;
}

}  // namespace talvo
