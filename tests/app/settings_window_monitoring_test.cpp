// The backup-and-monitoring view's handlers, field enabling by the tally and
// GPIO types, and the settings window's views and remembered sizes, through
// the calls the window makes.

#include <gtest/gtest.h>

#include "app/core/settings/FieldEnabling.h"
#include "app/core/settings/MonitoringSettings.h"
#include "app/core/settings/SettingsWindowRules.h"
#include "platform/MainExecutor.h"
#include "settings_window_test_support.h"

namespace talvo::settings_test {
namespace {

// Each row must match as a whole string. The trailing " junk" row fails, so a valid address inside
// longer text does not count. A five-letter final label such as "museum" is refused while the
// four-letter "info" passes.
TEST(MonitoringContactPatterns, EmailAndPhoneAreMatchedAsAWhole) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case emails[] = {{"ops@example.com", true},       {"first.last+tag@mail.example.info", true},
                         {"ops@example.co.uk", true},     {"ops@example.museum", false},  // five letters
                         {"ops@example", false},          {"@example.com", false},
                         {"ops@example.com junk", false}, {"ops example.com", false}};
  for (const Case& c : emails) EXPECT_EQ(validateEmailWithString(c.text), c.valid) << c.text;
  // Pasted walls of text are refused at once, whatever they hold.
  EXPECT_TRUE(validateEmailWithString(std::string(240, 'a') + "@example.com"));
  // The same shape that passes at 240 leading letters is refused at 200000, so a length limit sits
  // somewhere between the two; the phone check likewise refuses a 200000-digit string.
  EXPECT_FALSE(validateEmailWithString(std::string(200000, 'a') + "@example.com"));
  EXPECT_FALSE(validatePhone(std::string(200000, '1')));
  // Punctuation (spaces, parentheses, hyphens, dots) is ignored and only digits are counted.
  // "+12345" fails with five digits, "+123456" passes with six, 14 digits pass and 15 fail. A
  // leading "00" followed by 13 digits still passes, although it is 15 digits in total.
  const Case phones[] = {
      {"+12345", false},          {"+123456", true},         {"123456", true},  {"12345678901234", true},
      {"123456789012345", false},                             // 15 digits
      {"00123456789012", true},   {"001234567890123", true},  // 00 and 13 digits
      {"(030) 123-45.67", true},  {"+49 (0)30 1234", true},  {"12345a", false}, {"", false}};
  for (const Case& c : phones) EXPECT_EQ(validatePhone(c.text), c.valid) << c.text;
}

// Monitoring and encryption are switched on in the preference before startDefault, so the started
// configuration begins with both on. changes_ counts calls to the changed observer.
class MonitoringTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    preference_.enableMonitoring = true;
    preference_.enableEncryption = true;
    startDefault();
    // The settings object is built only after startDefault, from the context the fixture holds.
    monitoring_ = std::make_unique<MonitoringSettings>(*context_);
    monitoring_->setChangedObserver([this] { ++changes_; });
  }
  std::unique_ptr<MonitoringSettings> monitoring_;
  int changes_ = 0;
};

