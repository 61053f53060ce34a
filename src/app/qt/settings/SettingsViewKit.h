#pragma once

// Small pieces the settings views share: the status lamps, and fields that
// take a text from the rules only when the rules changed it, so that a
// refresh never overwrites what the user is typing elsewhere.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QString>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

// A lamp drawn in the colour of its image name ("server_status_connected"
// green, "..._inprogress" amber, "..._error" red, anything else grey). The
// image name is kept as the label's object property "lamp" for tests.
void setStatusLamp(QLabel& lamp, std::string_view imageName);

inline QString qs(const std::string& text) { return QString::fromStdString(text); }

// Refills a combo box's items when they differ, without signals.
void setComboItems(QComboBox& combo, const std::vector<std::string>& items);
void selectComboIndex(QComboBox& combo, int index);
// The combo box's pop-up list at least as wide as its longest entry, however
// narrow the box itself (a table cell): no entry is cut short. Call again
// after the items changed.
void fitPopupToEntries(QComboBox& combo);

// A text the rules own: applied when the rules' value changed since it was
// last applied, or when forced (right after the field's own handler ran).
class RuleText {
 public:
  template <class Field>
  void apply(Field& field, const std::string& value, bool force = false) {
    if (!force && applied_ && last_ == value) return;
    last_ = value;
    applied_ = true;
    const QSignalBlocker block(&field);
    setText(field, qs(value));
  }

 private:
  static void setText(QLineEdit& field, const QString& text) { field.setText(text); }
  static void setText(QComboBox& field, const QString& text) { field.setEditText(text); }
  static void setText(QPlainTextEdit& field, const QString& text) { field.setPlainText(text); }

  std::string last_;
  bool applied_ = false;
};

}  // namespace talvo
