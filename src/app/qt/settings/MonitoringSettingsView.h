/*
 * Declares the monitoring page. Its widget pointers are set once by the four build functions
 * called from the constructor; after that, refresh only rewrites their content. Blackout boxes sit
 * in a fixed array by weekday from Sunday, and pickers sit by tag 2 * day + half.
 */
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QWidget>
#include <array>

#include "app/core/settings/SettingsWindowController.h"
#include "app/qt/settings/SettingsViewKit.h"

namespace talvo {

// The backup-and-monitoring view: the three switches with their lamps, the
// weekly quiet windows, the alert contacts, the alert texts and repeats,
// and the test button.
class MonitoringSettingsView final : public QWidget {
  Q_OBJECT
 public:
  explicit MonitoringSettingsView(SettingsWindowController& controller, QWidget* parent = nullptr);
  // force goes to each RuleText; submitting or deleting a contact refreshes with true.
  void refresh(bool force = false);

 protected:
  // Acts only on focus loss of kavorContent_; every event is passed on.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* buildSwitches();
  QWidget* buildQuietWindows();
  QWidget* buildContacts();
  QWidget* buildAlertTexts();
  void timeEdited(int tag);

  SettingsWindowController& controller_;
  QCheckBox* enableEncryptionButton_;
  QCheckBox* enableOnlineBackupButton_;
  QCheckBox* enableMonitoringButton_;
  QLabel* kavorEncryptionIndicator_;
  QLabel* kavorOnlineBackupIndicator_;
  QLabel* kavorMonitoringIndicator_;
  std::array<QCheckBox*, 7> blackoutButtons_{};
  std::array<QTimeEdit*, 14> timePickers_{};
  QComboBox* kavorEmailCombo_;
  QComboBox* kavorPhoneNumbersCombo_;
  QPushButton* deleteEmailButton_;
  QPushButton* deleteNumberButton_;
  QComboBox* kavorTextTypeCombo_;
  QLineEdit* kavorSubject_;
  QPlainTextEdit* kavorContent_;
  QComboBox* kavorRepeatCombo_;
  QComboBox* kavorRepeatTimesCombo_;
  QPushButton* kavorTestButton_;
  // One RuleText for each free-text field, used by refresh.
  RuleText emailText_, phoneText_, subjectText_, contentText_;
};

}  // namespace talvo