// The alerts fake queues questions in the order shown, and answer() settles the oldest first. That
// is why the invalid-format alert from the first call must be answered before the delete question.
TEST_F(MonitoringTest, EmailAddressesAreCheckedAddedOnceAndDeletedAfterAQuestion) {
  monitoring_->emailChanged("not an address");
  EXPECT_EQ(alerts_.lastTitle(), "Invalid Email Format");
  EXPECT_EQ(alerts_.shown.back().text,
            "'not an address' is not in the correct format.\n\nPlease re-enter the email address");
  // A refused address stores nothing and leaves the test button disabled, because the list is
  // still empty.
  EXPECT_TRUE(config().userPreference().emailArray.empty());
  EXPECT_FALSE(monitoring_->enabling().testButton);

  // Surrounding spaces and the tab are trimmed, but the letters keep their case in the stored
  // entry.
  monitoring_->emailChanged("  Ops@Example.com\t");
  EXPECT_EQ(storedPreference().emailArray, (std::vector<std::string>{"Ops@Example.com"}));
  // The monitor's dirty count records each change the service is told about; the valid add is the
  // first.
  EXPECT_EQ(monitor_.dirty, 1);
  EXPECT_EQ(monitoring_->emailText(), "");
  // The placeholder reports the list size with fixed wording, so one entry still reads "1 emails".
  EXPECT_EQ(monitoring_->emailPlaceholder(), "1 emails in dropdown list");
  EXPECT_TRUE(monitoring_->enabling().testButton);

  // The same address in other letters adds nothing and offers deletion.
  monitoring_->emailChanged("ops@example.COM");
  // Duplicates are found without regard to case, so this call neither adds an entry nor raises the
  // dirty count above 1.
  EXPECT_EQ(config().userPreference().emailArray.size(), 1u);
  EXPECT_TRUE(monitoring_->enabling().deleteEmailButton);
  EXPECT_EQ(monitor_.dirty, 1);

  monitoring_->emailDelete("OPS@example.com");
  EXPECT_EQ(alerts_.lastTitle(), "Delete Email Address");
  EXPECT_EQ(alerts_.shown.back().text, "Do you wish to delete the email 'Ops@Example.com' from the notification list?");
  alerts_.answer("OK");  // the invalid-format alert
  alerts_.answer("No");
  EXPECT_EQ(config().userPreference().emailArray.size(), 1u);
  monitoring_->emailDelete("OPS@example.com");
  alerts_.answer("Yes");
  EXPECT_TRUE(storedPreference().emailArray.empty());
  // The count reaches 2: one for the add and one for the confirmed delete. The duplicate and the
  // "No" answer add nothing.
  EXPECT_EQ(monitor_.dirty, 2);
  // With the list empty again, both the delete and test buttons go back to disabled.
  EXPECT_FALSE(monitoring_->enabling().deleteEmailButton);
  EXPECT_FALSE(monitoring_->enabling().testButton);

  // Text that names no entry is just cleared.
  monitoring_->emailDelete("other@example.com");
  EXPECT_EQ(monitoring_->emailText(), "");
  EXPECT_TRUE(alerts_.pending.empty());
}

TEST_F(MonitoringTest, PhoneNumbersAreValidatedWithoutPunctuationAndStoredAsTyped) {
  // This first number is valid and is stored with its punctuation intact. "+12345" is then refused
  // because it carries only five digits.
  monitoring_->phoneNumberChanged("+44 (20) 7946-0958");
  monitoring_->phoneNumberChanged("+12345");
  EXPECT_EQ(alerts_.lastTitle(), "Invalid Phone Number Format");
  EXPECT_EQ(storedPreference().phoneArray, (std::vector<std::string>{"+44 (20) 7946-0958"}));
  EXPECT_EQ(monitoring_->phonePlaceholder(), "1 numbers in dropdown list");
  monitoring_->phoneDelete("+44 (20) 7946-0958");
  EXPECT_EQ(alerts_.lastTitle(), "Delete Phone Number");
  // "OK" dismisses the format alert, leaving the delete question as the oldest pending one.
  alerts_.answer("OK");
  // A restore emptied the list while the question was open: nothing breaks.
  config().userPreference().phoneArray.clear();
  // The confirmed delete finds its entry gone and leaves the empty list as it is.
  alerts_.answer("Yes");
  EXPECT_TRUE(config().userPreference().phoneArray.empty());
}

