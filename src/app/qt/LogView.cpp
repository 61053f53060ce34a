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
  const bool follow = following();
  const int keep = verticalScrollBar()->value();
  QTextCursor cursor(document());
  if (dropOldest && !blocks_.empty()) {
    // Whole blocks, not a count of characters: a cursor steps over a letter
    // with its combining mark, or an emoji, as one character however many
    // UTF-16 units it takes, and would eat into the next line.
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, blocks_.front());
    cursor.removeSelectedText();
    blocks_.pop_front();
  }
  const int before = document()->blockCount();
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(line);
  blocks_.push_back(document()->blockCount() - before);
  if (follow) {
    scrollToNewest();
  } else {
    verticalScrollBar()->setValue(keep);
  }
}

void LogView::scrollToNewest() { verticalScrollBar()->setValue(verticalScrollBar()->maximum()); }

void LogView::showEvent(QShowEvent* event) {
  // The first showing scrolls to the view's own cursor, at the top; a view
  // that was following goes back to the newest line after it.
  QPlainTextEdit::showEvent(event);
  if (following_) scrollToNewest();
}

void LogView::hideEvent(QHideEvent* event) {
  following_ = atBottom();
  QPlainTextEdit::hideEvent(event);
}

void LogView::resizeEvent(QResizeEvent* event) {
  // Wrapping at the new width changes how many lines there are below.
  const bool follow = following();
  QPlainTextEdit::resizeEvent(event);
  if (follow) scrollToNewest();
}

}  // namespace talvo
