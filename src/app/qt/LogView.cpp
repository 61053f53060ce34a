#include "app/qt/LogView.h"

#include <QScrollBar>
#include <QTextCursor>
#include <QTextOption>

namespace talvo {

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName(QStringLiteral("logTextView"));
  setReadOnly(true);
  // Each line is read whole: a long one wraps at the view's width (within a
  // word too, for a long path or address) instead of running on behind a
  // horizontal scroll bar.
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setMinimumSize(520, 240);
}

bool LogView::atBottom() const {
  const QScrollBar* bar = verticalScrollBar();
  return bar->value() == bar->maximum();
}

void LogView::addLine(const QString& line, bool dropOldest) {
  // Measured before the text changes.
  const bool follow = atBottom();
  const int keep = verticalScrollBar()->value();
  QTextCursor cursor(document());
  if (dropOldest && !lengths_.empty()) {
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor, lengths_.front());
    cursor.removeSelectedText();
    lengths_.pop_front();
  }
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(line);
  lengths_.push_back(static_cast<int>(line.size()));
  if (follow) {
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
  } else {
    verticalScrollBar()->setValue(keep);
  }
}

}  // namespace talvo
