// The windowed server as a user meets it, end to end: the real shell over
// the real runtime (engine on 127.0.0.1, virtual audio devices pumped by the
// test, the online backup and monitoring clients), the real status menu and
// settings window under the offscreen platform, and peers started here on
// 127.0.0.1: a TSL 3.1 tally sender, a TSL 3.1 display for the GPIO
// outputs, a protocol client that logs in and out, a backup service and a
// monitoring service. Every path from an event to what the window shows is
// driven through them; a hook of the windowed server left unconnected
// fails here. The time rules (housekeeping) run on a manual clock.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolBar>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "QtTestSupport.h"
#include "app/ChildProcess.h"
#include "app/ProgramEnvironment.h"
#include "app/core/settings/SettingsWindowRules.h"
#include "app/qt/LogView.h"
#include "app/qt/QtMainExecutor.h"
#include "app/qt/WindowedShell.h"
#include "app/qt/settings/AdvancedSettingsView.h"
#include "app/qt/settings/MonitoringSettingsView.h"
#include "app/qt/settings/TallyGPIOSettingsView.h"
#include "backup/BackupTestSupport.h"
#include "backup/FakeBackupService.h"
#include "backup/FakeMonitorService.h"
#include "backup/ZRKHelpers.h"
#include "backup/ZRKKavorBackupToCloud.h"
#include "client/TalvoClient.h"
#include "engine/audio/AudioDeviceIO.h"
#include "model/ConfigurationDictionary.h"
#include "model/KeyedArchive.h"
#include "model/PreferenceRecordStore.h"
#include "model/ZRKConfiguration.h"
#include "model/config_test_support.h"
#include "platform/Clock.h"
#include "platform/PreferencesStore.h"
#include "platform/SystemLog.h"
#include "platform/audio/VirtualAudioBackend.h"
#include "tally/LoopbackPeers.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using backup_test::FakeBackupService;
using backup_test::FakeMonitorService;
using backup_test::FakeReply;
using backup_test::SeenRequest;

constexpr const char* kSigningKey = "e2e-signing-key";
constexpr const char* kVirtualDevice = "virtual:talvo-1";

// One TSL 3.1 message: address byte, control byte, 16 bytes of text.
testing::Bytes tslMessage(int address, std::uint8_t control) {
  testing::Bytes bytes = {static_cast<std::uint8_t>(0x80 | address), control};
  for (const char c : std::string("CAMERA          ")) bytes.push_back(static_cast<std::uint8_t>(c));
  return bytes;
}

// A TSL 3.1 sender as a switcher is one: it sends its tally and, when the
// server refuses or drops the connection, connects again and sends it
// again. The server starts its listener again each time the tally settings
// are applied (twice more during its start, on its tally queue, while the
// window may already show), which drops a sender that came before. Returns
// the connection once `shown` holds, still open; null when it never does.
std::unique_ptr<testing::LoopbackTcp> sendTallyUntil(std::uint16_t port, const std::vector<testing::Bytes>& messages,
                                                     const std::function<bool()>& shown) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto sender = std::make_unique<testing::LoopbackTcp>(port);
    bool dropped = !sender->connected();
    for (const testing::Bytes& message : messages) dropped = dropped || !sender->send(message);
    if (!dropped) {
      test::processEventsUntil([&] { return shown() || (dropped = sender->closedByPeer(0ms)); });
    }
    if (!dropped && shown() && !sender->closedByPeer(0ms)) return sender;
    test::processEventsUntil([] { return false; }, 100ms);
  }
  return nullptr;
}

FakeReply signedJson(const std::string& body) {
  return FakeReply{
      200,
      {{"Content-Type", "application/json"}, {"X-Talvo-Signature", ZRKHelpers::hmacForKeyAndData(kSigningKey, body)}},
      body};
}

std::uint16_t freeTcpPort() {
  testing::LoopbackListener probe;
  return probe.port();
}

QAction* menuAction(QtViews& views, const QString& title) {
  for (QAction* action : views.menu()->actions()) {
    if (action->text() == title) return action;
  }
  return nullptr;
}

void clickButton(QMessageBox& box, const QString& text) {
  for (QAbstractButton* button : box.buttons()) {
    if (button->text() == text) {
      button->click();
      return;
    }
  }
  ADD_FAILURE() << "no button " << text.toStdString() << " on " << box.text().toStdString();
}

int columnTitled(QTableView& view, const QString& title) {
  for (int c = 0; c < view.model()->columnCount(); ++c) {
    if (view.model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString() == title) return c;
  }
  return -1;
}

// The users table's row of a user, -1 when it shows none.
int rowOf(QTableView& view, const QString& userName) {
  const int column = columnTitled(view, QStringLiteral("User Name"));
  for (int r = 0; r < view.model()->rowCount(); ++r) {
    if (view.model()->index(r, column).data().toString() == userName) return r;
  }
  return -1;
}

std::vector<std::string> userNamesOf(QTableView& view) {
  std::vector<std::string> names;
  const int column = columnTitled(view, QStringLiteral("User Name"));
  for (int r = 0; r < view.model()->rowCount(); ++r) {
    names.push_back(view.model()->index(r, column).data().toString().toStdString());
  }
  return names;
}

