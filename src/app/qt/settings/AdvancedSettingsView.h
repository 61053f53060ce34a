#pragma once

#include <QCheckBox>
#include <QWidget>
#include <utility>
#include <vector>

#include "app/core/settings/SettingsWindowController.h"

namespace talvo {

// The advanced view: ultra-low-latency mode, exclusive use of the output
// device, and leaving the TCP port open while encryption is on.
class AdvancedSettingsView final : public QWidget {
  Q_OBJECT
 public:
  explicit AdvancedSettingsView(SettingsWindowController& controller, QWidget* parent = nullptr);
  void refresh();

 private:
  SettingsWindowController& controller_;
  std::vector<std::pair<QCheckBox*, SettingsOption>> options_;
};

}  // namespace talvo
