#pragma once

// The log view: the shell's last 200 lines. A new line follows the view to
// the bottom only when it was already there, so a user reading older lines
// is not moved.

#include <QPlainTextEdit>
#include <deque>

namespace talvo {

class LogView final : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit LogView(QWidget* parent = nullptr);
  // Appends one whole line (it ends with a line break); `dropOldest` takes
  // the oldest line away first.
  void addLine(const QString& line, bool dropOldest);
  bool atBottom() const;

 private:
  std::deque<int> lengths_;  // of each shown line, in this view's characters
};

}  // namespace talvo