std::uintmax_t sizeOf(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::string lampOf(QWidget& root, const char* name) {
  auto* lamp = root.findChild<QLabel*>(QString::fromLatin1(name));
  return lamp ? lamp->property("lamp").toString().toStdString() : "(no lamp " + std::string(name) + ")";
}

class WindowedServerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("talvo-windowed-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "autostart");
    certificates_ = backup_test::makeTestCertificates();
    std::ofstream(dir_ / "ca.pem") << certificates_.caPem;
    makeOnlineCopy();
    makeRestoreFile();
  }
  void TearDown() override {
    shell_.reset();
    // Reports the engine queued for the main thread before it stopped go
    // with the context they were posted to: nothing they name is left.
    mainContext_.reset();
    // Boxes still open belong to no window any more.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (qobject_cast<QMessageBox*>(widget) || qobject_cast<QFileDialog*>(widget)) widget->deleteLater();
    }
    QApplication::processEvents();
    fs::remove_all(dir_);
  }

  // Records of another server, kept in a store of their own.
  static std::unique_ptr<ZRKConfiguration> otherConfiguration(PreferencesStore& store, ManualClock& clock,
                                                              const std::vector<std::string>& names) {
    EXPECT_TRUE(store.open().ok);
    std::vector<ZRKConfiguredUser> users;
    for (std::size_t i = 0; i < names.size(); ++i) users.push_back(config_test::makeUser(names[i], int(i), "pass1"));
    store.setValue(kConfiguredUsersKey, archiveRootArray(users));
    // The shared settings that a restore brings along: backup, monitoring
    // and its contact as on this server.
    ZRKUserPreference preference;
    preference.enableEncryption = false;
    preference.enableOnlineBackup = true;
    preference.enableMonitoring = true;
    preference.emailArray = {"ops@example.com"};
    store.setValue(kPreferencesKey, archiveRootObject(preference));
    auto configuration = std::make_unique<ZRKConfiguration>(store, clock, nullptr);
    configuration->loadConfig();
    return configuration;
  }
  void makeOnlineCopy() {
    PreferencesStore store(dir_ / "online" / "preferences.json");
    fs::create_directories(dir_ / "online");
    ManualClock clock;
    auto configuration = otherConfiguration(store, clock, {"erin"});
    onlineArchive_ = configurationFileText(configuration->createSaveDictionary(false, false));
  }
  void makeRestoreFile() {
    PreferencesStore store(dir_ / "file" / "preferences.json");
    fs::create_directories(dir_ / "file");
    ManualClock clock;
    auto configuration = otherConfiguration(store, clock, {"carol", "dave", "gina"});
    ASSERT_TRUE(configuration->exportConfigurationFile(dir_ / "carol.talvo").ok);
  }

  // This server's folder: users alice and bob, the TSL 3.1 tally listener
  // and display, plain traffic, online backup and monitoring on with one
  // alert contact, and the services of this test in services.json.
  void prepareConfiguration(std::uint16_t tallyPort, std::uint16_t displayPort) {
    const fs::path folder = dir_ / "config";
    nlohmann::json services = {{"announce", {{"enabled", false}, {"address", "127.0.0.1"}, {"port", 20118}}},
                               {"dnssd", {{"enabled", false}}},
                               {"backup", {{"host", backupService_->host()}, {"signing_key", kSigningKey}}},
                               {"monitor",
                                {{"hosts", {monitorService_->host()}},
                                 {"aad", backup_test::kTestMonitorAadHex},
                                 {"service_key", monitorService_->publicKeyBase64()}}},
                               {"tls", {{"ca_file", (dir_ / "ca.pem").string()}}},
                               {"machine", {{"serial", "e2e-0001"}}}};
    std::ofstream(folder / "services.json") << services.dump(2);
    ::chmod((folder / "services.json").c_str(), 0600);

    PreferencesStore store(folder / "preferences.json");
    ASSERT_TRUE(store.open().ok);
    ZRKUserPreference preference;
    preference.enableEncryption = false;
    preference.enableOnlineBackup = true;
    preference.enableMonitoring = true;
    preference.emailArray = {"ops@example.com"};
    preference.tallyType = 5;
    preference.tallyPort = tallyPort;
    preference.gpioType = 1;
    preference.gpioIPAddress = "127.0.0.1";
    preference.gpioPort = displayPort;
    preference.startAtLogin = false;
    preference.showInDock = true;
    preference.t3HasRunOnce = true;
    ASSERT_TRUE(saveUserPreference(store, preference));
    ZRKConfiguredUser alice = config_test::makeUser("alice", 0, "secret1");
    alice.setEnabled(true);
    ZRKConfiguredUser bob = config_test::makeUser("bob", 1, "secret2");
    bob.setEnabled(true);
    store.setValue(kConfiguredUsersKey, archiveRootArray(std::vector<ZRKConfiguredUser>{alice, bob}));
    store.setValue(kKavorBackupKey, "e2e-account");
    ASSERT_TRUE(store.synchronize());
  }

  WindowedShell& startShell(ShellStartCommands commands = {}, bool trayOffered = false) {
    WindowedShellSetup setup;
    setup.commands = std::move(commands);
    setup.runtime.configDir = dir_ / "config";
    setup.runtime.bindAddress = boost::asio::ip::make_address("127.0.0.1");
    setup.runtime.udpPort = 0;
    setup.runtime.audioBackendOverride = &audio_;
    setup.runtime.manualDeviceTicks = true;
    setup.runtime.recordingFolder = dir_;
    setup.clock = &clock_;
    setup.trayAvailable = trayOffered;
    setup.autostartFolder = dir_ / "autostart";
    shell_ = std::make_unique<WindowedShell>(std::move(setup), main_);
    EXPECT_TRUE(shell_->start()) << shell_->error();
    return *shell_;
  }

  // The box the shell shows now, once it carries `message`.
  // The shell's and the settings window's boxes alike.
  static QMessageBox* waitForBox(const QString& message) {
    QMessageBox* found = nullptr;
    QStringList showing;
    test::processEventsUntil([&] {
      showing.clear();
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box == nullptr || !box->isVisible()) continue;
        showing << box->text();
        if (box->text() == message) found = box;
      }
      return found != nullptr;
    });
    if (found == nullptr) {
      ADD_FAILURE() << "no box \"" << message.toStdString() << "\"; showing: \""
                    << showing.join(QStringLiteral("\", \"")).toStdString() << "\"";
    }
    return found;
  }

  // The housekeeping tick's time, in its own steps, with the work it hands
  // to the main thread run after each.
  void advanceHousekeeping(std::chrono::seconds span) {
    for (auto done = 0s; done < span; done += 10s) {
      clock_.advance(10s);
      QApplication::processEvents();
    }
  }

  void screenshot(SettingsWindow& window, SettingsViewTag view, const QString& name) {
    window.switchToViewByTag(static_cast<int>(view));
    QApplication::processEvents();
    EXPECT_TRUE(test::saveScreenshot(window, name));
  }

  fs::path dir_;
  backup_test::TestCertificates certificates_;
  std::string onlineArchive_;
  std::unique_ptr<FakeBackupService> backupService_;
  std::unique_ptr<FakeMonitorService> monitorService_;
  ManualClock clock_;
  VirtualAudioBackend audio_{VirtualAudioBackend::standardDevices()};
  std::unique_ptr<QObject> mainContext_ = std::make_unique<QObject>();
  QtMainExecutor main_{mainContext_.get()};
  std::unique_ptr<WindowedShell> shell_;
};

