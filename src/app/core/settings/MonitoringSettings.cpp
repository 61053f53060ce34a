/*
 * Turns the backup-and-monitoring view's edits into changes of the shared preference record, which
 * the configuration in the settings context holds, and tells the view through the changed
 * observer. Switches that are turned off and contact deletions go through confirm(), whose answer
 * arrives later through the alert presenter, so each answer reads the record again before it acts.
 * Both contact lists run through one routine, driven by a ContactList of member pointers and
 * message texts. save() writes the preferences and marks the monitor's configuration dirty.
 * refresh() recomputes the delete buttons, the monitor's enabled state and the backup indicator,
 * then notifies the view.
 */
#include "app/core/settings/MonitoringSettings.h"

#include <algorithm>
#include <regex>

#include "app/core/settings/FieldEnabling.h"
#include "model/ConfigurationEngine.h"

namespace talvo {

namespace {

// Button indices as the alerts below order them: "Yes" is second in confirm()'s {"No", "Yes"}, and
// "Default" is second in the blank-text alert's {"OK", "Default"}.
constexpr std::size_t kYesButton = 1;
constexpr std::size_t kDefaultButton = 1;

const char* const kUnavailableText =
    "This server is running on a computer that does not support AES hardware instructions.\n\nThe computer must "
    "contain an Intel Westmere series processor (2011) or later, or Apple silicon";

// A text of only spaces and tabs counts as blank, so it leaves the delete button off.
bool blank(const std::string& text) { return trimSpacesAndTabs(text).empty(); }

std::string replaceMarker(std::string format, const std::string& value) {
  const auto at = format.find("%@");
  if (at != std::string::npos) format.replace(at, 2, value);
  return format;
}

}  // namespace

// Longer texts are refused before the pattern runs: the matcher recurses
// per character and an address has at most 254.
constexpr std::size_t kMaxEmailLength = 254;
// Bounds the phone text before its separators are stripped, for the same reason as the address
// limit.
constexpr std::size_t kMaxPhoneLength = 64;

bool validateEmailWithString(const std::string& text) {
  if (text.size() > kMaxEmailLength) return false;
  static const std::regex pattern(R"([A-Z0-9a-z\._%+-]+@([A-Za-z0-9-]+\.)+[A-Za-z]{2,4})");
  return std::regex_match(text, pattern);
}

bool validatePhone(const std::string& text) {
  if (text.size() > kMaxPhoneLength) return false;
  static const std::regex pattern(R"(^((\+)|(00))[0-9]{6,14}|[0-9]{6,14}$)");
  // Strips the separators before matching, so "(0171) 555-1234" becomes "01715551234", which has
  // 11 digits and passes the unprefixed branch. Any other character, such as a letter, is kept and
  // makes the match fail.
  std::string digits;
  for (const char c : text) {
    if (c != '(' && c != ')' && c != '-' && c != '.' && c != ' ') digits.push_back(c);
  }
  return std::regex_match(digits, pattern);
}

// One of the two contact lists and its texts.
struct MonitoringSettings::ContactList {
  // Member pointers let contactChanged and contactDelete reach either list's stored entries, field
  // text and delete-button flag through the same code. emails() and phones() supply the two static
  // instances.
  std::vector<std::string> ZRKUserPreference::*entries;
  std::string MonitoringSettings::*text;
  bool MonitoringSettings::*deleteEnabled;
  // A whole-text check that runs on the trimmed text before an entry is added. Each of the two
  // message formats carries one "%@" for that text.
  bool (*validate)(const std::string&);
  const char* invalidTitle;
  const char* invalidText;
  const char* deleteTitle;
  const char* deleteText;
};

// The lamp shows none until monitorStatus reports. The field texts are loaded from the record at
// once.
MonitoringSettings::MonitoringSettings(SettingsContext& context) : context_(context), monitoringLamp_(kLampNone) {
  setControlsFromPreference();
}

const std::vector<std::string>& MonitoringSettings::textTypeItems() {
  static const std::vector<std::string> items{"Connection Lost", "System Error", "Connection Recovered"};
  return items;
}

const std::vector<std::string>& MonitoringSettings::repeatItems() {
  static const std::vector<std::string> items{"Don't Repeat", "5", "10", "15", "30", "60"};
  return items;
}

const std::vector<std::string>& MonitoringSettings::repeatTimesItems() {
  static const std::vector<std::string> items{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
  return items;
}

// Clears both contact fields, which turns both delete buttons off, and reloads the subject and
// content of the current alert type.
void MonitoringSettings::setControlsFromPreference() {
  emailText_.clear();
  phoneText_.clear();
  deleteEmailEnabled_ = false;
  deleteNumberEnabled_ = false;
  setKavorTextByType();
}

// A missing monitor only skips the dirty mark; the preferences are saved either way.
void MonitoringSettings::save() {
  context_.configuration.saveUserPreferencesOnly(true, true);
  if (context_.monitor) context_.monitor->makeConfigDirty();
}

// The delete buttons follow whether each field holds any non-blank text. The configuration then
// recomputes its backup indicator before the view is told.
void MonitoringSettings::refresh() {
  if (context_.monitor) context_.monitor->setEnabled(preference().enableMonitoring);
  deleteEmailEnabled_ = !blank(emailText_);
  deleteNumberEnabled_ = !blank(phoneText_);
  context_.configuration.setBackupIndicator();
  changed();
}

// Always a warning with No and Yes, whatever style or buttons the caller set. yes runs only for
// the second button, and the observer is told on every answer.
void MonitoringSettings::confirm(SettingsAlert alert, std::function<void()> yes) {
  alert.style = SettingsAlert::Style::warning;
  alert.buttons = {"No", "Yes"};
  context_.alerts.present(alert, [this, yes = std::move(yes)](std::size_t button) {
    if (button == kYesButton) yes();
    // A declined switch shows its stored state again.
    changed();
  });
}

// A notice with a single OK button; any answer only refreshes the view.
void MonitoringSettings::tell(SettingsAlert::Style style, std::string title, std::string text) {
  context_.alerts.present(SettingsAlert{style, std::move(title), std::move(text), {"OK"}},
                          [this](std::size_t) { changed(); });
}

// ---- Switches ----

void MonitoringSettings::enableEncryptionChanged(bool on) {
  // The switch already matches the record, as it does when the view sets it back, so nothing is
  // asked.
  if (on == preference().enableEncryption) return;
  auto flip = [this, on] {
    // The answer may come after a restore changed the flag.
    if (preference().enableEncryption == on) return;
    preference().enableEncryption = on;
    save();
    refresh();
    // The engine gets the whole record after it has been saved and refreshed.
    if (context_.engine) context_.engine->newFeatureSettings(preference());
  };
  // Turning off always asks. Turning on asks only where encryption is available; otherwise the
  // critical notice is shown, the record is left as it is, and the notice's changed() sets the
  // switch back.
  if (!on) {
    confirm({SettingsAlert::Style::warning, "Disable Data Encryption",
             "This will disable data encryption for all Talvo Clients and will expose the system to MITM "
             "(man-in-the-middle) attacks.\n\nAll clients will continue with encrypted connections until they "
             "logout.\n\nDo you wish to disable data encryption?"},
            flip);
  } else if (preference().encryptionIsAvailable) {
    confirm({SettingsAlert::Style::warning, "Enable Data Encryption",
             "This will enforce data encryption for all Talvo Clients to protect the system against MITM "
             "(man-in-the-middle) attacks.\n\nAll clients will be disconnected momentarily.\n\nDo you wish to "
             "enable data encryption?"},
            flip);
  } else {
    tell(SettingsAlert::Style::critical, "Data Encryption is Unavailable", kUnavailableText);
  }
}

void MonitoringSettings::enableOnlineBackupChanged(bool on) {
  if (on == preference().enableOnlineBackup) return;
  auto flip = [this, on] {
    if (preference().enableOnlineBackup == on) return;
    preference().enableOnlineBackup = on;
    save();
    refresh();
  };
  // Turning backups on takes effect with no question; only turning them off is confirmed.
  if (on) {
    flip();
    return;
  }
  confirm({SettingsAlert::Style::warning, "Disable Talvo Server Online Backups",
           "This will disable automatic Talvo Server online backups and will expose you to configuration data "
           "loss in the event of a system crash.\n\nDo you wish to disable online backups?"},
          flip);
}

void MonitoringSettings::enableMonitoringChanged(bool on) {
  if (on == preference().enableMonitoring) return;
  auto flip = [this, on] {
    if (preference().enableMonitoring == on) return;
    preference().enableMonitoring = on;
    // Switching off clears the monitoring lamp, just as monitorStatus would while monitoring is
    // off, and the system then reschedules the monitor.
    if (!on) monitoringLamp_ = kLampNone;
    save();
    refresh();
    if (context_.system) context_.system->resetMonitorSchedule();
  };
  // As with encryption, turning off asks first. Turning on needs encryptionIsAvailable, but here
  // no question is asked.
  if (!on) {
    confirm({SettingsAlert::Style::warning, "Disable Talvo Server Monitoring",
             "This will disable Talvo Server system monitoring, and you will no longer receive email or SMS alerts "
             "if your network or system fails.\n\nDo you wish to disable system monitoring?"},
            flip);
  } else if (preference().encryptionIsAvailable) {
    flip();
  } else {
    tell(SettingsAlert::Style::critical, "Online Monitoring is Unavailable", kUnavailableText);
  }
}

// ---- Quiet windows ----

void MonitoringSettings::blackoutChanged(int tag, bool on) {
  // Tags outside 0..6 are ignored, and an unchanged flag saves nothing.
  if (tag < 0 || tag > 6) return;
  bool& flag = preference().blackout[static_cast<std::size_t>(tag)];
  if (flag == on) return;
  flag = on;
  // Saves and refreshes before marking the monitor dirty, so enabling() already shows the day's
  // pickers with the new flag.
  context_.configuration.saveUserPreferencesOnly(true, true);
  refresh();
  if (context_.monitor) context_.monitor->makeConfigDirty();
}

void MonitoringSettings::timePickerChanged(int tag, Date value) {
  if (tag < 0 || tag > 13) return;
  // Each day has two tags: tag 5 gives day 2 and, being odd, its stop time. Every pick saves, even
  // when the time is the same.
  const auto day = static_cast<std::size_t>(tag / 2);
  if (tag % 2 == 0) {
    preference().startTime[day] = value;
  } else {
    preference().stopTime[day] = value;
  }
  save();
}

// ---- Contacts ----

const MonitoringSettings::ContactList& MonitoringSettings::emails() {
  // Built once and shared. The delete callbacks capture a reference to it, which stays valid for
  // the program's life.
  static const ContactList list{&ZRKUserPreference::emailArray,
                                &MonitoringSettings::emailText_,
                                &MonitoringSettings::deleteEmailEnabled_,
                                validateEmailWithString,
                                "Invalid Email Format",
                                "'%@' is not in the correct format.\n\nPlease re-enter the email address",
                                "Delete Email Address",
                                "Do you wish to delete the email '%@' from the notification list?"};
  return list;
}

const MonitoringSettings::ContactList& MonitoringSettings::phones() {
  static const ContactList list{&ZRKUserPreference::phoneArray,
                                &MonitoringSettings::phoneText_,
                                &MonitoringSettings::deleteNumberEnabled_,
                                validatePhone,
                                "Invalid Phone Number Format",
                                "'%@' is not in the correct format.\n\nPlease re-enter the phone number",
                                "Delete Phone Number",
                                "Do you wish to delete the phone number '%@' from the SMS notification list?"};
  return list;
}

void MonitoringSettings::contactChanged(const ContactList& list, const std::string& typed) {
  // The field keeps the raw typed text, while the checks and the stored entries use the trimmed
  // text.
  std::string& fieldText = this->*list.text;
  bool& deleteEnabled = this->*list.deleteEnabled;
  fieldText = typed;
  const std::string text = trimSpacesAndTabs(typed);
  if (text.empty()) {
    deleteEnabled = false;
    changed();
    return;
  }
  // A malformed entry keeps the typed text in the field and leaves the delete button as it was, so
  // the user can correct it.
  if (!list.validate(text)) {
    tell(SettingsAlert::Style::critical, list.invalidTitle, replaceMarker(list.invalidText, text));
    return;
  }
  std::vector<std::string>& entries = preference().*list.entries;
  // An entry already listed, by settingsNameEqual, is not added again. The delete button is
  // enabled instead so that entry can be removed.
  if (std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return settingsNameEqual(e, text); })) {
    deleteEnabled = true;
    changed();
    return;
  }
  // A new entry is appended in the order typed, the field is cleared and the record saved, so the
  // placeholder count grows by one.
  entries.push_back(text);
  fieldText.clear();
  deleteEnabled = false;
  save();
  changed();
}

