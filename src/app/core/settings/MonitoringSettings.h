#pragma once

// The backup-and-monitoring view: the encryption, online-backup and
// monitoring switches with their confirmations, the weekly quiet windows,
// the e-mail addresses and phone numbers that receive alerts, the three
// alert texts, the repeat settings, the test button and the three lamps.
// Every change is written to the preference record and saved at once (which
// marks an online backup as pending); what the monitoring service sees is
// also marked for sending to it.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/settings/SettingsWindowSeams.h"
#include "model/KeyedArchive.h"
#include "model/ZRKConfiguration.h"

namespace talvo {

// Whole-text checks of a contact: an address like "name@host.tld" with a
// top-level part of 2 to 4 letters; a number of 6 to 14 digits, or "+" or
// "00" and 6 to 14 digits, once brackets, hyphens, dots and spaces are gone.
bool validateEmailWithString(const std::string& text);
bool validatePhone(const std::string& text);

// Enabled states of the view's controls.
struct MonitoringEnabling {
  bool blackoutButtons = false;
  std::array<bool, 7> dayPickers{};  // a day's start and stop pickers
  bool repeatCombo = false;
  bool repeatTimesCombo = false;
  bool textTypeCombo = false;
  bool subjectAndContent = false;
  bool contactCombos = false;
  bool deleteEmailButton = false;
  bool deleteNumberButton = false;
  bool testButton = false;
};

struct SwitchState {
  bool enabled = true;
  bool checked = false;
};

class MonitoringSettings {
 public:
  static constexpr int kTextTypeCount = 3;

  explicit MonitoringSettings(SettingsContext& context);

  // Told after every change the view must show (a refreshed control, a
  // switch set back after a declined question, a lamp).
  void setChangedObserver(std::function<void()> observer) { changed_ = std::move(observer); }

  static const std::vector<std::string>& textTypeItems();
  static const std::vector<std::string>& repeatItems();
  static const std::vector<std::string>& repeatTimesItems();

  // Fills the view's own state from the record (after a load or restore).
  void setControlsFromPreference();
  // setKavorEnableDisables: enabling, the monitoring client's switch, the
  // backup lamp.
  void refresh();

  // ---- Switches: the state the user gave the switch ----
  void enableEncryptionChanged(bool on);
  void enableOnlineBackupChanged(bool on);
  void enableMonitoringChanged(bool on);

  // ---- Quiet windows ----
  void blackoutChanged(int tag, bool on);       // tags 0..6, Sunday first
  void timePickerChanged(int tag, Date value);  // tags 0..13: 2d start, 2d + 1 stop

  // ---- Contacts: the combo box's text ----
  void emailChanged(const std::string& text);
  void emailDelete(const std::string& text);
  void phoneNumberChanged(const std::string& text);
  void phoneDelete(const std::string& text);

  // ---- Alert texts and repeats ----
  void textTypeChosen(int index);
  void repeatChosen(int index);
  void repeatTimesChosen(int index);
  void subjectChanged(const std::string& text);
  void contentChanged(const std::string& text);

  // ---- Test and the monitoring client's results (main thread) ----
  void kavorTest();
  void monitorTestResult(bool success, const std::string& errorString);
  void monitorStatus(bool success);
  // The configuration's backup lamp changed.
  void setBackupIndicator(BackupIndicator indicator);
  // The shell's backup lamp: the indicator's image, or "server_status_error"
  // after a failed upload. `image` is one of the lamp constants.
  void setOnlineBackupLamp(std::string_view image);

  // ---- What the view shows ----
  MonitoringEnabling enabling() const;
  SwitchState encryptionSwitch() const;
  SwitchState onlineBackupSwitch() const;
  SwitchState monitoringSwitch() const;
  // The restricted-user-list option: fixed by leave-TCP-open while
  // encryption is on.
  SwitchState anonymousListSwitch() const;
  std::string_view encryptionLamp() const;
  std::string_view onlineBackupLamp() const;
  std::string_view monitoringLamp() const { return monitoringLamp_; }
  const std::string& emailText() const { return emailText_; }
  const std::string& phoneText() const { return phoneText_; }
  std::string emailPlaceholder() const;
  std::string phonePlaceholder() const;
  const std::string& subjectText() const { return subjectText_; }
  const std::string& contentText() const { return contentText_; }
  int repeatIndex() const;
  int repeatTimesIndex() const;

 private:
  struct ContactList;
  static const ContactList& emails();
  static const ContactList& phones();
  void contactChanged(const ContactList& list, const std::string& text);
  void contactDelete(const ContactList& list, const std::string& text);
  void setKavorTextByType();
  void alertTextChanged(bool subject, const std::string& text);
  void save();
  void changed() {
    if (changed_) changed_();
  }
  void confirm(SettingsAlert alert, std::function<void()> yes);
  void tell(SettingsAlert::Style style, std::string title, std::string text);
  ZRKUserPreference& preference() { return context_.configuration.userPreference(); }
  const ZRKUserPreference& preference() const { return context_.configuration.userPreference(); }

  SettingsContext& context_;
  std::function<void()> changed_;
  std::string emailText_;
  std::string phoneText_;
  bool deleteEmailEnabled_ = false;
  bool deleteNumberEnabled_ = false;
  std::string subjectText_;
  std::string contentText_;
  std::string_view monitoringLamp_;
  std::string_view onlineBackupLamp_ = backupIndicatorImage(BackupIndicator::none);
};

}  // namespace talvo
