#pragma once

#include <QCheckBox>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <utility>
#include <vector>

#include "app/core/settings/SettingsWindowController.h"

namespace talvo {

// The advanced view: ultra-low-latency mode, exclusive use of the output
// device, and leaving the TCP port open while encryption is on.
// Below them, the record button: on, device input 1 is recorded to
// TalvoRecord.wav; off, the recording ends.
class AdvancedSettingsView final : public QWidget {
  Q_OBJECT
 public:
  explicit AdvancedSettingsView(SettingsWindowController& controller, QWidget* parent = nullptr);
  void refresh();
  // What the record button asks for (the engine's recording switch).
  void setRecordHandler(std::function<void(bool on)> handler) { record_ = std::move(handler); }
  QPushButton* recordButton() const { return recordButton_; }

 private:
  SettingsWindowController& controller_;
  std::vector<std::pair<QCheckBox*, SettingsOption>> options_;
  QPushButton* recordButton_;
  std::function<void(bool)> record_;
};

}  // namespace talvo
