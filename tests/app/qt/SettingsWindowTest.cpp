// The settings window under the offscreen platform: each view shows the
// record, an edit reaches the record and the engine, a refused edit shows a
// window-modal plain-text alert, and each view is written as a screenshot.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <QTimeEdit>
#include <QToolBar>

#include "QtTestSupport.h"
#include "app/qt/QtMainExecutor.h"
#include "app/qt/settings/SettingsWindow.h"
#include "app/qt/settings/SettingsWindowHost.h"
#include "app/settings_window_test_support.h"

namespace talvo::settings_test {
namespace {

// A desktop that animates, for as long as it says.
class AnimatingStyle final : public QProxyStyle {
 public:
  // Keeps the duration that styleHint reports for widget animations, so a test can make view
  // changes animate for a known time; 250 in the animation test.
  explicit AnimatingStyle(int durationMs) : durationMs_(durationMs) {}
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    // Only the animation-duration hint is overridden; every other hint goes to the wrapped style
    // unchanged.
    if (hint == SH_Widget_Animation_Duration) return durationMs_;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }

 private:
  int durationMs_;
};

// SetUp only fills preference_ and devices_; nothing is built until the first call to window(), so
// a test may change the record before the window reads it.
class SettingsWindowTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    // Each value here is read back by a test: 20200 is the stored port a refused edit falls back
    // to, and tally type 1 shows as "Blackmagic ATEM".
    preference_.serverName = "Studio A";
    preference_.udpPort = 20200;
    preference_.tallyType = 1;
    preference_.tallyIPAddress = "192.168.10.40";
    preference_.gpioType = 1;
    preference_.gpioIPAddress = "192.168.10.41";
    preference_.gpioPort = 1025;
    preference_.enableEncryption = true;
    preference_.enableMonitoring = true;
    // Two addresses give the e-mail combo a count of 2 and the placeholder "2 emails in dropdown
    // list".
    preference_.emailArray = {"ops@example.com", "night@example.com"};
    preference_.phoneArray = {"+44 20 7946 0958"};
    // Only blackout[0] is set, so Monday's quiet window (blackout[1], timePicker2) starts switched
    // off.
    preference_.blackout[0] = true;
    preference_.hogMode = true;
    devices_.inputs = {"Mic Box", "Line In"};
    // Mic Box has four input channels and Line In two: the program feed combo offers OFF plus that
    // many inputs, 5 for Mic Box and 3 for Line In.
    devices_.inputChannels = {{"Mic Box", 4}, {"Line In", 2}};
    devices_.outputs = {"Speakers"};
    devices_.outputChannels = {{"Speakers", 2}};
  }
  void TearDown() override {
    // The window stores its sizes as it goes: it is gone before its
    // configuration folder is removed, so nothing is written after.
    window_.reset();
    // The controller and context go after the window, in reverse order of creation, because the
    // window is built on the controller and the controller on the context.
    controller_.reset();
    qtContext_.reset();
    SettingsFixture::TearDown();
  }

  // Builds everything once, in order: record, context, controller, devices, interfaces, then the
  // window on the controller, then the controls filled from the record, so every later call
  // returns the same window.
  SettingsWindow& window() {
    if (!window_) {
      startDefault();
      qtContext_ =
          std::make_unique<SettingsContext>(SettingsContext{config(), alertsQt_, &engine_, &monitor_, &system_});
      // Registered before any control exists, so every box the presenter shows lands in boxes_,
      // the newest last, for answer() and the tests to inspect.
      alertsQt_.setShownObserver([this](QMessageBox& box) { boxes_.push_back(&box); });
      controller_ = std::make_unique<SettingsWindowController>(*qtContext_, devices_, executor_, *store_);
      controller_->devices().loadDefaultAudioInputDevices(DeviceSelection::Load::sessionStart);
      controller_->devices().loadDefaultAudioOutputDevices(DeviceSelection::Load::sessionStart);
      using Family = NetworkInterfaceAddress::Family;
      // With loopback and eth0 offered, index 1 of the interface combo is eth0, as the general
      // view test chooses.
      controller_->devices().getNetworkStuff(
          {{"lo", Family::IPv4, "127.0.0.1", 0, true, true}, {"eth0", Family::IPv4, "10.0.0.2", 0, true, false}});
      window_ = std::make_unique<SettingsWindow>(*controller_, alertsQt_);
      // Runs after the window exists so the record's values reach its controls; before, there
      // would be nothing to fill.
      controller_->setControlsForUserPreference();
      controller_->fieldEnabling().refreshFeatureControls();
      window_->show();
      // Waits at most 200 ms and does not fail on timeout; the result is ignored.
      test::processEventsUntil([&] { return executorDrained(); }, std::chrono::milliseconds(200));
      // The engine log and the store's changed flag are cleared so each test sees only what its
      // own edits caused, not the setup's pushes.
      engine_.clear();
      storeChanged();
    }
    return *window_;
  }
  // A non-empty enabled-count text from the field enabling is taken as the sign that the work
  // queued on the executor has run.
  bool executorDrained() { return !controller_->fieldEnabling().enabledText().empty(); }

  template <class T>
  T& child(const char* name) {
    // Goes through window(), so the first lookup also builds the window.
    T* found = window().findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    // The expectation records which name was missing; the throw then ends the test instead of
    // dereferencing null.
    if (found == nullptr) throw std::runtime_error(name);
    return *found;
  }
  // As a user types into the field and leaves it.
  void edit(const char* name, const QString& text) {
    auto& field = child<QLineEdit>(name);
    field.setText(text);
    // The modified flag is what tells a typed value from a pass through the field: the tally test
    // shows editingFinished without it hands nothing over.
    field.setModified(true);
    emit field.editingFinished();
  }
  void choose(const char* name, int index) {
    auto& combo = child<QComboBox>(name);
    // setCurrentIndex does not emit activated, which Qt keeps for user choices, so the signal is
    // emitted by hand as a user's pick would.
    combo.setCurrentIndex(index);
    emit combo.activated(index);
  }
  // The open box, answered with the button of that text.
  void answer(const QString& button) {
    ASSERT_FALSE(boxes_.empty());
    QMessageBox* box = boxes_.back();
    // The box is popped before its buttons are searched, so boxes_ holds only unanswered boxes
    // even when no button matches.
    boxes_.pop_back();
    for (QAbstractButton* b : box->buttons()) {
      if (b->text() == button) {
        b->click();
        return;
      }
    }
    FAIL() << "no button " << button.toStdString();
  }
  void screenshot(SettingsViewTag view, const char* name) {
    // The tag is passed as its integer value, the form switchToViewByTag takes.
    window().switchToViewByTag(static_cast<int>(view));
    QApplication::processEvents();
    EXPECT_TRUE(test::saveScreenshot(window(), QString::fromLatin1(name)));
  }

  FakeDevices devices_;
  QtMainExecutor executor_{qApp};
  QtSettingsAlertPresenter alertsQt_;
  std::unique_ptr<SettingsContext> qtContext_;
  std::unique_ptr<SettingsWindowController> controller_;
  std::unique_ptr<SettingsWindow> window_;
  std::vector<QMessageBox*> boxes_;
};

