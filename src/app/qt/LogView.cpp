#include "app/qt/LogView.h"

#include <QScrollBar>
#include <QTextCursor>

namespace talvo {

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName(QStringLiteral("logTextView"));
  setReadOnly(true);
  setLineWrapMode(QPlainTextEdit::NoWrap);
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