TEST_F(WindowedServerEndToEnd, EveryEngineEventResultAndOptionReachesTheWindow) {
  // ---- The peers, all on 127.0.0.1 ----
  backupService_ = std::make_unique<FakeBackupService>(certificates_, [this](const SeenRequest& request) {
    if (request.target.starts_with("/kavor_restore_list.php")) return signedJson(R"({"payload":["20240131_2359"]})");
    if (request.target.starts_with("/kavor_restore_file.php"))
      return signedJson(backup_test::restoreFileBody(onlineArchive_));
    return FakeReply{200, {{"Content-Type", "text/plain"}}, "OK"};
  });
  monitorService_ = std::make_unique<FakeMonitorService>();
  testing::LoopbackListener display;  // the TSL 3.1 display the GPIO outputs drive
  const std::uint16_t tallyPort = freeTcpPort();
  prepareConfiguration(tallyPort, display.port());

  WindowedShell& shell = startShell();
  ASSERT_NE(shell.settings(), nullptr);
  SettingsWindowHost& host = *shell.settings();
  SettingsWindow& window = host.window();
  ZRKAppDelegate& delegate = shell.delegate();
  ASSERT_EQ(delegate.state(), ZRKAppDelegate::State::running) << delegate.startError();

  // ---- The start: the window shows, centred; the status window stands in for the tray ----
  ASSERT_TRUE(test::processEventsUntil([&] { return window.isVisible(); }));
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QPoint offset = window.frameGeometry().center() - screen->availableGeometry().center();
    EXPECT_LE(offset.manhattanLength(), 4) << "the settings window is centred at its first showing";
  }
  ASSERT_NE(shell.views().statusWindow(), nullptr);
  // Lamp tool tips say what the colours mean, never an image name.
  auto* backupLampLabel = window.findChild<QLabel*>(QStringLiteral("kavorOnlineBackupIndicator"));
  ASSERT_NE(backupLampLabel, nullptr);
  EXPECT_TRUE(backupLampLabel->toolTip().startsWith(QStringLiteral("Green - Online backup is up to date.")))
      << backupLampLabel->toolTip().toStdString();
  EXPECT_FALSE(backupLampLabel->toolTip().contains(QStringLiteral("server_status")));

  // ---- Tally status and tally to the lamps ----
  EXPECT_EQ(host.tallyLamps().lamp(6), "circle-grey");
  // Tally number 6 on program, number 10 on preview.
  const auto sender = sendTallyUntil(tallyPort, {tslMessage(5, 0x02), tslMessage(9, 0x01)}, [&] {
    return host.tallyLamps().lamp(6) == "circle-red" && host.tallyLamps().lamp(10) == "circle-green" &&
           lampOf(window, "tallyStatusIndicator") == "server_status_connected";
  });
  ASSERT_NE(sender, nullptr) << host.tallyLamps().lamp(6) << " " << host.tallyLamps().lamp(10) << " "
                             << lampOf(window, "tallyStatusIndicator");
  EXPECT_EQ(host.tallyLamps().lamp(7), "circle-grey");
  EXPECT_EQ(host.tallyLamps().lampLabel(6)->toolTip().toStdString(), "Tally 6: program");
  // The GPIO outputs' display answers: its lamp too.
  // Its client connects from its state machine, which runs on the clock.
  std::unique_ptr<testing::LoopbackTcp> displayLink;
  for (int step = 0; step < 100 && !displayLink; ++step) {
    clock_.advance(100ms);
    QApplication::processEvents();
    displayLink = display.accept(50ms);
  }
  ASSERT_NE(displayLink, nullptr);
  ASSERT_TRUE(test::processEventsUntil([&] {
    return lampOf(window, "gpioStatusIndicator") == "server_status_connected";
  })) << lampOf(window, "gpioStatusIndicator");
  screenshot(window, SettingsViewTag::tallyGPIO, QStringLiteral("e2e-tally"));

  // ---- A client's login and logout to the users table ----
  window.switchToViewByTag(static_cast<int>(SettingsViewTag::users));
  auto* users = window.findChild<QTableView*>(QStringLiteral("tableView"));
  ASSERT_NE(users, nullptr);
  const int statusColumn = columnTitled(*users, QStringLiteral("Status"));
  ASSERT_GE(statusColumn, 0);
  const int aliceRow = rowOf(*users, QStringLiteral("alice"));
  ASSERT_GE(aliceRow, 0);
  EXPECT_EQ(users->model()->index(aliceRow, statusColumn).data().toString(), "Offline");
  ASSERT_TRUE(test::processEventsUntil([&] { return shell.runtime().engine()->boundPort() != 0; }));
  TalvoClient client(TalvoClient::Options{.host = "127.0.0.1", .port = shell.runtime().engine()->boundPort()});
  LoginCredentials alice;
  alice.name = "alice";
  alice.password = "secret1";
  // The table is told to redraw the status cell (the model reads the record
  // whenever asked; the view draws again only when told).
  QSignalSpy redraws(users->model(), &QAbstractItemModel::dataChanged);
  auto statusCellRedrawn = [&] {
    for (const QList<QVariant>& signal : redraws) {
      const auto topLeft = signal.at(0).value<QModelIndex>();
      const auto bottomRight = signal.at(1).value<QModelIndex>();
      if (topLeft.row() <= aliceRow && aliceRow <= bottomRight.row() && topLeft.column() <= statusColumn &&
          statusColumn <= bottomRight.column())
        return true;
    }
    return false;
  };
  const auto reply = client.login(alice, 5s);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 0) << reply->xml;
  ASSERT_TRUE(test::processEventsUntil(
      [&] { return users->model()->index(aliceRow, statusColumn).data().toString() == "Online"; }));
  ASSERT_TRUE(test::processEventsUntil(statusCellRedrawn));
  EXPECT_EQ(users->model()->index(rowOf(*users, QStringLiteral("bob")), statusColumn).data().toString(), "Offline");
  screenshot(window, SettingsViewTag::users, QStringLiteral("e2e-users-online"));
  // Another login from the same address ends alice's.
  LoginCredentials stranger;
  stranger.name = "nobody";
  stranger.password = "nothing";
  redraws.clear();
  ASSERT_TRUE(client.login(stranger, 5s));
  ASSERT_TRUE(test::processEventsUntil(
      [&] { return users->model()->index(aliceRow, statusColumn).data().toString() == "Offline"; }));
  ASSERT_TRUE(test::processEventsUntil(statusCellRedrawn));

  // ---- A log line to the log button, and back when the log is shown ----
  window.switchToViewByTag(static_cast<int>(SettingsViewTag::general));
  delegate.addToLog("A line for the log button");
  EXPECT_EQ(window.logButtonImage(), "logRed");
  EXPECT_EQ(window.switcherAction(SettingsViewTag::log)->property("logImage").toString(), "logRed");
  window.switchToViewByTag(static_cast<int>(SettingsViewTag::log));
  EXPECT_EQ(window.logButtonImage(), "logNormal");
  auto* logPage = window.page(SettingsViewTag::log)->findChild<LogView*>();
  ASSERT_NE(logPage, nullptr);
  EXPECT_TRUE(logPage->toPlainText().contains(QStringLiteral("A line for the log button")));
  delegate.addToLog("A line while the log is shown");
  EXPECT_EQ(window.logButtonImage(), "logNormal");
  EXPECT_TRUE(test::saveScreenshot(window, QStringLiteral("e2e-log")));

  // ---- The record button to a growing recording file ----
  window.switchToViewByTag(static_cast<int>(SettingsViewTag::advanced));
  QPushButton* record = window.advancedView()->recordButton();
  ASSERT_NE(record, nullptr);
  const fs::path recording = dir_ / "TalvoRecord.wav";
  ZRKAudioHandler& engine = *shell.runtime().engine();
  auto pumpBlocks = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) {
      clock_.advance(10ms);
      audio_.pump(kVirtualDevice);
      engine.deviceIO().runPendingTicks();
    }
  };
  audio_.setInputSamples(kVirtualDevice, 0, {0.5f, -0.5f});
  ASSERT_TRUE(test::processEventsUntil([&] { return audio_.startedUnitCount() > 0; }, 10s));
  record->click();
  EXPECT_TRUE(record->isChecked());
  pumpBlocks(50);
  const std::uintmax_t first = sizeOf(recording);
  EXPECT_GT(first, 44u) << "the recording has begun";
  pumpBlocks(50);
  const std::uintmax_t second = sizeOf(recording);
  EXPECT_GT(second, first) << "the recording grows while the button is on";
  EXPECT_TRUE(test::saveScreenshot(window, QStringLiteral("e2e-advanced-recording")));
  record->click();
  pumpBlocks(5);
  const std::uintmax_t stopped = sizeOf(recording);
  pumpBlocks(50);
  EXPECT_EQ(sizeOf(recording), stopped) << "the recording ends with the button";

  // ---- Restore configuration from file: the open tables redraw at once ----
  window.switchToViewByTag(static_cast<int>(SettingsViewTag::users));
  QAction* restoreFromFile = menuAction(shell.views(), QStringLiteral("Restore configuration from file"));
  ASSERT_NE(restoreFromFile, nullptr);
  restoreFromFile->trigger();
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(test::processEventsUntil([&] {
    dialog = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<QFileDialog*>(widget); d && d->isVisible()) dialog = d;
    }
    return dialog != nullptr;
  }));
  dialog->selectFile(QString::fromStdString((dir_ / "carol.talvo").string()));
  // As the dialog's Open button does.
  QMetaObject::invokeMethod(dialog, "accept");
  QMessageBox* restored = waitForBox(QStringLiteral("Configuration Restore Complete"));
  ASSERT_NE(restored, nullptr);
  ASSERT_EQ(delegate.configuration()->configuredUsers().size(), 3u) << restored->informativeText().toStdString();
  EXPECT_EQ(userNamesOf(*users), (std::vector<std::string>{"carol", "dave", "gina"}))
      << "the users table shows the restored users without another view being chosen";
  clickButton(*restored, QStringLiteral("OK"));
  QApplication::processEvents();

  // ---- The backup result to its lamp ----
  // A restore leaves nothing to upload (green); the next edit is a change:
  // a backup is pending (orange) until the tick has sent it, 300 s after
  // the last save; the service's answer turns it green.
  QWidget& kavorPage = *window.page(SettingsViewTag::kavor);
  EXPECT_EQ(lampOf(kavorPage, "kavorOnlineBackupIndicator"), "server_status_connected");
  EXPECT_FALSE(delegate.configuration()->kavorBackupNeeded());
  auto* serverName = window.findChild<QLineEdit*>(QStringLiteral("serverName"));
  ASSERT_NE(serverName, nullptr);
  serverName->setText(QStringLiteral("Truck B"));
  emit serverName->editingFinished();
  QApplication::processEvents();
  EXPECT_EQ(lampOf(kavorPage, "kavorOnlineBackupIndicator"), "server_status_inprogress");
  advanceHousekeeping(320s);
  ASSERT_TRUE(backupService_->waitForRequests(1));
  ASSERT_TRUE(test::processEventsUntil(
      [&] { return lampOf(kavorPage, "kavorOnlineBackupIndicator") == "server_status_connected"; }, 20s))
      << lampOf(kavorPage, "kavorOnlineBackupIndicator");
  EXPECT_EQ(backupService_->requests().front().target, "/kavor_backup.php");

  // ---- Monitoring: status to the lamp; switching it on sends the next status at the next tick ----
  auto statusFrames = [&] {
    std::size_t count = 0;
    for (const auto& frame : monitorService_->frames()) count += frame.type() == "st" ? 1 : 0;
    return count;
  };
  ASSERT_TRUE(test::processEventsUntil([&] { return statusFrames() >= 1; }, 20s)) << "the first ticks sent a status";
  ASSERT_TRUE(test::processEventsUntil(
      [&] { return lampOf(kavorPage, "kavorMonitoringIndicator") == "server_status_connected"; }, 20s))
      << lampOf(kavorPage, "kavorMonitoringIndicator");
  window.switchToViewByTag(static_cast<int>(SettingsViewTag::kavor));
  auto* monitoringSwitch = kavorPage.findChild<QCheckBox*>(QStringLiteral("enableMonitoringButton"));
  ASSERT_NE(monitoringSwitch, nullptr);
  advanceHousekeeping(10s);
  const std::size_t before = statusFrames();
  monitoringSwitch->click();  // off: asks first
  QMessageBox* disable = waitForBox(QStringLiteral("Disable Talvo Server Monitoring"));
  ASSERT_NE(disable, nullptr);
  clickButton(*disable, QStringLiteral("Yes"));
  QApplication::processEvents();
  EXPECT_EQ(lampOf(kavorPage, "kavorMonitoringIndicator"), "server_status_none");
  monitoringSwitch->click();  // on again, at once
  QApplication::processEvents();
  ASSERT_TRUE(monitoringSwitch->isChecked());
  advanceHousekeeping(10s);  // well inside the minute since the last status
  ASSERT_TRUE(test::processEventsUntil([&] { return statusFrames() > before; }, 20s))
      << "switching monitoring on sends the status at the next tick";

  // ---- The monitoring test's result to its alert ----
  auto* testButton = kavorPage.findChild<QPushButton*>(QStringLiteral("kavorTestButton"));
  ASSERT_NE(testButton, nullptr);
  ASSERT_TRUE(testButton->isEnabled());
  testButton->click();
  QMessageBox* tested = waitForBox(QStringLiteral("Talvo Vell Email/SMS Test Successful"));
  ASSERT_NE(tested, nullptr);
  EXPECT_EQ(tested->parentWidget(), &window) << "the alert belongs to the settings window";
  EXPECT_TRUE(test::saveScreenshot(*tested, QStringLiteral("e2e-monitoring-test-alert")));
  clickButton(*tested, QStringLiteral("OK"));
  QApplication::processEvents();
  EXPECT_TRUE(test::saveScreenshot(window, QStringLiteral("e2e-backup-monitoring")));

  // ---- Restore from the online backup: chosen, confirmed, and the tables redraw ----
  window.switchToViewByTag(static_cast<int>(SettingsViewTag::users));
  QAction* restoreOnline = menuAction(shell.views(), QStringLiteral("Restore configuration from Talvo Vell"));
  ASSERT_NE(restoreOnline, nullptr);
  restoreOnline->trigger();
  QMessageBox* choose = waitForBox(QStringLiteral("Available Configurations to Restore from Talvo Vell"));
  ASSERT_NE(choose, nullptr);
  clickButton(*choose, QStringLiteral("Restore"));
  QMessageBox* confirm = waitForBox(QStringLiteral("About to Restore Previous Configuration From Talvo Vell"));
  ASSERT_NE(confirm, nullptr);
  clickButton(*confirm, QStringLiteral("Restore"));
  QMessageBox* onlineDone = waitForBox(QStringLiteral("Configuration Restore from Talvo Vell Complete"));
  ASSERT_NE(onlineDone, nullptr);
  EXPECT_EQ(userNamesOf(*users), (std::vector<std::string>{"erin"}));
  clickButton(*onlineDone, QStringLiteral("OK"));
  QApplication::processEvents();

  // ---- The two options to their files and windows, at once ----
  window.switchToViewByTag(static_cast<int>(SettingsViewTag::general));
  auto* startAtLogin = window.findChild<QCheckBox*>(QStringLiteral("startAtLogin"));
  auto* showInTaskBar = window.findChild<QCheckBox*>(QStringLiteral("showInDock"));
  ASSERT_NE(startAtLogin, nullptr);
  ASSERT_NE(showInTaskBar, nullptr);
  const fs::path entry = dir_ / "autostart" / XdgAutostart::kEntryName;
  EXPECT_FALSE(fs::exists(entry));
  startAtLogin->click();
  ASSERT_TRUE(fs::exists(entry)) << "the autostart entry is written at once";
  {
    std::ifstream in(entry);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find((dir_ / "config").string()), std::string::npos) << text;
  }
  startAtLogin->click();
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(window.windowFlags().testFlag(Qt::Tool));
  showInTaskBar->click();
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::Tool)) << "no task-bar entry of its own";
  EXPECT_TRUE(shell.views().aboutWindow()->windowFlags().testFlag(Qt::Tool));
  EXPECT_FALSE(shell.views().statusWindow()->windowFlags().testFlag(Qt::Tool))
      << "the stand-in for the tray stays in the task bar";
  EXPECT_TRUE(window.isVisible()) << "the window stays shown while its flags change";
  showInTaskBar->click();
  EXPECT_FALSE(window.windowFlags().testFlag(Qt::Tool));
  screenshot(window, SettingsViewTag::general, QStringLiteral("e2e-general"));

  // ---- The port-forwarding item keeps its title; without a service it says so ----
  QAction* portCheck = menuAction(shell.views(), QStringLiteral("Check Port Forwarding/External Client Access..."));
  ASSERT_NE(portCheck, nullptr);
  EXPECT_TRUE(portCheck->isEnabled());
  portCheck->trigger();
  QMessageBox* unavailable = waitForBox(QStringLiteral("Port Forwarding Check Unavailable"));
  ASSERT_NE(unavailable, nullptr);
  clickButton(*unavailable, QStringLiteral("OK"));

  // ---- Closing the stand-in status window asks the quit question ----
  shell.views().statusWindow()->close();
  QMessageBox* quit = waitForBox(QStringLiteral("Exit Talvo"));
  ASSERT_NE(quit, nullptr);
  EXPECT_TRUE(test::saveScreenshot(*quit, QStringLiteral("e2e-quit-question")));
  clickButton(*quit, QStringLiteral("Cancel"));
  QApplication::processEvents();
  EXPECT_NE(delegate.state(), ZRKAppDelegate::State::terminated);
  EXPECT_TRUE(shell.views().statusWindow()->isVisible());
  EXPECT_TRUE(test::saveScreenshot(*shell.views().statusWindow(), QStringLiteral("e2e-status-window")));
}