// A fresh window shows the seeded record; edits in the general view then reach the record, the
// engine and the system.
TEST_F(SettingsWindowTest, GeneralViewShowsTheRecordAndEditsReachIt) {
  EXPECT_EQ(child<QLineEdit>("serverName").text(), "Studio A");
  EXPECT_EQ(child<QLineEdit>("udpPort").text(), "20200");
  EXPECT_EQ(child<QComboBox>("audioInputDevice").currentText(), "Mic Box");
  // Mic Box's four channels plus OFF.
  EXPECT_EQ(child<QComboBox>("programFeed").count(), 5);  // OFF and four inputs
  EXPECT_EQ(child<QComboBox>("networkInterfaces").currentText(), "Any");
  EXPECT_EQ(child<QComboBox>("sampleRate").currentText(), "48 kHz");
  screenshot(SettingsViewTag::general, "settings_general");

  edit("udpPort", "20300");
  EXPECT_EQ(config().userPreference().udpPort, 20300);
  EXPECT_EQ(engine_.ports, (std::vector<std::uint16_t>{20300}));
  // Port 0 is not kept as typed: the field shows 20101 instead.
  edit("udpPort", "0");
  EXPECT_EQ(child<QLineEdit>("udpPort").text(), "20101");  // the default is shown

  choose("audioInputDevice", 1);
  EXPECT_EQ(storedPreference().audioInputDevice, "Line In");
  // Line In has two channels, so the feed list shrinks to OFF plus two.
  EXPECT_EQ(child<QComboBox>("programFeed").count(), 3);
  engine_.clear();
  choose("audioInputDevice", 1);  // the same device again: a new choice, the devices restart
  EXPECT_TRUE(engine_.called("newAudioDeviceInfo"));

  choose("networkInterfaces", 1);
  EXPECT_EQ(config().userPreference().interface, "eth0");
  child<QCheckBox>("startAtLogin").click();
  EXPECT_TRUE(config().userPreference().startAtLogin);
  // One autostart request, with true, from the single click.
  EXPECT_EQ(system_.autoStart, (std::vector<bool>{true}));
}