void MonitoringSettings::contactDelete(const ContactList& list, const std::string& typed) {
  std::string& fieldText = this->*list.text;
  fieldText = typed;
  const std::string text = trimSpacesAndTabs(typed);
  if (text.empty()) {
    this->*list.deleteEnabled = false;
    changed();
    return;
  }
  const std::vector<std::string>& entries = preference().*list.entries;
  const auto match =
      std::find_if(entries.begin(), entries.end(), [&](const std::string& e) { return settingsNameEqual(e, text); });
  // Text that names no stored entry is simply cleared, with no question asked.
  if (match == entries.end()) {
    fieldText.clear();
    changed();
    return;
  }
  // The question quotes the entry as stored, which can differ from the typed text where
  // settingsNameEqual treats the two as equal.
  confirm({SettingsAlert::Style::warning, list.deleteTitle, replaceMarker(list.deleteText, *match)},
          [this, &list, text] {
            // Looked up again: the list may have changed while the question was open.
            std::vector<std::string>& current = preference().*list.entries;
            const auto entry = std::find_if(current.begin(), current.end(),
                                            [&](const std::string& e) { return settingsNameEqual(e, text); });
            // The entry is already gone, so nothing is saved.
            if (entry == current.end()) return;
            current.erase(entry);
            this->*list.text = "";
            this->*list.deleteEnabled = false;
            // confirm() tells the view once this has run.
            save();
          });
}