// The program started with --import: the users table's Program Feeds column
// shows each imported user's feeds at once, not after a restart. The file's
// users carry no feed text of their own (the server that wrote it never
// started), so the column depends on the import working it out.
TEST_F(WindowedServerEndToEnd, TheStartUpImportFillsTheUsersProgramFeedsColumnAtOnce) {
  backupService_ = std::make_unique<FakeBackupService>(certificates_, [](const SeenRequest&) {
    return FakeReply{200, {{"Content-Type", "text/plain"}}, "OK"};
  });
  monitorService_ = std::make_unique<FakeMonitorService>();
  testing::LoopbackListener display;
  prepareConfiguration(freeTcpPort(), display.port());
  ShellStartCommands commands;
  commands.importFile = dir_ / "carol.talvo";
  WindowedShell& shell = startShell(commands);
  ASSERT_EQ(shell.delegate().state(), ZRKAppDelegate::State::running) << shell.delegate().startError();
  ASSERT_NE(shell.settings(), nullptr);
  SettingsWindow& window = shell.settings()->window();
  window.switchToViewByTag(static_cast<int>(SettingsViewTag::users));
  QApplication::processEvents();
  auto* users = window.findChild<QTableView*>(QStringLiteral("tableView"));
  ASSERT_NE(users, nullptr);
  ASSERT_EQ(userNamesOf(*users), (std::vector<std::string>{"carol", "dave", "gina"}));
  const int feedsColumn = columnTitled(*users, QStringLiteral("Program Feeds"));
  ASSERT_GE(feedsColumn, 0);
  const ZRKConfiguration& configuration = *shell.delegate().configuration();
  for (int row = 0; row < users->model()->rowCount(); ++row) {
    // What the user's allowed feeds and the default feed make, worked out here.
    ZRKConfiguredUser expected = configuration.configuredUsers()[static_cast<std::size_t>(row)];
    expected.setAllowedProgramFeedsString("");
    expected.setPFString(configuration.getDefaultProgramFeed());
    ASSERT_FALSE(expected.allowedProgramFeedsString().empty());
    EXPECT_EQ(users->model()->index(row, feedsColumn).data().toString().toStdString(),
              expected.allowedProgramFeedsString())
        << userNamesOf(*users)[static_cast<std::size_t>(row)];
  }
  EXPECT_TRUE(test::saveScreenshot(window, QStringLiteral("e2e-users-after-start-import")));
}

