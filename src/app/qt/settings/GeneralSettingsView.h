#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QWidget>

#include "app/core/settings/SettingsWindowController.h"
#include "app/qt/settings/SettingsViewKit.h"

namespace talvo {

// The general view: server name, UDP port, audio devices, feed input,
// sample rate, network interface and the general options.
class GeneralSettingsView final : public QWidget {
  Q_OBJECT
 public:
  explicit GeneralSettingsView(SettingsWindowController& controller, QWidget* parent = nullptr);
  // Shows the record; `force` also overwrites the text fields.
  void refresh(bool force = false);
  // The keyboard to the input device list (kept while the window is hidden:
  // it has it when the window next becomes active).
  void focusInputDevice() { inputDevice_->setFocus(Qt::OtherFocusReason); }

 private:
  QCheckBox* optionBox(const char* name, const QString& text, SettingsOption option);

  SettingsWindowController& controller_;
  QLineEdit* serverName_;
  QLineEdit* udpPort_;
  QComboBox* inputDevice_;
  QComboBox* programFeed_;
  QComboBox* outputDevice_;
  QComboBox* sampleRate_;
  QComboBox* networkInterface_;
  std::vector<std::pair<QCheckBox*, SettingsOption>> options_;
  RuleText serverNameText_, udpPortText_;
};

}  // namespace talvo