TEST_F(SettingsWindowTest, ARefusedPortShowsAWindowModalAlertAndTheStoredPort) {
  // A port both out of range and not numeric; the box must carry plain text and be modal on the
  // settings window only.
  edit("udpPort", "70000x");
  ASSERT_EQ(boxes_.size(), 1u);
  QMessageBox* box = boxes_.back();
  EXPECT_EQ(box->text(), "Incorrect Port Number Format");
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->parentWidget(), &window());
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_TRUE(test::saveScreenshot(*box, "settings_alert_port"));
  answer("OK");
  // Answering leaves the stored 20200 in both the record and the field, and the engine got no call
  // at all.
  EXPECT_EQ(config().userPreference().udpPort, 20200);
  EXPECT_EQ(child<QLineEdit>("udpPort").text(), "20200");
  EXPECT_TRUE(engine_.calls.empty());
}

TEST_F(SettingsWindowTest, TallyViewEnablesFieldsByTypeAndKeepsARefusedAddress) {
  window().switchToViewByTag(static_cast<int>(SettingsViewTag::tallyGPIO));
  EXPECT_EQ(child<QComboBox>("tallyType").currentText(), "Blackmagic ATEM");  // type 1
  EXPECT_EQ(child<QLineEdit>("tallyIPAddress").text(), "192.168.10.40");
  EXPECT_TRUE(child<QLineEdit>("tallyIPAddress").isEnabled());
  EXPECT_FALSE(child<QLineEdit>("tallyPort").isEnabled());
  EXPECT_EQ(child<QLineEdit>("gpioPort").text(), "1025");
  EXPECT_TRUE(child<QCheckBox>("includeFeed").isEnabled());
  screenshot(SettingsViewTag::tallyGPIO, "settings_tally_gpio");

  // The refused text stays in the field for correction while the record keeps the old address.
  edit("tallyIPAddress", "not-an-address");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_.back()->text(), "Incorrect IP Address Format");
  answer("OK");
  EXPECT_EQ(child<QLineEdit>("tallyIPAddress").text(), "not-an-address");
  EXPECT_EQ(config().userPreference().tallyIPAddress, "192.168.10.40");

  // The stored address typed again is handed over again; passing through
  // the field without typing hands nothing over.
  engine_.clear();
  edit("tallyIPAddress", "192.168.10.40");
  EXPECT_TRUE(engine_.called("newTallyIPAddress"));
  engine_.clear();
  emit child<QLineEdit>("tallyIPAddress").editingFinished();
  EXPECT_TRUE(engine_.calls.empty());

  // Another source type keeps the stored address, even one it cannot use.
  choose("tallyType", 7);  // Sony Virtual
  EXPECT_EQ(config().userPreference().tallyType, 6);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(child<QLineEdit>("tallyIPAddress").text(), "192.168.10.40");
  EXPECT_EQ(storedPreference().tallyIPAddress, "192.168.10.40");

  choose("tallyType", 6);  // TSL 3.1: the port instead of the address
  EXPECT_EQ(config().userPreference().tallyType, 5);
  EXPECT_FALSE(child<QLineEdit>("tallyIPAddress").isEnabled());
  EXPECT_TRUE(child<QLineEdit>("tallyPort").isEnabled());
  edit("tallyPort", "20111");
  EXPECT_EQ(storedPreference().tallyPort, 20111);
  EXPECT_TRUE(engine_.called("newTallyIPAddress"));
  // Blanks pasted around a port are dropped, as in the UDP port field.
  edit("tallyPort", " 4000");
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(storedPreference().tallyPort, 4000);
  EXPECT_EQ(child<QLineEdit>("tallyPort").text(), "4000");
  edit("gpioPort", "9801 ");
  EXPECT_EQ(storedPreference().gpioPort, 9801);
  EXPECT_EQ(child<QLineEdit>("gpioPort").text(), "9801");

  // A status of 2 sets the indicator's lamp property to the error image name.
  controller_->fieldEnabling().tallyStatus(2);
  EXPECT_EQ(child<QLabel>("tallyStatusIndicator").property("lamp").toString(), "server_status_error");
  // GPIO type 0 disables the address field and resets its lamp to none.
  choose("gpioType", 0);
  EXPECT_FALSE(child<QLineEdit>("gpioIPAddress").isEnabled());
  EXPECT_EQ(child<QLabel>("gpioStatusIndicator").property("lamp").toString(), "server_status_none");
}

