/*
 * Builds the monitoring page from four group boxes and keeps it in step with the monitoring rules
 * reached through SettingsWindowController. Each user action calls the matching MonitoringSettings
 * method and then refresh. refresh reads every switch, lamp, blackout day, picker, contact list,
 * alert text and enabled state back from the rules and the stored user preference, so the widgets
 * show what the rules accepted rather than what was clicked or typed. Check boxes and pickers are
 * written with their signals blocked. Free texts go through RuleText with refresh's force flag,
 * which user actions that submit or delete a contact set to true.
 */
#include "app/qt/settings/MonitoringSettingsView.h"

#include <QDateTime>
#include <QEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <chrono>

namespace talvo {

namespace {

// Local wall-clock time of a stored Date: the date becomes milliseconds since the epoch and is
// read back as a local QDateTime, whose time part is kept. For example, epoch plus 3 600 000 ms
// gives 01:00 in a UTC time zone.
QTime timeOfDay(Date date) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).time();
}

// The stored date with the picker's time of day (only the time is used).
Date withTimeOfDay(Date date, QTime time) {
  // duration_cast truncates, so any precision below a millisecond is dropped before Qt sees the
  // value.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  QDateTime local = QDateTime::fromMSecsSinceEpoch(ms);
  // The calendar day stays the stored one in local time; only the clock time changes, so a stored
  // Monday with a picked 07:30 becomes that same Monday at 07:30 local.
  local.setTime(time);
  return Date(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
}

// The label only gets a name and a fixed 16 by 16 size here; refresh passes it to setStatusLamp
// with the rules' lamp state.
QLabel* makeLamp(const char* name, QWidget* parent) {
  auto* lamp = new QLabel(parent);
  lamp->setObjectName(QString::fromLatin1(name));
  lamp->setFixedSize(16, 16);
  return lamp;
}

// Editable drop-down for an e-mail address or a phone number: the list holds the stored entries
// and the line edit holds what is being typed.
QComboBox* makeContactCombo(const char* name, QWidget* parent) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(QString::fromLatin1(name));
  combo->setEditable(true);
  // Entries are added by the rules after their checks, never by the box.
  combo->setInsertPolicy(QComboBox::NoInsert);
  // Keeps the box wide enough for about 24 characters in its size hint, however short the entries
  // are.
  combo->setMinimumContentsLength(24);
  return combo;
}

}  // namespace

MonitoringSettingsView::MonitoringSettingsView(SettingsWindowController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  // Switches go on top. Below them sit the quiet windows on the left and, in a column that takes
  // the spare width (stretch 1), the contacts above the alert texts.
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(buildSwitches());
  auto* middle = new QHBoxLayout;
  middle->addWidget(buildQuietWindows());
  auto* right = new QVBoxLayout;
  right->addWidget(buildContacts());
  right->addWidget(buildAlertTexts());
  middle->addLayout(right, 1);
  layout->addLayout(middle);
  // A forced first refresh fills every widget, the text fields included, from the stored state.
  refresh(true);
}