TEST_F(MonitoringTest, SwitchesAskFirstWhereTheyWeakenTheServer) {
  struct Case {
    const char* name;
    std::function<void(bool)> toggle;
    // A pointer to the flag lets every row read the same field from both the live and the stored
    // preference.
    bool ZRKUserPreference::*flag;
    bool to;
    const char* question;  // "" when it acts at once
  };
  auto encryption = [this](bool on) { monitoring_->enableEncryptionChanged(on); };
  auto backup = [this](bool on) { monitoring_->enableOnlineBackupChanged(on); };
  auto monitoring = [this](bool on) { monitoring_->enableMonitoringChanged(on); };
  // Rows run off-then-on for each switch, so each row starts from the state the previous row left.
  // The first row of each switch needs that flag on to begin with. Only turning something off asks
  // first, except encryption, which asks both ways.
  const Case cases[] = {
      {"encryption off", encryption, &ZRKUserPreference::enableEncryption, false, "Disable Data Encryption"},
      {"encryption on", encryption, &ZRKUserPreference::enableEncryption, true, "Enable Data Encryption"},
      {"backup off", backup, &ZRKUserPreference::enableOnlineBackup, false, "Disable Talvo Server Online Backups"},
      {"backup on", backup, &ZRKUserPreference::enableOnlineBackup, true, ""},
      {"monitoring off", monitoring, &ZRKUserPreference::enableMonitoring, false, "Disable Talvo Server Monitoring"},
      {"monitoring on", monitoring, &ZRKUserPreference::enableMonitoring, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int dirtyBefore = monitor_.dirty;
    // Clearing the engine's record per row makes the newFeatureSettings check below refer to this
    // row alone.
    engine_.clear();
    c.toggle(!c.to);  // the state it already has: nothing
    EXPECT_EQ(alerts_.pending.size(), 0u);
    c.toggle(c.to);
    if (*c.question) {
      ASSERT_EQ(alerts_.pending.size(), 1u);
      EXPECT_EQ(alerts_.lastTitle(), c.question);
      EXPECT_EQ(alerts_.shown.back().style, SettingsAlert::Style::warning);
      alerts_.answer("No");
      // A "No" answer leaves the flag at its old value and tells the service nothing.
      EXPECT_EQ(config().userPreference().*c.flag, !c.to);
      EXPECT_EQ(monitor_.dirty, dirtyBefore);
      c.toggle(c.to);
      alerts_.answer("Yes");
    }
    EXPECT_EQ(config().userPreference().*c.flag, c.to);
    EXPECT_EQ(storedPreference().*c.flag, c.to);
    // Every row adds exactly one dirty count. The call with the current state and the refused
    // question add none.
    EXPECT_EQ(monitor_.dirty, dirtyBefore + 1);
    EXPECT_EQ(engine_.pushes(), 0);  // the preference archive only
    // rfind(prefix, 0) == 0 is a starts-with test, so only the two encryption rows may call
    // newFeatureSettings.
    EXPECT_EQ(engine_.called("newFeatureSettings"), std::string(c.name).rfind("encryption", 0) == 0);
  }
  // The last row turns monitoring on, so the latest state sent to the monitor is enabled. Across
  // all six rows the system fake sees two monitor resets.
  EXPECT_EQ(monitor_.enabled.back(), true);
  EXPECT_EQ(system_.monitorResets, 2);
  // Encryption was last switched on in the second row, so its lamp shows connected.
  EXPECT_EQ(monitoring_->encryptionLamp(), kLampConnected);
}

TEST_F(MonitoringTest, WithoutAesSupportEncryptionAndMonitoringStayOff) {
  config().userPreference().enableEncryption = false;
  config().userPreference().enableMonitoring = false;
  // With encryptionIsAvailable false, requests to turn on either encryption or monitoring are
  // refused. Each refusal shows a critical alert with only an OK button.
  config().userPreference().encryptionIsAvailable = false;
  monitoring_->enableEncryptionChanged(true);
  EXPECT_EQ(alerts_.lastTitle(), "Data Encryption is Unavailable");
  monitoring_->enableMonitoringChanged(true);
  EXPECT_EQ(alerts_.lastTitle(), "Online Monitoring is Unavailable");
  EXPECT_EQ(alerts_.shown.back().style, SettingsAlert::Style::critical);
  EXPECT_EQ(alerts_.shown.back().buttons, (std::vector<std::string>{"OK"}));
  alerts_.answer("OK");
  alerts_.answer("OK");
  EXPECT_FALSE(config().userPreference().enableEncryption);
  EXPECT_FALSE(config().userPreference().enableMonitoring);
  // Neither refusal writes the store, and the encryption lamp stays at in-progress rather than
  // connected.
  EXPECT_FALSE(storeChanged());
  EXPECT_EQ(monitoring_->encryptionLamp(), kLampInProgress);
  EXPECT_EQ(monitoring_->monitoringSwitch().checked, false);
}

TEST_F(MonitoringTest, BlankAlertTextsAreRefusedAndDefaultRestoresTheBuiltIn) {
  // Text type 1 puts the error texts in the editor, so the content field shows kavorContentError.
  monitoring_->textTypeChosen(1);
  EXPECT_EQ(monitoring_->contentText(), config().userPreference().kavorContentError);
  monitoring_->contentChanged("Server {name} failed");
  EXPECT_EQ(storedPreference().kavorContentError, "Server {name} failed");
  // Text made only of whitespace counts as blank. It is refused with an OK/Default alert and the
  // stored text is kept until the alert is answered.
  monitoring_->contentChanged(" \t ");
  EXPECT_EQ(alerts_.lastTitle(), "Email/SMS Content Must Not Be Blank");
  EXPECT_EQ(alerts_.shown.back().buttons, (std::vector<std::string>{"OK", "Default"}));
  EXPECT_EQ(config().userPreference().kavorContentError, "Server {name} failed");
  // "Default" writes the built-in error content to the store and shows it in the field.
  alerts_.answer("Default");
  EXPECT_EQ(storedPreference().kavorContentError, ZRKUserPreference::defaultKavorContentError);
  EXPECT_EQ(monitoring_->contentText(), ZRKUserPreference::defaultKavorContentError);

  monitoring_->subjectChanged("   ");
  EXPECT_EQ(alerts_.lastTitle(), "Email Subject Must Not Be Blank");
  // "OK" on a blank subject discards the edit and puts the stored error subject back in the field.
  alerts_.answer("OK");
  EXPECT_EQ(monitoring_->subjectText(), config().userPreference().kavorSubjectError);
  const int dirty = monitor_.dirty;
  monitoring_->textTypeChosen(2);
  EXPECT_EQ(monitoring_->subjectText(), config().userPreference().kavorSubjectRecovered);
  // Switching text types changes only the editor's contents and leaves the dirty count at its
  // previous value.
  EXPECT_EQ(monitor_.dirty, dirty);  // which text is edited is not the service's business
  // An out-of-range type index is ignored, so kavorTextType keeps the 2 chosen just before.
  monitoring_->textTypeChosen(7);
  EXPECT_EQ(config().userPreference().kavorTextType, 2);
}

TEST_F(MonitoringTest, QuietWindowsRepeatsAndEnabling) {
  MonitoringEnabling enabling = monitoring_->enabling();
  // With monitoring on, the blackout buttons start enabled. A day's time pickers stay disabled
  // until that day is blacked out, and the repeat-times combo stays disabled until a repeat is
  // chosen.
  EXPECT_TRUE(enabling.blackoutButtons);
  EXPECT_FALSE(enabling.dayPickers[2]);
  EXPECT_FALSE(enabling.repeatTimesCombo);

  monitoring_->blackoutChanged(2, true);
  monitoring_->blackoutChanged(7, true);  // no such day
  // The start time is the default weekday time plus 22 hours; the test only checks that it lands
  // in startTime[2].
  const Date tuesdayStart = ZRKUserPreference::defaultWeekdayTime() + std::chrono::hours(22);
  monitoring_->timePickerChanged(4, tuesdayStart);
  monitoring_->timePickerChanged(14, tuesdayStart);
  monitoring_->repeatChosen(2);       // "10"
  monitoring_->repeatTimesChosen(2);  // "3"
  const ZRKUserPreference stored = storedPreference();
  EXPECT_TRUE(stored.blackout[2]);
  EXPECT_EQ(stored.startTime[2], tuesdayStart);
  EXPECT_EQ(stored.kavorRepeat, 10);
  EXPECT_EQ(stored.kavorRepeatTimes, 3);
  enabling = monitoring_->enabling();
  EXPECT_TRUE(enabling.dayPickers[2]);
  EXPECT_TRUE(enabling.repeatTimesCombo);
  EXPECT_EQ(monitoring_->repeatIndex(), 2);
  // After these changes the monitor has been told of four changes in total.
  EXPECT_EQ(monitor_.dirty, 4);  // the service is sent the repeats too

  // enabling() is recomputed from the live preference on each call, so turning monitoring off
  // disables the blackout, day and contact controls at once.
  config().userPreference().enableMonitoring = false;
  enabling = monitoring_->enabling();
  EXPECT_FALSE(enabling.blackoutButtons);
  EXPECT_FALSE(enabling.dayPickers[2]);
  EXPECT_FALSE(enabling.contactCombos);
}

TEST_F(MonitoringTest, TestButtonResultsAndLamps) {
  monitoring_->textTypeChosen(1);
  // The test request sends the text type currently chosen, here 1.
  monitoring_->kavorTest();
  EXPECT_EQ(monitor_.tests, (std::vector<int>{1}));
  // The failure message is shown verbatim as the alert text, markup included, under a critical
  // style; a success uses the informational style.
  monitoring_->monitorTestResult(false, "<b>relay refused</b>");
  EXPECT_EQ(alerts_.lastTitle(), "Talvo Vell Email/SMS Test FAILED");
  EXPECT_EQ(alerts_.shown.back().text, "<b>relay refused</b>");
  EXPECT_EQ(alerts_.shown.back().style, SettingsAlert::Style::critical);
  monitoring_->monitorTestResult(true, "");
  EXPECT_EQ(alerts_.shown.back().style, SettingsAlert::Style::informational);

  monitoring_->monitorStatus(true);
  EXPECT_EQ(monitoring_->monitoringLamp(), kLampConnected);
  monitoring_->monitorStatus(false);
  EXPECT_EQ(monitoring_->monitoringLamp(), kLampError);
  // With monitoring off, the monitoring lamp shows none even when the reported status is good.
  config().userPreference().enableMonitoring = false;
  monitoring_->monitorStatus(true);
  EXPECT_EQ(monitoring_->monitoringLamp(), kLampNone);
  monitoring_->setBackupIndicator(BackupIndicator::inProgress);
  EXPECT_EQ(monitoring_->onlineBackupLamp(), "server_status_inprogress");
}

// While encryption is on and leaveTCPOpen is set, the anonymous-list switch is disabled and shown
// unchecked, even though the preference holds true. Once encryption is off it follows the
// preference again.
TEST_F(MonitoringTest, AnonymousListSwitchFollowsLeaveTcpOpenWhileEncrypted) {
  config().userPreference().anonymousListAccess = true;
  config().userPreference().leaveTCPOpen = true;
  EXPECT_EQ(monitoring_->anonymousListSwitch().enabled, false);
  EXPECT_EQ(monitoring_->anonymousListSwitch().checked, false);
  config().userPreference().enableEncryption = false;
  EXPECT_EQ(monitoring_->anonymousListSwitch().enabled, true);
  EXPECT_EQ(monitoring_->anonymousListSwitch().checked, true);
}

// ---- Field enabling ----

TEST(FieldEnablingRules, ControlsFollowTheSourceTypes) {
  struct Case {
    int tallyType, gpioType;
    bool tallyStatus, tallyPort, tallyAddress, gpioPort, gpioAddress;
  };
  // Tally types 0, 4 and 6 take an address but no port, type 5 takes a port but no address, and -1
  // disables every field. GPIO type 0 takes only an address, type 1 takes both, and -1 takes
  // neither.
  const Case cases[] = {
      {-1, -1, false, false, false, false, false}, {0, 0, true, false, true, false, true},
      {4, 1, true, false, true, true, true},       {5, -1, true, true, false, false, false},
      {6, 0, true, false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tallyType) + "/" + std::to_string(c.gpioType));
    const TallyGPIOFieldStates s = tallyGPIOFieldStates(c.tallyType, c.gpioType);
    EXPECT_EQ(s.tallyStatusLabel, c.tallyStatus);
    EXPECT_EQ(s.tallyPort, c.tallyPort);
    EXPECT_EQ(s.tallyIPAddress, c.tallyAddress);
    EXPECT_EQ(s.gpioPort, c.gpioPort);
    EXPECT_EQ(s.gpioIPAddress, c.gpioAddress);
  }
  // A source type of -1 shows no lamp whatever its status. Otherwise status 1 is connected, 2 is
  // error, and 3 shows no lamp.
  EXPECT_EQ(sourceStatusLamp(-1, 1), kLampNone);
  EXPECT_EQ(sourceStatusLamp(2, 1), kLampConnected);
  EXPECT_EQ(sourceStatusLamp(2, 2), kLampError);
  EXPECT_EQ(sourceStatusLamp(2, 3), kLampNone);
}