TEST_F(SettingsWindowTest, AdvancedOptionsAskBeforeSwitchingOn) {
  window().switchToViewByTag(static_cast<int>(SettingsViewTag::advanced));
  EXPECT_TRUE(child<QCheckBox>("hogMode").isChecked());
  EXPECT_FALSE(child<QCheckBox>("ullMode").isChecked());
  screenshot(SettingsViewTag::advanced, "settings_advanced");
  // Return and Escape both take the safe answer, "No", shown first.
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
    child<QCheckBox>("ullMode").click();
    ASSERT_EQ(boxes_.size(), 1u);
    QMessageBox* box = boxes_.back();
    boxes_.pop_back();
    EXPECT_EQ(box->text(), "Ultra-Low Latency Mode Requested");
    ASSERT_NE(box->defaultButton(), nullptr);
    EXPECT_EQ(box->defaultButton()->text(), "No");
    QTest::keyClick(box, key);
    QApplication::processEvents();
    EXPECT_FALSE(child<QCheckBox>("ullMode").isChecked());
    EXPECT_FALSE(config().userPreference().ullMode);
  }
  // Only the explicit Yes stores the mode, and the last engine call is a device restart.
  child<QCheckBox>("ullMode").click();
  answer("Yes");
  EXPECT_TRUE(child<QCheckBox>("ullMode").isChecked());
  EXPECT_TRUE(storedPreference().ullMode);
  EXPECT_EQ(engine_.calls.back(), "newAudioDeviceInfo");
}