void MonitoringSettings::emailChanged(const std::string& text) { contactChanged(emails(), text); }
void MonitoringSettings::emailDelete(const std::string& text) { contactDelete(emails(), text); }
void MonitoringSettings::phoneNumberChanged(const std::string& text) { contactChanged(phones(), text); }
void MonitoringSettings::phoneDelete(const std::string& text) { contactDelete(phones(), text); }

// ---- Alert texts and repeats ----

void MonitoringSettings::setKavorTextByType() {
  const ZRKUserPreference& p = preference();
  // Types 0, 1 and 2 follow textTypeItems(): lost, error and recovered. Any other stored value
  // shows empty fields.
  switch (p.kavorTextType) {
    case 0:
      subjectText_ = p.kavorSubjectLost;
      contentText_ = p.kavorContentLost;
      break;
    case 1:
      subjectText_ = p.kavorSubjectError;
      contentText_ = p.kavorContentError;
      break;
    case 2:
      subjectText_ = p.kavorSubjectRecovered;
      contentText_ = p.kavorContentRecovered;
      break;
    default:
      subjectText_.clear();
      contentText_.clear();
  }
}

namespace {

// The stored text of a type and its built-in default; none for another type.
struct AlertTextSlot {
  // Stays null for an unknown type, and callers skip such a slot.
  std::string* stored = nullptr;
  const char* builtIn = nullptr;
};

// Returns a pointer into p so callers can write through it.
AlertTextSlot alertTextSlot(ZRKUserPreference& p, bool subject) {
  switch (p.kavorTextType) {
    case 0:
      return subject ? AlertTextSlot{&p.kavorSubjectLost, ZRKUserPreference::defaultKavorSubjectLost}
                     : AlertTextSlot{&p.kavorContentLost, ZRKUserPreference::defaultKavorContentLost};
    case 1:
      return subject ? AlertTextSlot{&p.kavorSubjectError, ZRKUserPreference::defaultKavorSubjectError}
                     : AlertTextSlot{&p.kavorContentError, ZRKUserPreference::defaultKavorContentError};
    case 2:
      return subject ? AlertTextSlot{&p.kavorSubjectRecovered, ZRKUserPreference::defaultKavorSubjectRecovered}
                     : AlertTextSlot{&p.kavorContentRecovered, ZRKUserPreference::defaultKavorContentRecovered};
    default:
      return {};
  }
}

}  // namespace