// Three check boxes, each to the right of its status lamp, in a single grid row; empty column 6
// takes the spare width so the row stays packed to the left.
QWidget* MonitoringSettingsView::buildSwitches() {
  auto* box = new QGroupBox(tr("Security, backup and monitoring"), this);
  auto* grid = new QGridLayout(box);
  enableEncryptionButton_ = new QCheckBox(tr("Data encryption"), box);
  enableEncryptionButton_->setObjectName(QStringLiteral("enableEncryptionButton"));
  enableOnlineBackupButton_ = new QCheckBox(tr("Online backup"), box);
  enableOnlineBackupButton_->setObjectName(QStringLiteral("enableOnlineBackupButton"));
  enableMonitoringButton_ = new QCheckBox(tr("System monitoring"), box);
  enableMonitoringButton_->setObjectName(QStringLiteral("enableMonitoringButton"));
  kavorEncryptionIndicator_ = makeLamp("kavorEncryptionIndicator", box);
  kavorOnlineBackupIndicator_ = makeLamp("kavorOnlineBackupIndicator", box);
  kavorMonitoringIndicator_ = makeLamp("kavorMonitoringIndicator", box);
  kavorEncryptionIndicator_->setToolTip(
      tr("Green - All Talvo Client communication is encrypted.\n"
         "Orange - All Talvo Client communication is not encrypted."));
  kavorOnlineBackupIndicator_->setToolTip(
      tr("Green - Online backup is up to date.\n"
         "Orange - Online backup needed and will execute within the next 5 minutes.\n"
         "Grey - Online backup not needed.\n"
         "Red - Online backup error, check network connection."));
  kavorMonitoringIndicator_->setToolTip(
      tr("Green - Online monitoring is working properly.\n"
         "Grey - Online monitoring disabled or not connected.\n"
         "Red - Online monitoring error, check network connection."));
  grid->addWidget(kavorEncryptionIndicator_, 0, 0);
  grid->addWidget(enableEncryptionButton_, 0, 1);
  grid->addWidget(kavorOnlineBackupIndicator_, 0, 2);
  grid->addWidget(enableOnlineBackupButton_, 0, 3);
  grid->addWidget(kavorMonitoringIndicator_, 0, 4);
  grid->addWidget(enableMonitoringButton_, 0, 5);
  grid->setColumnStretch(6, 1);
  // clicked is emitted for user clicks, not for setChecked. After the rule is told, refresh shows
  // the state it kept, which may differ from the click.
  connect(enableEncryptionButton_, &QCheckBox::clicked, this, [this](bool on) {
    controller_.monitoring().enableEncryptionChanged(on);
    refresh();
  });
  connect(enableOnlineBackupButton_, &QCheckBox::clicked, this, [this](bool on) {
    controller_.monitoring().enableOnlineBackupChanged(on);
    refresh();
  });
  connect(enableMonitoringButton_, &QCheckBox::clicked, this, [this](bool on) {
    controller_.monitoring().enableMonitoringChanged(on);
    refresh();
  });
  return box;
}

// One row per weekday, with Sunday at index 0, holding a blackout check box and a start and a stop
// picker. Pickers are tagged 2 * day + half, with half 0 for start and 1 for stop: Tuesday's stop
// picker is 2 * 2 + 1 = 5. timeEdited and refresh decode the tag the same way.
QWidget* MonitoringSettingsView::buildQuietWindows() {
  auto* box = new QGroupBox(tr("No alerts between"), this);
  auto* grid = new QGridLayout(box);
  const QString days[7] = {tr("Sunday"),   tr("Monday"), tr("Tuesday"), tr("Wednesday"),
                           tr("Thursday"), tr("Friday"), tr("Saturday")};
  for (int day = 0; day < 7; ++day) {
    auto* blackout = new QCheckBox(days[day], box);
    blackout->setObjectName(QStringLiteral("blackout%1").arg(day));
    blackoutButtons_[static_cast<std::size_t>(day)] = blackout;
    grid->addWidget(blackout, day, 0);
    // day is captured by value, so each box reports its own weekday index to blackoutChanged.
    connect(blackout, &QCheckBox::clicked, this, [this, day](bool on) {
      controller_.monitoring().blackoutChanged(day, on);
      refresh();
    });
    for (int half = 0; half < 2; ++half) {
      const int tag = 2 * day + half;
      auto* picker = new QTimeEdit(box);
      picker->setObjectName(QStringLiteral("timePicker%1").arg(tag));
      picker->setDisplayFormat(QStringLiteral("HH:mm"));
      timePickers_[static_cast<std::size_t>(tag)] = picker;
      grid->addWidget(picker, day, 1 + half);
      // editingFinished fires on Return or focus loss rather than on each arrow step. timeEdited
      // then drops edits that leave the time as stored.
      connect(picker, &QTimeEdit::editingFinished, this, [this, tag] { timeEdited(tag); });
    }
  }
  return box;
}