TEST_F(SettingsWindowTest, MonitoringViewShowsContactsAndRefusesABadAddress) {
  window().switchToViewByTag(static_cast<int>(SettingsViewTag::kavor));
  EXPECT_TRUE(child<QCheckBox>("enableEncryptionButton").isChecked());
  EXPECT_TRUE(child<QCheckBox>("enableMonitoringButton").isChecked());
  EXPECT_EQ(child<QComboBox>("kavorEmailCombo").count(), 2);
  // The placeholder counts the stored addresses rather than showing one of them.
  EXPECT_EQ(child<QComboBox>("kavorEmailCombo").lineEdit()->placeholderText(), "2 emails in dropdown list");
  EXPECT_EQ(child<QLineEdit>("kavorSubject").text(), QString::fromStdString(preference_.kavorSubjectLost));
  EXPECT_TRUE(child<QPushButton>("kavorTestButton").isEnabled());
  EXPECT_EQ(child<QLabel>("kavorEncryptionIndicator").property("lamp").toString(), "server_status_connected");
  EXPECT_FALSE(child<QCheckBox>("anonymousListAccess").isEnabled());  // fixed while encrypted
  screenshot(SettingsViewTag::kavor, "settings_monitoring");

  auto& emails = child<QComboBox>("kavorEmailCombo");
  // Markup in a refused address must show literally in the box's informative label, hence the
  // check of its text format.
  emails.setEditText("<i>ops</i>@example");
  emit emails.lineEdit()->returnPressed();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_.back()->text(), "Invalid Email Format");
  auto* informative = boxes_.back()->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
  ASSERT_NE(informative, nullptr);
  EXPECT_EQ(informative->textFormat(), Qt::PlainText);  // the typed markup is shown as typed
  answer("OK");

  // A valid address is appended (two stored plus one gives 3), the edit text is cleared, and the
  // monitor is marked dirty once.
  emails.setEditText("desk@example.org");
  emit emails.lineEdit()->returnPressed();
  EXPECT_EQ(storedPreference().emailArray.size(), 3u);
  EXPECT_EQ(emails.count(), 3);
  EXPECT_EQ(emails.currentText(), "");
  EXPECT_EQ(monitor_.dirty, 1);

  // Switching monitoring off asks first: No leaves the box checked, Yes stores off and disables
  // the contact controls.
  child<QCheckBox>("enableMonitoringButton").click();
  EXPECT_EQ(boxes_.back()->text(), "Disable Talvo Server Monitoring");
  answer("No");
  EXPECT_TRUE(child<QCheckBox>("enableMonitoringButton").isChecked());
  child<QCheckBox>("enableMonitoringButton").click();
  answer("Yes");
  EXPECT_FALSE(config().userPreference().enableMonitoring);
  EXPECT_FALSE(child<QComboBox>("kavorEmailCombo").isEnabled());
  EXPECT_FALSE(child<QPushButton>("kavorTestButton").isEnabled());
}

TEST_F(SettingsWindowTest, QuietWindowsAndAlertContentReachTheRecord) {
  window().switchToViewByTag(static_cast<int>(SettingsViewTag::kavor));
  EXPECT_FALSE(child<QTimeEdit>("timePicker2").isEnabled());  // Monday's start, no quiet window yet
  child<QCheckBox>("blackout1").click();
  EXPECT_TRUE(storedPreference().blackout[1]);
  auto& start = child<QTimeEdit>("timePicker2");
  EXPECT_TRUE(start.isEnabled());
  start.setTime(QTime(22, 30));
  emit start.editingFinished();
  // The start is stored as a time point; it is turned into milliseconds since the epoch and then a
  // local QDateTime to compare wall-clock time, 22:30.
  const auto stored = storedPreference().startTime[1];
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stored.time_since_epoch()).count();
  EXPECT_EQ(QDateTime::fromMSecsSinceEpoch(ms).time(), QTime(22, 30));
  // Two monitor updates so far: the blackout tick and the start time.
  EXPECT_EQ(monitor_.dirty, 2);

  auto& content = child<QPlainTextEdit>("kavorContent");
  content.setPlainText(QStringLiteral("Studio A is off the air"));
  // The document is marked modified and a focus-out is sent, as when a user types and leaves the
  // box; the third monitor update follows.
  content.document()->setModified(true);
  QFocusEvent focusOut(QEvent::FocusOut);
  QApplication::sendEvent(&content, &focusOut);
  EXPECT_EQ(storedPreference().kavorContentLost, "Studio A is off the air");
  EXPECT_EQ(monitor_.dirty, 3);
}

