#pragma once

// The log view: the shell's last 200 lines. A new line follows the view to
// the bottom only when it was already there, so a user reading older lines
// is not moved; a view that comes back into sight (its page chosen again,
// its window brought back) is where it was left: following, at the newest
// line.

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
  // Whether the view keeps to the newest line: measured while it is seen,
  // kept from its last sight while it is not.
  bool following() const { return isVisible() ? atBottom() : following_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void scrollToNewest();

  // Text blocks of each shown line: a message may hold line breaks of its
  // own, and the oldest line goes whole, however its characters are made.
  std::deque<int> blocks_;
  bool following_ = true;
};

}  // namespace talvo