class FieldEnablingTest : public SettingsFixture {};

TEST_F(FieldEnablingTest, EnabledCountIsToldAfterTheCurrentEvent) {
  std::vector<ZRKConfiguredUser> users;
  // Five users are stored and the first three (i < 3) are enabled, so the enabled count should
  // come out as 3.
  for (int i = 0; i < 5; ++i) {
    users.push_back(config_test::makeUser("user" + std::to_string(i), i));
    users.back().setEnabled(i < 3);
  }
  storeUsers(users);
  startDefault();
  // The headless executor holds posted tasks until drain() runs them, which lets the test see the
  // state before and after the deferred work.
  HeadlessMainExecutor main;
  FieldEnabling enabling(*context_, main);
  int kavorRefreshes = 0;
  enabling.setKavorRefresh([&] { ++kavorRefreshes; });
  enabling.refreshFeatureControls();
  // The feature push and the Kavor refresh happen at once, but the enabled text stays empty until
  // the executor is drained.
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"newFeatureSettings"}));
  EXPECT_EQ(enabling.enabledText(), "");
  EXPECT_EQ(kavorRefreshes, 1);
  main.drain();
  EXPECT_EQ(engine_.numberEnabled, 3);
  // After draining, the engine reports three enabled users and the label shows "3/∞ Enabled".
  EXPECT_EQ(enabling.enabledText(), "3/\u221E Enabled");

  config().userPreference().tallyType = -1;
  enabling.tallyStatus(1);
  // A tally type of -1 gives no lamp even though status 1 would otherwise be connected.
  EXPECT_EQ(enabling.tallyLamp(), kLampNone);
  config().userPreference().gpioType = 1;
  enabling.gpioStatus(2);
  EXPECT_EQ(enabling.gpioLamp(), kLampError);
}