// In each box, Return in the line edit and choosing a list entry both submit the text to the
// rules, and Delete removes the text in the line edit. Each action is followed by a forced
// refresh, so the line edit ends with the text the rules give back.
QWidget* MonitoringSettingsView::buildContacts() {
  auto* box = new QGroupBox(tr("Alert recipients"), this);
  auto* grid = new QGridLayout(box);
  kavorEmailCombo_ = makeContactCombo("kavorEmailCombo", box);
  kavorPhoneNumbersCombo_ = makeContactCombo("kavorPhoneNumbersCombo", box);
  deleteEmailButton_ = new QPushButton(tr("Delete"), box);
  deleteEmailButton_->setObjectName(QStringLiteral("deleteEmailButton"));
  deleteNumberButton_ = new QPushButton(tr("Delete"), box);
  deleteNumberButton_->setObjectName(QStringLiteral("deleteNumberButton"));
  grid->addWidget(new QLabel(tr("E-mail:"), box), 0, 0);
  grid->addWidget(kavorEmailCombo_, 0, 1);
  grid->addWidget(deleteEmailButton_, 0, 2);
  grid->addWidget(new QLabel(tr("SMS:"), box), 1, 0);
  grid->addWidget(kavorPhoneNumbersCombo_, 1, 1);
  grid->addWidget(deleteNumberButton_, 1, 2);
  MonitoringSettings& monitoring = controller_.monitoring();
  connect(kavorEmailCombo_->lineEdit(), &QLineEdit::returnPressed, this, [this, &monitoring] {
    monitoring.emailChanged(kavorEmailCombo_->currentText().toStdString());
    refresh(true);
  });
  connect(kavorEmailCombo_, &QComboBox::activated, this, [this, &monitoring](int index) {
    monitoring.emailChanged(kavorEmailCombo_->itemText(index).toStdString());
    refresh(true);
  });
  connect(deleteEmailButton_, &QPushButton::clicked, this, [this, &monitoring] {
    monitoring.emailDelete(kavorEmailCombo_->currentText().toStdString());
    refresh(true);
  });
  connect(kavorPhoneNumbersCombo_->lineEdit(), &QLineEdit::returnPressed, this, [this, &monitoring] {
    monitoring.phoneNumberChanged(kavorPhoneNumbersCombo_->currentText().toStdString());
    refresh(true);
  });
  connect(kavorPhoneNumbersCombo_, &QComboBox::activated, this, [this, &monitoring](int index) {
    monitoring.phoneNumberChanged(kavorPhoneNumbersCombo_->itemText(index).toStdString());
    refresh(true);
  });
  connect(deleteNumberButton_, &QPushButton::clicked, this, [this, &monitoring] {
    monitoring.phoneDelete(kavorPhoneNumbersCombo_->currentText().toStdString());
    refresh(true);
  });
  // The delete buttons follow what is typed.
  connect(kavorEmailCombo_, &QComboBox::editTextChanged, this, [this](const QString& text) {
    // Typed text alone never enables the button while monitoring is unchecked; text of only spaces
    // counts as empty. The next refresh sets the button from the rules' own enabling again.
    deleteEmailButton_->setEnabled(enableMonitoringButton_->isChecked() && !text.trimmed().isEmpty());
  });
  connect(kavorPhoneNumbersCombo_, &QComboBox::editTextChanged, this, [this](const QString& text) {
    deleteNumberButton_->setEnabled(enableMonitoringButton_->isChecked() && !text.trimmed().isEmpty());
  });
  return box;
}