// The log line that says where the menu is names the place the menu
// really went: here, where the offscreen desktop has no tray, the status
// window, by its title, even though a tray was offered. (Without the offer,
// the program's own runs check the same line.)
TEST_F(WindowedServerEndToEnd, TheLogNamesWhereTheMenuReallyIs) {
  backupService_ = std::make_unique<FakeBackupService>(certificates_, [](const SeenRequest&) {
    return FakeReply{200, {{"Content-Type", "text/plain"}}, "OK"};
  });
  monitorService_ = std::make_unique<FakeMonitorService>();
  testing::LoopbackListener display;
  prepareConfiguration(freeTcpPort(), display.port());
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen desktop has no tray";
  std::vector<std::string> placeLines;
  std::mutex linesMutex;
  SystemLog::shared().setObserver([&](SystemLog::Level, const std::string& line) {
    std::lock_guard lock(linesMutex);
    if (line.starts_with("Talvo Server runs with a display")) placeLines.push_back(line);
  });
  WindowedShell& shell = startShell({}, true);
  SystemLog::shared().setObserver(nullptr);
  ASSERT_EQ(shell.delegate().state(), ZRKAppDelegate::State::running) << shell.delegate().startError();
  EXPECT_EQ(shell.views().tray(), nullptr);
  ASSERT_NE(shell.views().statusWindow(), nullptr) << "the menu has a place to be";
  EXPECT_TRUE(shell.views().statusWindow()->isVisible());
  const std::string title = shell.views().statusWindow()->windowTitle().toStdString();
  EXPECT_EQ(title, "Talvo Server");
  EXPECT_EQ(placeLines, (std::vector<std::string>{"Talvo Server runs with a display: its menu is in the \"" + title +
                                                  "\" window (the desktop has no tray)"}));
}