// ---- Views and sizes ----

TEST(SettingsWindowViews, TagsResizingAndTheSwitcher) {
  // The tags -1 and 7 both give the log view, and tag 8 gives kavor.
  EXPECT_EQ(settingsViewForTag(7), SettingsViewTag::log);
  EXPECT_EQ(settingsViewForTag(-1), SettingsViewTag::log);
  EXPECT_EQ(settingsViewForTag(8), SettingsViewTag::kavor);
  for (const SettingsViewTag view : settingsViewOrder()) {
    const int tag = static_cast<int>(view);
    // Only views whose tag lies in 1 to 3 are resizable.
    EXPECT_EQ(settingsViewIsResizable(view), tag >= 1 && tag <= 3) << tag;
  }
  SettingsViewSwitcher switcher;
  // The item for the view being shown is disabled; at the start that is general.
  EXPECT_FALSE(switcher.switcherItemEnabled(SettingsViewTag::general));
  EXPECT_TRUE(switcher.beginSwitch(3));
  EXPECT_FALSE(switcher.beginSwitch(5));  // dropped while the first runs
  // The current view changes when a switch begins, before finishSwitch is called.
  EXPECT_EQ(switcher.currentView(), SettingsViewTag::users);
  EXPECT_TRUE(switcher.finishSwitch());
  EXPECT_TRUE(switcher.beginSwitch(3));  // the current view again still changes
  EXPECT_TRUE(switcher.finishSwitch());
  EXPECT_TRUE(switcher.beginSwitch(8));
  // finishSwitch returns false for the switch to tag 8. Afterwards kavor's item is disabled and
  // users' item is enabled again.
  EXPECT_FALSE(switcher.finishSwitch());
  EXPECT_FALSE(switcher.switcherItemEnabled(SettingsViewTag::kavor));
  EXPECT_TRUE(switcher.switcherItemEnabled(SettingsViewTag::users));
}