// The three combo boxes list the rules' item texts in the rules' order, so a combo index is the
// index the rules receive and later return.
QWidget* MonitoringSettingsView::buildAlertTexts() {
  auto* box = new QGroupBox(tr("Alert messages"), this);
  auto* form = new QFormLayout(box);
  kavorTextTypeCombo_ = new QComboBox(box);
  kavorTextTypeCombo_->setObjectName(QStringLiteral("kavorTextTypeCombo"));
  for (const std::string& item : MonitoringSettings::textTypeItems()) kavorTextTypeCombo_->addItem(qs(item));
  kavorSubject_ = new QLineEdit(box);
  kavorSubject_->setObjectName(QStringLiteral("kavorSubject"));
  kavorContent_ = new QPlainTextEdit(box);
  kavorContent_->setObjectName(QStringLiteral("kavorContent"));
  // Tab moves focus instead of inserting a tab character, so leaving the box by keyboard also
  // reaches the event filter.
  kavorContent_->setTabChangesFocus(true);
  kavorContent_->setFixedHeight(70);
  // QPlainTextEdit has no editingFinished signal; eventFilter catches its focus loss instead.
  kavorContent_->installEventFilter(this);
  kavorRepeatCombo_ = new QComboBox(box);
  kavorRepeatCombo_->setObjectName(QStringLiteral("kavorRepeatCombo"));
  for (const std::string& item : MonitoringSettings::repeatItems()) kavorRepeatCombo_->addItem(qs(item));
  kavorRepeatTimesCombo_ = new QComboBox(box);
  kavorRepeatTimesCombo_->setObjectName(QStringLiteral("kavorRepeatTimesCombo"));
  for (const std::string& item : MonitoringSettings::repeatTimesItems()) kavorRepeatTimesCombo_->addItem(qs(item));
  kavorTestButton_ = new QPushButton(tr("Send Test"), box);
  kavorTestButton_->setObjectName(QStringLiteral("kavorTestButton"));
  auto* repeats = new QHBoxLayout;
  repeats->addWidget(kavorRepeatCombo_);
  repeats->addWidget(new QLabel(tr("minutes, times:"), box));
  repeats->addWidget(kavorRepeatTimesCombo_);
  repeats->addStretch(1);
  repeats->addWidget(kavorTestButton_);
  form->addRow(tr("Message:"), kavorTextTypeCombo_);
  form->addRow(tr("Subject:"), kavorSubject_);
  form->addRow(tr("Content:"), kavorContent_);
  form->addRow(tr("Repeat every:"), repeats);

  MonitoringSettings& monitoring = controller_.monitoring();
  connect(kavorTextTypeCombo_, &QComboBox::activated, this, [this, &monitoring](int index) {
    monitoring.textTypeChosen(index);
    refresh();
  });
  connect(kavorRepeatCombo_, &QComboBox::activated, this, [this, &monitoring](int index) {
    monitoring.repeatChosen(index);
    refresh();
  });
  connect(kavorRepeatTimesCombo_, &QComboBox::activated, this, [this, &monitoring](int index) {
    monitoring.repeatTimesChosen(index);
    refresh();
  });
  // Subject edits are sent on Return or focus loss, and the refresh is not forced, so the force
  // flag is not set for the texts.
  connect(kavorSubject_, &QLineEdit::editingFinished, this, [this, &monitoring] {
    monitoring.subjectChanged(kavorSubject_->text().toStdString());
    refresh();
  });
  // No refresh follows the test.
  connect(kavorTestButton_, &QPushButton::clicked, this, [&monitoring] { monitoring.kavorTest(); });
  return box;
}

// Sends the content to the rules when the editor loses focus, but only if the document changed
// since the last send. The modified flag is cleared first, so a second focus loss without edits
// sends nothing. The event is always passed on, so the editor still handles its own focus change.
bool MonitoringSettingsView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == kavorContent_ && event->type() == QEvent::FocusOut && kavorContent_->document()->isModified()) {
    kavorContent_->document()->setModified(false);
    controller_.monitoring().contentChanged(kavorContent_->toPlainText().toStdString());
    refresh();
  }
  return QWidget::eventFilter(watched, event);
}

// An even tag reads the stored start and an odd tag the stored stop of day tag / 2; for example,
// tag 5 reads stopTime[2]. If the picker shows the stored time, nothing is sent, so leaving an
// untouched picker reports no change. Otherwise the stored date carrying the picked time of day
// goes to the rules.
void MonitoringSettingsView::timeEdited(int tag) {
  const ZRKUserPreference& preference = controller_.context().configuration.userPreference();
  const auto day = static_cast<std::size_t>(tag / 2);
  const Date stored = tag % 2 == 0 ? preference.startTime[day] : preference.stopTime[day];
  const QTime shown = timePickers_[static_cast<std::size_t>(tag)]->time();
  if (timeOfDay(stored) == shown) return;
  controller_.monitoring().timePickerChanged(tag, withTimeOfDay(stored, shown));
}