TEST_F(SettingsWindowTest, ViewsSwitchHostTablesAndRememberTheirSizes) {
  // Created without a parent; setHostedView moves it into the users page, as checked below.
  auto* table = new QTableWidget(3, 2);
  table->setObjectName(QStringLiteral("usersTable"));
  window().setHostedView(SettingsViewTag::users, table);
  std::vector<SettingsViewTag> prepared;
  // The preparation callback runs on each switch with the view being shown, so one switch to users
  // records exactly users.
  window().setViewPreparation([&](SettingsViewTag view) { prepared.push_back(view); });

  // The current view's own switcher action is disabled; general is current on opening.
  EXPECT_FALSE(window().switcherAction(SettingsViewTag::general)->isEnabled());
  window().switcherAction(SettingsViewTag::users)->trigger();
  EXPECT_EQ(window().currentView(), SettingsViewTag::users);
  EXPECT_EQ(prepared, (std::vector<SettingsViewTag>{SettingsViewTag::users}));
  EXPECT_FALSE(window().switcherAction(SettingsViewTag::users)->isEnabled());
  EXPECT_TRUE(window().switcherAction(SettingsViewTag::general)->isEnabled());
  EXPECT_EQ(table->parentWidget(), window().page(SettingsViewTag::users));
  EXPECT_TRUE(table->isVisible());
  // Resizable: the maximum is open.
  EXPECT_GT(window().maximumWidth(), window().minimumWidth());

  window().resize(window().width() + 150, window().height() + 90);
  const QSize grown = window().size();
  // The size is stored after the resize, not within it, so the test polls until the width key
  // appears.
  ASSERT_TRUE(test::processEventsUntil([&] { return store_->value("userSavedWidth").has_value(); }));
  EXPECT_EQ(store_->value("userSavedWidth")->get<double>(), grown.width());

  window().switchToViewByTag(static_cast<int>(SettingsViewTag::kavor));
  // The monitoring view has a fixed size; returning to users restores the grown size remembered
  // for it.
  EXPECT_EQ(window().maximumWidth(), window().minimumWidth());  // fixed size
  window().switchToViewByTag(static_cast<int>(SettingsViewTag::users));
  EXPECT_EQ(window().size(), grown);

  window().resetWindowSizes();
  EXPECT_EQ(store_->value("userSavedWidth")->get<double>(), 0);
  // A tag that names no view shows the log page.
  window().switchToViewByTag(42);
  EXPECT_EQ(window().currentView(), SettingsViewTag::log);
  screenshot(SettingsViewTag::users, "settings_users_hosted");

  // Closing the window only hides it.
  window().close();
  EXPECT_FALSE(window().isVisible());  // only hidden
}

TEST_F(SettingsWindowTest, CtrlOForgetsTheSavedSizesAndItsShiftAndAltFormsDoNot) {
  struct Case {
    const char* keys;
    Qt::KeyboardModifiers modifiers;
    bool resets;
  };
  const std::vector<Case> cases = {
      {"Shift+Ctrl+O", Qt::ControlModifier | Qt::ShiftModifier, false},
      {"Alt+Ctrl+O", Qt::ControlModifier | Qt::AltModifier, false},
      {"Ctrl+O", Qt::ControlModifier, true},
  };
  // The window must be active so the key presses reach its focus widget and shortcuts.
  window().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    // Both sizes are reset and synchronized before every case, so each case starts from 700 and
    // 500 whatever the last one did.
    store_->setValue("userSavedWidth", 700.0);
    store_->setValue("channelSavedHeight", 500.0);
    ASSERT_TRUE(store_->synchronize());
    QWidget* focused = QApplication::focusWidget();
    // Sent to the focus widget when there is one, else to the window itself.
    QTest::keyClick(focused != nullptr ? focused : &window(), Qt::Key_O, c.modifiers);
    QApplication::processEvents();
    EXPECT_EQ(store_->value("userSavedWidth")->get<double>(), c.resets ? 0.0 : 700.0);
    EXPECT_EQ(store_->value("channelSavedHeight")->get<double>(), c.resets ? 0.0 : 500.0);
  }
}