class SettingsWindowSizes : public SettingsFixture {};

TEST_F(SettingsWindowSizes, SavedSizesOnlyEverWidenAView) {
  struct Case {
    double savedWidth, savedHeight;
    SettingsViewTag view;
    double width, height;
  };
  // A saved size is used only when both dimensions are non-zero. Each dimension is then the larger
  // of saved and natural: for example, a saved 800x300 against a natural 600x400 gives 800x400.
  // The origin of the current frame is kept.
  const SettingsSize natural{600, 400};
  const Case cases[] = {
      {0, 500, SettingsViewTag::users, 600, 400},  // one dimension missing: natural
      {900, 0, SettingsViewTag::users, 600, 400},
      {500, 300, SettingsViewTag::users, 600, 400},  // smaller: natural
      {800, 300, SettingsViewTag::users, 800, 400},  // larger in one dimension only
      {800, 700, SettingsViewTag::users, 800, 700},
      {800, 700, SettingsViewTag::kavor, 600, 400},  // no saved size for this view
  };
  // Only the users keys are written, so kavor finds no saved size and gets the natural one.
  const SettingsRect current{100, 50, 300, 200};
  for (const Case& c : cases) {
    store_->setValue("userSavedWidth", c.savedWidth);
    store_->setValue("userSavedHeight", c.savedHeight);
    const SettingsRect frame = newFrameForNewContentView(natural, c.view, current, *store_);
    EXPECT_EQ(frame, (SettingsRect{100, 50, c.width, c.height})) << c.savedWidth << "x" << c.savedHeight;
  }
  saveWindowSize(*store_, SettingsViewTag::groups, {700, 650});
  // General stores no size at all, while groups writes its own width and height keys.
  saveWindowSize(*store_, SettingsViewTag::general, {1, 1});
  EXPECT_EQ(store_->value("groupSavedWidth")->get<double>(), 700);
  EXPECT_FALSE(store_->value("generalSavedWidth").has_value());
  EXPECT_NE(storeText().find("groupSavedHeight"), std::string::npos);  // written to disk

  // A fresh installation forgets sizes once and remembers the layout.
  EXPECT_TRUE(checkSavedLayoutVersion(*store_));
  EXPECT_EQ(store_->value("groupSavedWidth")->get<double>(), 0);
  EXPECT_EQ(store_->integer("savedVersion"), 1);
  saveWindowSize(*store_, SettingsViewTag::groups, {700, 650});
  EXPECT_FALSE(checkSavedLayoutVersion(*store_));
  EXPECT_EQ(store_->value("groupSavedWidth")->get<double>(), 700);
}

