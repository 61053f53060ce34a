#pragma once

// Cell delegates of the settings tables: a pop-up list that also takes typed
// text, a password field that shows the password only while it is edited,
// and the talk and listen buttons of a user's channel slot.

#include <QColor>
#include <QStyledItemDelegate>

namespace talvo {

// Colours of the talk and listen buttons.
inline const QColor kTalkOnColour = QColor::fromRgbF(0.0f, 0.75f, 0.0f, 1.0f);
inline const QColor kListenOnColour = QColor::fromRgbF(0.0f, 0.5f, 1.0f, 1.0f);
inline const QColor kButtonOffColour = QColor::fromRgbF(0.8f, 0.8f, 0.8f, 0.5f);

class ComboBoxDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
};

class PasswordDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class TalkListenDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // A click on the left half toggles talk, on the right half listen.
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
  // The two buttons' rectangles inside a cell.
  static QRect talkRect(const QRect& cell);
  static QRect listenRect(const QRect& cell);
};

}  // namespace talvo