TEST_F(SettingsWindowTest, EveryToolbarItemIsInSightOnEveryViewWithAndWithoutTheLogMark) {
  auto& toolbar = child<QToolBar>("settingsToolbar");
  const std::vector<std::string> kNone;
  EXPECT_EQ(test::toolbarItemsOutOfSight(toolbar), kNone) << "at the first showing";
  window().setLogButtonImage("logRed");
  EXPECT_EQ(test::toolbarItemsOutOfSight(toolbar), kNone) << "the mark at the first showing";
  // Each view is visited with each mark already set and then with the other, so both the switch
  // and the later mark change are checked for clipped items.
  for (const SettingsViewTag view : settingsViewOrder()) {
    for (const std::string_view before : {std::string_view("logNormal"), std::string_view("logRed")}) {
      SCOPED_TRACE(testing::Message() << "view " << static_cast<int>(view) << ", mark " << before);
      window().setLogButtonImage(before);
      window().switchToViewByTag(static_cast<int>(view));
      EXPECT_EQ(test::toolbarItemsOutOfSight(toolbar), kNone);
      window().setLogButtonImage(before == "logRed" ? "logNormal" : "logRed");
      EXPECT_EQ(test::toolbarItemsOutOfSight(toolbar), kNone) << "after the mark changed";
    }
  }
  window().switchToViewByTag(static_cast<int>(SettingsViewTag::general));
  window().setLogButtonImage("logRed");
  EXPECT_TRUE(test::saveScreenshot(window(), QStringLiteral("settings_toolbar_log_mark")));
}

TEST_F(SettingsWindowTest, AViewChangeAnimatesTheWindowToItsNewSizeSlowlyWithShift) {
  SettingsWindow& shown = window();
  auto* table = new QTableWidget(3, 2);
  shown.setHostedView(SettingsViewTag::users, table);
  // The style lives on the stack; it is taken off the window again before the test ends.
  AnimatingStyle animating(250);
  shown.setStyle(&animating);
  QVariantAnimation* change = shown.viewChangeAnimation();
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->state(), QAbstractAnimation::Stopped);

  const QRect before = shown.geometry();
  shown.switchToViewByTag(static_cast<int>(SettingsViewTag::users));
  ASSERT_EQ(change->state(), QAbstractAnimation::Running);
  EXPECT_EQ(change->duration(), 250) << "the desktop's time";
  // The animation starts from the geometry the window had before the switch.
  EXPECT_EQ(change->startValue().toRect(), before);
  const QRect target = change->endValue().toRect();
  EXPECT_NE(target.size(), before.size());
  EXPECT_EQ(shown.currentView(), SettingsViewTag::users) << "the view is current at once";
  EXPECT_TRUE(table->isVisible());
  EXPECT_TRUE(controller_->switcher().automaticallyResizing());
  EXPECT_EQ(shown.minimumSize(), shown.maximumSize()) << "not resizable midway";
  // A switch asked for while one animation runs is dropped: the view and the target rectangle stay
  // unchanged.
  shown.switchToViewByTag(static_cast<int>(SettingsViewTag::kavor));
  EXPECT_EQ(shown.currentView(), SettingsViewTag::users) << "a change asked for during one is dropped";
  EXPECT_EQ(change->endValue().toRect(), target);

  // Jumping to the end finishes the animation at once, which applies the target geometry and lifts
  // the fixed size for the resizable users view.
  change->setCurrentTime(change->duration());  // the end, without waiting for it
  EXPECT_EQ(change->state(), QAbstractAnimation::Stopped);
  EXPECT_EQ(shown.geometry(), target);
  EXPECT_FALSE(controller_->switcher().automaticallyResizing());
  EXPECT_GT(shown.maximumWidth(), shown.minimumWidth()) << "the users view may be resized once it is shown";

  // The toolbar item clicked with Shift held: the same change, slowly.
  auto& toolbar = child<QToolBar>("settingsToolbar");
  QWidget* item = toolbar.widgetForAction(shown.switcherAction(SettingsViewTag::kavor));
  ASSERT_NE(item, nullptr);
  // Shift held on the toolbar click gives the slow duration, kSlowViewChangeMs.
  QTest::mouseClick(item, Qt::LeftButton, Qt::ShiftModifier);
  // The release clears the modifier so later switches are not slowed, as the last check of this
  // part confirms.
  QTest::keyRelease(&shown, Qt::Key_Shift);  // the later changes go without it
  EXPECT_EQ(shown.currentView(), SettingsViewTag::kavor);
  ASSERT_EQ(change->state(), QAbstractAnimation::Running);
  EXPECT_EQ(change->duration(), kSlowViewChangeMs);
  EXPECT_EQ(shown.minimumSize(), shown.maximumSize());
  change->setCurrentTime(change->duration());
  EXPECT_EQ(shown.geometry(), change->endValue().toRect());
  EXPECT_EQ(shown.maximumWidth(), shown.minimumWidth()) << "this view keeps its size";
  EXPECT_EQ(QGuiApplication::keyboardModifiers(), Qt::NoModifier);

  // Where the desktop animates nothing, the window takes its size at once.
  shown.setStyle(nullptr);
  shown.switchToViewByTag(static_cast<int>(SettingsViewTag::users));
  EXPECT_EQ(change->state(), QAbstractAnimation::Stopped);
  EXPECT_EQ(shown.geometry(), target);
}