TEST(SettingsWindowPlacement, FramesAreMovedOntoTheirScreen) {
  // The two screens sit side by side, the second starting at x 1000.
  const std::vector<SettingsRect> screens{{0, 0, 1000, 800}, {1000, 0, 800, 600}};
  struct Case {
    SettingsRect frame, placed;
  };
  // Centring on the first screen gives x = (1000 - 400) / 2 = 300 and y = (800 - 300) / 2 = 250. A
  // frame wider or taller than its screen goes to that screen's edge instead. A frame on no screen
  // is left where it is.
  const Case cases[] = {
      {{100, 100, 400, 300}, {100, 100, 400, 300}},    // fits
      {{900, 100, 400, 300}, {300, 100, 400, 300}},    // overhangs the right: centred
      {{100, 100, 1200, 300}, {0, 100, 1200, 300}},    // wider than its screen: left edge
      {{100, 700, 400, 300}, {100, 250, 400, 300}},    // overhangs the bottom: centred
      {{1100, -20, 400, 900}, {1100, 0, 400, 900}},    // second screen, taller than it
      {{-500, 100, 400, 300}, {-500, 100, 400, 300}},  // on no screen: stays
  };
  for (const Case& c : cases) EXPECT_EQ(fitFrameToScreens(c.frame, screens), c.placed) << c.frame.x;
}

TEST(SettingsWindowViews, AViewChangeTakesTheDesktopsTimeOrThreeSecondsWithShift) {
  struct Case {
    int desktopMs;
    bool shift;
    int durationMs;
  };
  // Negative desktop times count as zero. With Shift held, the duration is 3000 ms regardless of
  // the desktop time.
  const Case cases[] = {
      {250, false, 250},  // the desktop's own animation time
      {0, false, 0},      // animations off: the window jumps
      {-1, false, 0},     // nonsense from a style is no animation
      {250, true, 3000},  // Shift slows it down to be watched
      {0, true, 3000},    // even where the desktop animates nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(viewChangeDurationMs(c.desktopMs, c.shift), c.durationMs) << c.desktopMs << (c.shift ? " shift" : "");
  }
}