// The field shows the raw text. A non-blank trimmed text is stored only when it differs, so
// retyping the same words saves nothing.
void MonitoringSettings::alertTextChanged(bool subject, const std::string& typed) {
  (subject ? subjectText_ : contentText_) = typed;
  const std::string text = trimSpacesAndTabs(typed);
  if (!text.empty()) {
    const AlertTextSlot slot = alertTextSlot(preference(), subject);
    if (slot.stored != nullptr && *slot.stored != text) {
      *slot.stored = text;
      save();
    }
    return;
  }
  // A blank text is never stored. The alert offers OK, which keeps the record, or Default, which
  // writes the built-in text of the current type. Either way the fields are then reloaded from the
  // record, replacing the blank.
  SettingsAlert alert;
  alert.style = SettingsAlert::Style::critical;
  alert.title = subject ? "Email Subject Must Not Be Blank" : "Email/SMS Content Must Not Be Blank";
  alert.text = subject ? "Talvo Vell requires an email subject to be specified."
                       : "Talvo Vell requires valid email/SMS content to be specified.";
  alert.buttons = {"OK", "Default"};
  context_.alerts.present(alert, [this, subject](std::size_t button) {
    if (button == kDefaultButton) {
      // The type is read again when the answer comes, so a type chosen in the meantime gets its
      // own default.
      const AlertTextSlot slot = alertTextSlot(preference(), subject);
      if (slot.stored != nullptr) {
        *slot.stored = slot.builtIn;
        save();
      }
    }
    setKavorTextByType();
    changed();
  });
}