TEST_F(SettingsWindowTest, TheHostRunsTheSessionStartsPartAndShowsTheWindow) {
  startDefault();
  QtMainExecutor executor(qApp);
  // Built without an alerts argument; sessionStarted must run before the window is shown.
  SettingsWindowHost host(config(), *store_, executor, devices_);
  host.setEngine(&engine_);
  host.setMonitor(&monitor_);
  using Family = NetworkInterfaceAddress::Family;
  host.sessionStarted({{"eth1", Family::IPv4, "10.0.0.3", 0, true, false}});
  // Session start records version 1 in the store, pushes the feature settings and enables
  // monitoring.
  EXPECT_EQ(store_->integer("savedVersion"), 1);
  EXPECT_TRUE(engine_.called("newFeatureSettings"));
  EXPECT_EQ(monitor_.enabled.back(), true);
  // The interface list is Any followed by each offered interface: with only eth1, two items.
  EXPECT_EQ(host.controller().devices().interfaceItems(), (std::vector<std::string>{"Any", "eth1"}));
  ASSERT_TRUE(test::processEventsUntil([&] { return engine_.numberEnabled == 0; }));

  host.showSettingsWindow();
  EXPECT_TRUE(host.window().isVisible());
  auto* input = host.window().findChild<QComboBox*>(QStringLiteral("audioInputDevice"));
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->count(), 2);
  host.window().switchToViewByTag(static_cast<int>(SettingsViewTag::kavor));
  // The record is changed directly; the restore must switch to the general view and redraw the
  // server name field from it.
  config().userPreference().serverName = "Restored";
  host.configurationRestored();
  EXPECT_EQ(host.window().currentView(), SettingsViewTag::general);
  EXPECT_EQ(host.window().findChild<QLineEdit*>(QStringLiteral("serverName"))->text(), "Restored");
}

// The window opens centred the first time it is shown; shown again after
// it was hidden, it stays where the user left it.
TEST_F(SettingsWindowTest, TheSettingsWindowIsCentredOnlyAtItsFirstShowing) {
  startDefault();
  QtMainExecutor executor(qApp);
  SettingsWindowHost host(config(), *store_, executor, devices_);
  host.setEngine(&engine_);
  host.setMonitor(&monitor_);
  // An empty interface list is enough here; only placement is checked.
  host.sessionStarted({});
  const QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  SettingsWindow& shown = host.window();
  host.showSettingsWindow();
  QApplication::processEvents();
  ASSERT_TRUE(shown.isVisible());
  // The difference between the screen's free area centre and the window frame's centre, which
  // should be near zero at first showing.
  const QPoint offCentre = screen->availableGeometry().center() - shown.frameGeometry().center();
  // A few pixels either way: centres of even sizes round, by the window's
  // own rule and the screen's.
  EXPECT_LE(std::abs(offCentre.x()), 3) << "centred at first";
  EXPECT_LE(std::abs(offCentre.y()), 3) << "centred at first";

  // Moved 37 and 23 pixels from where it opened, then hidden, so a second show can be told apart
  // from a fresh centring.
  const QPoint leftAt = shown.pos() + QPoint(37, 23);
  shown.move(leftAt);
  shown.hide();
  QApplication::processEvents();
  host.showSettingsWindow();
  QApplication::processEvents();
  EXPECT_TRUE(shown.isVisible());
  // The second showing keeps the user's position instead of centring again.
  EXPECT_EQ(shown.pos(), leftAt) << "where the user left it, not centred again";
}

}  // namespace
}  // namespace talvo::settings_test