// A header sort in the window, then one edit: the save that edit makes
// stores the users as the table shows them, the engine gets them in that
// order (its user list orders by name; names equal in any letter case, as
// an import can bring, keep the order they were handed over in), and an
// export writes them so. Then the real program, started on what was
// stored, exports and serves them in that order too.
TEST_F(WindowedServerEndToEnd, AfterASortTheNextEditStoresExportsAndServesTheRowsShown) {
  backupService_ = std::make_unique<FakeBackupService>(certificates_, [](const SeenRequest&) {
    return FakeReply{200, {{"Content-Type", "text/plain"}}, "OK"};
  });
  monitorService_ = std::make_unique<FakeMonitorService>();
  testing::LoopbackListener display;
  prepareConfiguration(freeTcpPort(), display.port());
  {
    PreferencesStore store(dir_ / "config" / "preferences.json");
    ASSERT_TRUE(store.open().ok);
    std::vector<ZRKConfiguredUser> users = {config_test::makeUser("cam", 0, "secret0"),
                                            config_test::makeUser("ann", 1, "secret1"),
                                            config_test::makeUser("CAM", 2, "secret2")};
    const char* titles[] = {"zz", "mm", "aa"};
    for (std::size_t i = 0; i < users.size(); ++i) {
      users[i].setEnabled(true);
      users[i].setDisplayName(titles[i]);
    }
    store.setValue(kConfiguredUsersKey, archiveRootArray(users));
    ASSERT_TRUE(store.synchronize());
  }
  WindowedShell& shell = startShell();
  ASSERT_EQ(shell.delegate().state(), ZRKAppDelegate::State::running) << shell.delegate().startError();
  SettingsWindow& window = shell.settings()->window();
  window.switchToViewByTag(static_cast<int>(SettingsViewTag::users));
  QApplication::processEvents();
  auto* users = window.findChild<QTableView*>(QStringLiteral("tableView"));
  ASSERT_NE(users, nullptr);
  ASSERT_EQ(userNamesOf(*users), (std::vector<std::string>{"cam", "ann", "CAM"}));

  QHeaderView* header = users->horizontalHeader();
  const int titleColumn = columnTitled(*users, QStringLiteral("Display Name"));
  ASSERT_GE(titleColumn, 0);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                    QPoint(header->sectionViewportPosition(titleColumn) + 5, 5));
  QApplication::processEvents();
  const std::vector<std::string> shown = {"CAM", "ann", "cam"};
  ASSERT_EQ(userNamesOf(*users), shown);

  // One edit: ann's display name.
  const QModelIndex title = users->model()->index(1, titleColumn);
  users->setCurrentIndex(title);
  users->edit(title);
  auto* editor = users->viewport()->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  editor->setText(QStringLiteral("Ann A"));
  QTest::keyClick(editor, Qt::Key_Return);
  QApplication::processEvents();
  ASSERT_EQ(shell.delegate().configuration()->user(1)->displayName(), "Ann A");

  auto namesIn = [](const std::vector<ZRKConfiguredUser>& records) {
    std::vector<std::string> names;
    for (const ZRKConfiguredUser& user : records) names.push_back(user.userName());
    return names;
  };
  auto exportedNames = [&](const fs::path& file) {
    const auto dictionary = configurationDictionaryFromText(config_test::readFile(file));
    if (!dictionary) return std::vector<std::string>{"(unreadable)"};
    const auto decoded = decodeConfiguration(*dictionary);
    return decoded && decoded->users ? namesIn(*decoded->users) : std::vector<std::string>{"(no users)"};
  };
  // The user list names users in its own order: where does each name stand?
  auto servedOrder = [](const std::string& list) {
    const auto camUpper = list.find("\"username\":\"CAM\"");
    const auto camLower = list.find("\"username\":\"cam\"");
    if (camUpper == std::string::npos || camLower == std::string::npos) return std::string("missing: ") + list;
    return std::string(camUpper < camLower ? "CAM first" : "cam first");
  };

  ASSERT_TRUE(shell.delegate().exportConfigurationTo(dir_ / "sorted.talvo").ok);
  EXPECT_EQ(exportedNames(dir_ / "sorted.talvo"), shown) << "exported as shown";
  {
    PreferencesStore readBack(dir_ / "config" / "preferences.json");
    ASSERT_TRUE(readBack.open().ok);
    ManualClock clock;
    ZRKConfiguration stored(readBack, clock);
    stored.loadConfig();
    EXPECT_EQ(namesIn(stored.configuredUsers()), shown) << "stored as shown";
  }
  ASSERT_TRUE(test::processEventsUntil([&] { return shell.runtime().engine()->boundPort() != 0; }));
  {
    TalvoClient client(TalvoClient::Options{.host = "127.0.0.1", .port = shell.runtime().engine()->boundPort()});
    LoginCredentials ann;
    ann.name = "ann";
    ann.password = "secret1";
    const auto reply = client.login(ann, 5s);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 0) << reply->xml;
    const auto list = client.fetchUserList(5s);
    ASSERT_TRUE(list);
    EXPECT_EQ(servedOrder(*list), "CAM first") << "served in the order pushed";
  }
  // The folder is the program's now; what the engine still posted goes
  // with its context, as at the end of every test here.
  shell_.reset();
  mainContext_.reset();

  // The real program on the stored folder: its export, and the user list
  // its clients fetch.
  {
    PreferencesStore store(dir_ / "config" / "preferences.json");
    ASSERT_TRUE(store.open().ok);
    auto preference = loadUserPreference(store, {}).preference;
    preference.udpPort = testing::freeLoopbackPort();
    preference.interface = "lo";
    ASSERT_TRUE(saveUserPreference(store, preference));
  }
  const std::vector<std::string> environment =
      testing::environmentWithoutDisplay({"XDG_CONFIG_HOME=" + (dir_ / "xdg").string()});
  {
    testing::ChildProcess exporting(
        {TALVO_SERVER_BINARY, "--headless", "--config-dir", (dir_ / "config").string(), "--audio-backend", "virtual",
         "--export", (dir_ / "program.talvo").string(), "--no-serve"},
        environment);
    ASSERT_TRUE(exporting.started());
    const testing::ProcessResult result = exporting.finish(60s);
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err;
    EXPECT_EQ(exportedNames(dir_ / "program.talvo"), shown) << "the program's export";
  }
  PreferencesStore store(dir_ / "config" / "preferences.json");
  ASSERT_TRUE(store.open().ok);
  const std::uint16_t port = loadUserPreference(store, {}).preference.udpPort;
  testing::ChildProcess serving(
      {TALVO_SERVER_BINARY, "--headless", "--config-dir", (dir_ / "config").string(), "--audio-backend", "virtual"},
      environment);
  ASSERT_TRUE(serving.started());
  ASSERT_TRUE(serving.waitForError("Talvo Server started", 60s));
  {
    TalvoClient client(TalvoClient::Options{.host = "127.0.0.1", .port = port});
    LoginCredentials ann;
    ann.name = "ann";
    ann.password = "secret1";
    const auto reply = client.login(ann, 5s);
    ASSERT_TRUE(reply);
    const auto list = client.fetchUserList(5s);
    ASSERT_TRUE(list);
    EXPECT_EQ(servedOrder(*list), "CAM first") << "served by the program in the stored order";
  }
  ASSERT_EQ(::kill(serving.pid(), SIGTERM), 0);
  const testing::ProcessResult stopped = serving.finish(60s);
  EXPECT_TRUE(stopped.exited && stopped.exitCode == 0) << stopped.err;
}