void MonitoringSettings::subjectChanged(const std::string& text) { alertTextChanged(true, text); }
void MonitoringSettings::contentChanged(const std::string& text) { alertTextChanged(false, text); }

void MonitoringSettings::textTypeChosen(int index) {
  // An index outside 0..2, or one equal to the current type, does nothing.
  if (index < 0 || index >= kTextTypeCount || index == preference().kavorTextType) return;
  preference().kavorTextType = index;
  setKavorTextByType();
  // Saved with a false first flag, unlike save(), and without marking the monitor dirty.
  context_.configuration.saveUserPreferencesOnly(false, true);
  changed();
}

void MonitoringSettings::repeatChosen(int index) {
  const auto& items = repeatItems();
  if (index < 0 || index >= static_cast<int>(items.size())) return;
  // Index 0, "Don't Repeat", stands for 0 without any parsing, while index 3 parses "15" to 15. A
  // value equal to the stored one stops here.
  std::int64_t value = 0;
  if (index > 0 && !parseSettingsInteger(items[static_cast<std::size_t>(index)], value)) return;
  if (value == preference().kavorRepeat) return;
  preference().kavorRepeat = static_cast<int>(value);
  // Refreshed before saving so that the repeat-times combo's enabling, which is on only while
  // kavorRepeat is above 0, follows the new value.
  refresh();
  // The repeats are part of what the monitoring service is sent.
  save();
}

void MonitoringSettings::repeatTimesChosen(int index) {
  const auto& items = repeatTimesItems();
  if (index < 0 || index >= static_cast<int>(items.size())) return;
  std::int64_t value = 0;
  // Every item parses, giving 1 to 10. An unchanged count saves nothing.
  if (!parseSettingsInteger(items[static_cast<std::size_t>(index)], value)) return;
  if (value == preference().kavorRepeatTimes) return;
  preference().kavorRepeatTimes = static_cast<int>(value);
  save();
  changed();
}

// The reverse of repeatChosen: 0 maps to index 0, 15 to index 3, and a stored value not among the
// items to -1. The search skips item 0 because its text is not a number.
int MonitoringSettings::repeatIndex() const {
  if (preference().kavorRepeat == 0) return 0;
  const auto& items = repeatItems();
  const auto found = std::find(items.begin() + 1, items.end(), std::to_string(preference().kavorRepeat));
  return found == items.end() ? -1 : static_cast<int>(found - items.begin());
}