TEST(SettingsWindowPlacement, TheStatusWindowGoesWhereTheSettingsWindowLeavesRoom) {
  const SettingsRect screen{0, 0, 1920, 1080};
  const SettingsSize item{300, 80};
  struct Case {
    const char* what;
    SettingsRect window, placed;
  };
  // The gap between window and status item is 8. Left of a window at x 560 puts the item at 560 -
  // 8 - 300 = 252. Right of a window ending at 900 puts it at 908. Above y 300 the item sits at
  // 300 - 8 - 80 = 212.
  const Case cases[] = {
      {"left of a centred window, tops aligned", {560, 240, 800, 600}, {252, 240, 300, 80}},
      {"right where the left is too narrow", {100, 240, 800, 600}, {908, 240, 300, 80}},
      {"above a window as wide as the screen", {0, 300, 1920, 600}, {0, 212, 300, 80}},
      {"below one that fills the top", {0, 0, 1920, 900}, {0, 908, 300, 80}},
      {"the gap given up at the screen's edge", {300, 240, 800, 600}, {0, 240, 300, 80}},
      {"a top kept on the screen", {560, 1050, 800, 20}, {252, 1000, 300, 80}},
      // No band holds it: the corner where they overlap least.
      {"the free corner of a window off centre", {0, 0, 1900, 1060}, {1620, 1000, 300, 80}},
      {"the top left when every corner is covered", {0, 0, 1920, 1080}, {0, 0, 300, 80}},
  };
  for (const Case& c : cases) EXPECT_EQ(placeBesideWindow(item, c.window, screen), c.placed) << c.what;
  // On a screen that does not start at the origin.
  EXPECT_EQ(placeBesideWindow(item, {2480, 240, 800, 600}, {1920, 0, 1920, 1080}), (SettingsRect{2172, 240, 300, 80}));
}

class SettingsViewPreparation : public SettingsFixture {};

TEST_F(SettingsViewPreparation, FeedSourcesAndChannelListsAreBuiltInOrder) {
  storeChannels({config_test::makeChannel(0, "Stage"), config_test::makeChannel(1, "band"),
                 config_test::makeChannel(2, "Audio Desk")});
  startDefault();
  // "OFF" comes first, then "Audio Input" for each input name other than "N/A". The channel names
  // follow, sorted without regard to case, so "band" sorts between "Audio Desk" and "Stage".
  EXPECT_EQ(buildPfArray(config(), {"N/A", "1", "2"}),
            (std::vector<std::string>{"OFF", "Audio Input 1", "Audio Input 2", "Audio Desk", "band", "Stage"}));
  EXPECT_EQ(buildChannelArray(config()), (std::vector<std::string>{"N/A", "Audio Desk", "band", "Stage"}));
}

TEST_F(SettingsViewPreparation, UsersViewFallsBackToTheFirstGroup) {
  const auto channels = config_test::numberedChannels(6);
  storeChannels(channels);
  storeGroups({config_test::makeGroup(4, "stage", channels), config_test::makeGroup(2, "Crew", channels)});
  storeUsers({config_test::makeUser("alice", 0)});
  // Group 9 does not exist, so the view must choose another group.
  preference_.selectedGroup = 9;  // gone
  startDefault();
  UsersViewGroups groups = prepareUsersView(config());
  EXPECT_EQ(groups.names, (std::vector<std::string>{"Crew", "stage"}));
  // The fallback is the first stored group (id 4, "stage"), even though the sorted names put
  // "Crew" first. The new choice is stored and pushed once.
  EXPECT_EQ(groups.selected, "stage");  // the first of the list, not of the sorted names
  EXPECT_TRUE(groups.saved);
  EXPECT_EQ(storedPreference().selectedGroup, 4);
  EXPECT_EQ(engine_.pushes(), 1);
  engine_.clear();
  // With a valid selection already stored, a second preparation saves nothing and pushes nothing.
  groups = prepareUsersView(config());
  EXPECT_FALSE(groups.saved);
  EXPECT_EQ(engine_.pushes(), 0);
}

}  // namespace
}  // namespace talvo::settings_test