// Writes the widgets from the rules and the stored preference in this order: switches and lamps,
// quiet windows, contacts, then alert texts.
void MonitoringSettingsView::refresh(bool force) {
  MonitoringSettings& monitoring = controller_.monitoring();
  const ZRKUserPreference& preference = controller_.context().configuration.userPreference();
  const MonitoringEnabling enabling = monitoring.enabling();

  const std::pair<QCheckBox*, SwitchState> switches[] = {{enableEncryptionButton_, monitoring.encryptionSwitch()},
                                                         {enableOnlineBackupButton_, monitoring.onlineBackupSwitch()},
                                                         {enableMonitoringButton_, monitoring.monitoringSwitch()}};
  for (const auto& [button, state] : switches) {
    // The blocker lasts for one loop pass, so these writes reach no connected slots.
    const QSignalBlocker block(button);
    button->setEnabled(state.enabled);
    button->setChecked(state.checked);
  }
  setStatusLamp(*kavorEncryptionIndicator_, monitoring.encryptionLamp());
  setStatusLamp(*kavorOnlineBackupIndicator_, monitoring.onlineBackupLamp());
  setStatusLamp(*kavorMonitoringIndicator_, monitoring.monitoringLamp());

  for (std::size_t day = 0; day < 7; ++day) {
    const QSignalBlocker block(blackoutButtons_[day]);
    blackoutButtons_[day]->setChecked(preference.blackout[day]);
    blackoutButtons_[day]->setEnabled(enabling.blackoutButtons);
    for (std::size_t half = 0; half < 2; ++half) {
      QTimeEdit* picker = timePickers_[2 * day + half];
      const QSignalBlocker blockPicker(picker);
      // A picker that has focus keeps its shown time, so a refresh started by another widget does
      // not overwrite a half-typed value; its enabled state is still updated.
      if (!picker->hasFocus())
        picker->setTime(timeOfDay(half == 0 ? preference.startTime[day] : preference.stopTime[day]));
      picker->setEnabled(enabling.dayPickers[day]);
    }
  }

  // The drop-down lists come from the stored preference. The line edit's text comes separately
  // from the rules through RuleText, with force passed on.
  setComboItems(*kavorEmailCombo_, preference.emailArray);
  setComboItems(*kavorPhoneNumbersCombo_, preference.phoneArray);
  emailText_.apply(*kavorEmailCombo_, monitoring.emailText(), force);
  phoneText_.apply(*kavorPhoneNumbersCombo_, monitoring.phoneText(), force);
  kavorEmailCombo_->lineEdit()->setPlaceholderText(qs(monitoring.emailPlaceholder()));
  kavorPhoneNumbersCombo_->lineEdit()->setPlaceholderText(qs(monitoring.phonePlaceholder()));
  kavorEmailCombo_->setEnabled(enabling.contactCombos);
  kavorPhoneNumbersCombo_->setEnabled(enabling.contactCombos);
  // These override whatever the editTextChanged handlers set until the next typed change.
  deleteEmailButton_->setEnabled(enabling.deleteEmailButton);
  deleteNumberButton_->setEnabled(enabling.deleteNumberButton);

  // The text type index comes straight from the preference and the repeat indexes from the rules;
  // all are indexes into the item lists loaded in buildAlertTexts.
  selectComboIndex(*kavorTextTypeCombo_, preference.kavorTextType);
  selectComboIndex(*kavorRepeatCombo_, monitoring.repeatIndex());
  selectComboIndex(*kavorRepeatTimesCombo_, monitoring.repeatTimesIndex());
  subjectText_.apply(*kavorSubject_, monitoring.subjectText(), force);
  contentText_.apply(*kavorContent_, monitoring.contentText(), force);
  kavorTextTypeCombo_->setEnabled(enabling.textTypeCombo);
  kavorSubject_->setEnabled(enabling.subjectAndContent);
  kavorContent_->setEnabled(enabling.subjectAndContent);
  kavorRepeatCombo_->setEnabled(enabling.repeatCombo);
  kavorRepeatTimesCombo_->setEnabled(enabling.repeatTimesCombo);
  kavorTestButton_->setEnabled(enabling.testButton);
}

}  // namespace talvo