int MonitoringSettings::repeatTimesIndex() const {
  const auto& items = repeatTimesItems();
  // A count outside 1..10 gives -1.
  const auto found = std::find(items.begin(), items.end(), std::to_string(preference().kavorRepeatTimes));
  return found == items.end() ? -1 : static_cast<int>(found - items.begin());
}

// ---- Test and results ----

void MonitoringSettings::kavorTest() {
  // Nothing happens without a monitor.
  if (context_.monitor) context_.monitor->testConfiguration(preference().kavorTextType);
}

// Success shows a fixed notice; a failure shows the monitor's error text unchanged.
void MonitoringSettings::monitorTestResult(bool success, const std::string& errorString) {
  if (success) {
    tell(SettingsAlert::Style::informational, "Talvo Vell Email/SMS Test Successful",
         "Check your corresponding email inboxes and cellular phones to insure receipt of messages.");
  } else {
    tell(SettingsAlert::Style::critical, "Talvo Vell Email/SMS Test FAILED", errorString);
  }
}

void MonitoringSettings::monitorStatus(bool success) {
  // While monitoring is off, the lamp stays at none whatever the result.
  if (!preference().enableMonitoring) {
    monitoringLamp_ = kLampNone;
  } else {
    monitoringLamp_ = success ? kLampConnected : kLampError;
  }
  changed();
}

void MonitoringSettings::setBackupIndicator(BackupIndicator indicator) {
  // Maps the indicator to its image name and stores it like any other lamp image.
  setOnlineBackupLamp(backupIndicatorImage(indicator));
}

void MonitoringSettings::setOnlineBackupLamp(std::string_view image) {
  // Kept as one of the lamp constants, whoever owned the text handed in.
  onlineBackupLamp_ = kLampNone;
  // An image that matches none of the three lamps leaves the lamp at none.
  for (const std::string_view lamp : {kLampConnected, kLampInProgress, kLampError}) {
    if (image == lamp) onlineBackupLamp_ = lamp;
  }
  changed();
}

// ---- What the view shows ----

MonitoringEnabling MonitoringSettings::enabling() const {
  MonitoringEnabling e;
  const ZRKUserPreference& p = preference();
  // The test button needs monitoring on and at least one address or number. Every other control
  // stays off while monitoring is off.
  e.testButton = p.enableMonitoring && (!p.emailArray.empty() || !p.phoneArray.empty());
  if (!p.enableMonitoring) return e;
  e.blackoutButtons = true;
  // A day's start and stop pickers are usable only while that day's quiet window is on.
  for (std::size_t day = 0; day < 7; ++day) e.dayPickers[day] = p.blackout[day];
  e.repeatCombo = true;
  e.repeatTimesCombo = p.kavorRepeat > 0;
  e.textTypeCombo = true;
  e.subjectAndContent = true;
  e.contactCombos = true;
  // The delete buttons follow the flags that contactChanged, contactDelete and refresh keep.
  e.deleteEmailButton = deleteEmailEnabled_;
  e.deleteNumberButton = deleteNumberEnabled_;
  return e;
}

SwitchState MonitoringSettings::encryptionSwitch() const { return {true, preference().enableEncryption}; }
SwitchState MonitoringSettings::onlineBackupSwitch() const { return {true, preference().enableOnlineBackup}; }
SwitchState MonitoringSettings::monitoringSwitch() const { return {true, preference().enableMonitoring}; }

SwitchState MonitoringSettings::anonymousListSwitch() const {
  // With encryption on, the user list is open exactly when the TCP port is.
  if (preference().enableEncryption) return {false, !preference().leaveTCPOpen};
  return {true, preference().anonymousListAccess};
}

std::string_view MonitoringSettings::encryptionLamp() const {
  return preference().enableEncryption ? kLampConnected : kLampInProgress;
}

std::string_view MonitoringSettings::onlineBackupLamp() const { return onlineBackupLamp_; }

std::string MonitoringSettings::emailPlaceholder() const {
  return std::to_string(preference().emailArray.size()) + " emails in dropdown list";
}

std::string MonitoringSettings::phonePlaceholder() const {
  return std::to_string(preference().phoneArray.size()) + " numbers in dropdown list";
}

}  // namespace talvo