// What a user meets around the log, the toolbar, the tones and a failing
// monitoring service, on the assembled server without a tray: every view's
// toolbar item in sight with and without the log mark; the mark while the
// window is hidden; the log page back at its newest line; an ended test tone
// switching its channel off in the open table; the failed monitoring test's
// alert; and the status window that stands in for the tray not under the
// settings window.
TEST_F(WindowedServerEndToEnd, LogMarkToolbarToneAndAFailedMonitoringTestAsAUserSeesThem) {
  backupService_ = std::make_unique<FakeBackupService>(certificates_, [](const SeenRequest&) {
    return FakeReply{200, {{"Content-Type", "text/plain"}}, "OK"};
  });
  monitorService_ = std::make_unique<FakeMonitorService>();
  testing::LoopbackListener display;
  prepareConfiguration(freeTcpPort(), display.port());
  {
    // One channel for the test tone.
    PreferencesStore store(dir_ / "config" / "preferences.json");
    ASSERT_TRUE(store.open().ok);
    store.setValue(kConfiguredChannelsKey,
                   archiveRootArray(std::vector<ZRKConfiguredChannel>{config_test::makeChannel(0, "Stage")}));
    ASSERT_TRUE(store.synchronize());
  }
  // The monitoring service is gone: its port answers no more.
  monitorService_.reset();

  WindowedShell& shell = startShell();
  ASSERT_NE(shell.settings(), nullptr);
  SettingsWindow& window = shell.settings()->window();
  ZRKAppDelegate& delegate = shell.delegate();
  ASSERT_EQ(delegate.state(), ZRKAppDelegate::State::running) << delegate.startError();
  ASSERT_TRUE(test::processEventsUntil([&] { return window.isVisible(); }));

  // ---- The status window beside the settings window, raised over it ----
  StatusWindow* status = shell.views().statusWindow();
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(status->isVisible());
  {
    const QRect area = window.screen()->availableGeometry();
    const QRect settingsFrame = window.frameGeometry();
    const QRect statusFrame = status->frameGeometry();
    const SettingsRect expected =
        placeBesideWindow({double(statusFrame.width()), double(statusFrame.height())},
                          {double(settingsFrame.x()), double(settingsFrame.y()), double(settingsFrame.width()),
                           double(settingsFrame.height())},
                          {double(area.x()), double(area.y()), double(area.width()), double(area.height())});
    EXPECT_EQ(statusFrame.topLeft(), QPoint(int(expected.x), int(expected.y)));
    EXPECT_TRUE(area.contains(statusFrame)) << "on the screen";
    const bool room = settingsFrame.left() - area.left() >= statusFrame.width() ||
                      area.right() - settingsFrame.right() >= statusFrame.width() ||
                      settingsFrame.top() - area.top() >= statusFrame.height() ||
                      area.bottom() - settingsFrame.bottom() >= statusFrame.height();
    if (room) {
      EXPECT_FALSE(statusFrame.intersects(settingsFrame)) << "beside, not under, the settings window";
    }
    EXPECT_FALSE(settingsFrame.contains(statusFrame)) << "never wholly under the settings window";
  }

  // ---- Every toolbar item in sight, on every view, with and without the mark ----
  auto* toolbar = window.findChild<QToolBar*>(QStringLiteral("settingsToolbar"));
  ASSERT_NE(toolbar, nullptr);
  const std::vector<std::string> kNone;
  EXPECT_EQ(test::toolbarItemsOutOfSight(*toolbar), kNone) << "at the first showing";
  for (const SettingsViewTag view : settingsViewOrder()) {
    window.switchToViewByTag(static_cast<int>(view));
    if (view == SettingsViewTag::log) continue;  // showing the log clears the mark
    delegate.addToLog("A line unseen on view " + std::to_string(static_cast<int>(view)));
    ASSERT_EQ(window.logButtonImage(), "logRed");
    EXPECT_EQ(test::toolbarItemsOutOfSight(*toolbar), kNone) << "view " << static_cast<int>(view);
  }
  EXPECT_EQ(test::toolbarItemsOutOfSight(*toolbar), kNone) << "on the log view";
  EXPECT_TRUE(test::saveScreenshot(window, QStringLiteral("e2e-toolbar-log")));

  // ---- The log page, first shown after many lines, at its newest one ----
  window.switchToViewByTag(static_cast<int>(SettingsViewTag::general));
  for (int i = 1; i <= 120; ++i) delegate.addToLog("Busy line " + std::to_string(i));
  window.switchToViewByTag(static_cast<int>(SettingsViewTag::log));
  auto* logPage = window.page(SettingsViewTag::log)->findChild<LogView*>();
  ASSERT_NE(logPage, nullptr);
  QApplication::processEvents();
  EXPECT_GT(logPage->verticalScrollBar()->maximum(), 0) << "more lines than the page shows";
  EXPECT_TRUE(logPage->atBottom()) << "the page follows the newest line";
  EXPECT_EQ(window.logButtonImage(), "logNormal");

  // ---- The mark while the window is hidden ----
  // Hidden on the log page: the lines are there when it comes back, no mark.
  window.close();
  ASSERT_FALSE(window.isVisible());
  for (int i = 1; i <= 30; ++i) delegate.addToLog("Hidden line " + std::to_string(i));
  EXPECT_EQ(window.logButtonImage(), "logNormal") << "the log is the current view";
  delegate.showWindow();  // as the tray icon's click and "Settings..." do
  ASSERT_TRUE(test::processEventsUntil([&] { return window.isVisible(); }));
  EXPECT_EQ(window.currentView(), SettingsViewTag::log);
  EXPECT_EQ(window.logButtonImage(), "logNormal");
  QApplication::processEvents();
  EXPECT_TRUE(logPage->atBottom()) << "back at the newest line";
  const QRect newest = logPage->cursorRect(QTextCursor(logPage->document()->lastBlock()));
  EXPECT_TRUE(logPage->viewport()->rect().intersects(newest)) << "the newest line is in sight";
  EXPECT_TRUE(logPage->toPlainText().contains(QStringLiteral("Hidden line 30")));
  // Hidden on another view: a new line is unseen.
  window.switchToViewByTag(static_cast<int>(SettingsViewTag::general));
  window.close();
  delegate.addToLog("Unseen while hidden");
  EXPECT_EQ(window.logButtonImage(), "logRed");
  delegate.showWindow();
  EXPECT_EQ(window.logButtonImage(), "logRed") << "still unseen on the general view";
  window.switchToViewByTag(static_cast<int>(SettingsViewTag::log));
  EXPECT_EQ(window.logButtonImage(), "logNormal");

  // ---- An ended test tone switches its channel off in the open table ----
  window.switchToViewByTag(static_cast<int>(SettingsViewTag::channels));
  auto* channels = window.findChild<QTableView*>(QStringLiteral("channelTableView"));
  ASSERT_NE(channels, nullptr);
  const int toneColumn = columnTitled(*channels, QStringLiteral("Test Tone"));
  ASSERT_GE(toneColumn, 0);
  ASSERT_EQ(channels->model()->rowCount(), 1);
  const QModelIndex toneCell = channels->model()->index(0, toneColumn);
  ASSERT_TRUE(test::processEventsUntil([&] { return audio_.startedUnitCount() > 0; }, 10s));
  ASSERT_TRUE(channels->model()->setData(toneCell, Qt::Checked, Qt::CheckStateRole));
  ASSERT_TRUE(delegate.configuration()->channel(0)->testTone());
  QSignalSpy redraws(channels->model(), &QAbstractItemModel::dataChanged);
  QSignalSpy resets(channels->model(), &QAbstractItemModel::modelReset);
  ZRKAudioHandler& engine = *shell.runtime().engine();
  // The tone runs 500 periods of 960 samples: ten seconds of 10 ms blocks.
  for (int block = 0; block < 1200 && delegate.configuration()->channel(0)->testTone(); ++block) {
    clock_.advance(10ms);
    audio_.pump(kVirtualDevice);
    engine.deviceIO().runPendingTicks();
    if (block % 20 == 0) QApplication::processEvents();
  }
  ASSERT_TRUE(test::processEventsUntil([&] { return !delegate.configuration()->channel(0)->testTone(); }))
      << "the engine's report of the ended tone switched the channel off";
  bool toneCellRedrawn = !resets.isEmpty();
  for (const QList<QVariant>& signal : redraws) {
    const auto topLeft = signal.at(0).value<QModelIndex>();
    const auto bottomRight = signal.at(1).value<QModelIndex>();
    toneCellRedrawn = toneCellRedrawn || (topLeft.row() <= 0 && 0 <= bottomRight.row() &&
                                          topLeft.column() <= toneColumn && toneColumn <= bottomRight.column());
  }
  EXPECT_TRUE(toneCellRedrawn) << "the open table was told to draw the switch off";
  EXPECT_EQ(toneCell.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);

  // ---- The failed monitoring test's alert ----
  window.switchToViewByTag(static_cast<int>(SettingsViewTag::kavor));
  auto* testButton = window.page(SettingsViewTag::kavor)->findChild<QPushButton*>(QStringLiteral("kavorTestButton"));
  ASSERT_NE(testButton, nullptr);
  ASSERT_TRUE(testButton->isEnabled());
  testButton->click();
  QMessageBox* failed = waitForBox(QStringLiteral("Talvo Vell Email/SMS Test FAILED"));
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->parentWidget(), &window) << "the alert belongs to the settings window";
  EXPECT_EQ(failed->icon(), QMessageBox::Critical);
  EXPECT_FALSE(failed->informativeText().isEmpty()) << "it says why";
  EXPECT_TRUE(test::saveScreenshot(*failed, QStringLiteral("e2e-monitoring-test-failed")));
  clickButton(*failed, QStringLiteral("OK"));
  QApplication::processEvents();
}

}  // namespace
}  // namespace talvo
