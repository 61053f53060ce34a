#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include "app/core/settings/SettingsWindowController.h"
#include "app/qt/settings/SettingsViewKit.h"

namespace talvo {

// The tally and GPIO view: source types, addresses and ports, their status
// lamps, the include-feed option, and below them the users' tally and GPIO
// table (hosted, built elsewhere).
class TallyGPIOSettingsView final : public QWidget {
  Q_OBJECT
 public:
  explicit TallyGPIOSettingsView(SettingsWindowController& controller, QWidget* parent = nullptr);
  void refresh(bool force = false);
  // The users' tally and GPIO table; replaces an earlier one.
  void setTableView(QWidget* table);

 private:
  void fieldLeft(QLineEdit* field, TallyGPIOField which);

  SettingsWindowController& controller_;
  QComboBox* tallyType_;
  QLineEdit* tallyIPAddress_;
  QLineEdit* tallyPort_;
  QLabel* tallyStatusLabel_;
  QLabel* tallyStatusIndicator_;
  QLabel* addressOfTallyLabel_;
  QLabel* tallyPortLabel_;
  QComboBox* gpioType_;
  QLineEdit* gpioIPAddress_;
  QLineEdit* gpioPort_;
  QCheckBox* includeFeed_;
  QLabel* gpioStatusLabel_;
  QLabel* gpioStatusIndicator_;
  QLabel* addressOfGPIOLabel_;
  QLabel* portOfGPIOLabel_;
  QVBoxLayout* tableSlot_;
  QWidget* table_ = nullptr;
  RuleText tallyAddressText_, tallyPortText_, gpioAddressText_, gpioPortText_;
};

}  // namespace talvo
