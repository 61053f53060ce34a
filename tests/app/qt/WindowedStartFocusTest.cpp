// Where the keyboard is when the settings window comes up: the real
// windowed shell over the real runtime, under the offscreen platform. A
// user who opens the window to pick the sound card finds the input device
// list ready for the arrow keys, not a text field that takes the first key
// as an edit of the server's name.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "QtTestSupport.h"
#include "app/ProgramEnvironment.h"
#include "app/qt/QtMainExecutor.h"
#include "app/qt/WindowedShell.h"
#include "platform/Clock.h"
#include "platform/audio/VirtualAudioBackend.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

VirtualDeviceSpec device(const char* uid, const char* name, int inputs, int outputs) {
  VirtualDeviceSpec spec;
  spec.uid = uid;
  spec.name = name;
  spec.inputChannels = inputs;
  spec.outputChannels = outputs;
  spec.defaultInput = inputs > 0;
  spec.defaultOutput = outputs > 0;
  return spec;
}

QAction* menuAction(QtViews& views, const QString& title) {
  for (QAction* action : views.menu()->actions()) {
    if (action->text() == title) return action;
  }
  return nullptr;
}

// Names the widget for a failure message.
std::string nameOf(const QWidget* widget) {
  if (widget == nullptr) return "(none)";
  return std::string(widget->metaObject()->className()) + " \"" + widget->objectName().toStdString() + "\"";
}

class WindowedStartFocus : public ::testing::Test {
 protected:
  void TearDown() override {
    shell_.reset();
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (qobject_cast<QMessageBox*>(widget)) widget->deleteLater();
    }
    QApplication::processEvents();
  }

  WindowedShell& startShell(AudioBackend& audio) {
    const fs::path config = folder_.path / "config";
    fs::create_directories(config);
    fs::copy_file(fs::path(TALVO_FIXTURES_DIR) / "services-loopback.json", config / "services.json");
    fs::permissions(config / "services.json", fs::perms::owner_read | fs::perms::owner_write);
    WindowedShellSetup setup;
    setup.runtime.configDir = config;
    setup.runtime.bindAddress = boost::asio::ip::make_address("127.0.0.1");
    setup.runtime.udpPort = 0;
    setup.runtime.audioBackendOverride = &audio;
    setup.runtime.manualDeviceTicks = true;
    setup.clock = &clock_;
    setup.autostartFolder = folder_.path / "autostart";
    shell_ = std::make_unique<WindowedShell>(std::move(setup), main_);
    EXPECT_TRUE(shell_->start()) << shell_->error();
    return *shell_;
  }

  testing::TempFolder folder_{"talvo-windowed-focus"};
  ManualClock clock_;
  std::unique_ptr<QObject> mainContext_ = std::make_unique<QObject>();
  QtMainExecutor main_{mainContext_.get()};
  std::unique_ptr<WindowedShell> shell_;
};

TEST_F(WindowedStartFocus, FocusIsOnTheInputDeviceListWhenTheWindowFirstShowsAndAfterTheMenuOpensItAgain) {
  struct Case {
    const char* name;
    std::vector<VirtualDeviceSpec> devices;
    // The window is closed after the launch showed it and opened again from
    // the status menu's "Settings..." item.
    bool reopenedFromTheMenu;
  };
  const Case cases[] = {
      {"a computer with a sound card", {device("virtual:a", "Desk Interface", 8, 8)}, false},
      {"a computer without an input device", {device("virtual:b", "Speakers", 0, 2)}, false},
      {"opened again from the menu", {device("virtual:c", "Desk Interface", 8, 8)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(folder_.path.empty());
    fs::remove_all(folder_.path / "config");
    VirtualAudioBackend audio(c.devices);
    WindowedShell& shell = startShell(audio);
    ASSERT_EQ(shell.delegate().state(), ZRKAppDelegate::State::running);
    ASSERT_NE(shell.settings(), nullptr);
    SettingsWindow& window = shell.settings()->window();
    auto* inputDevice = window.findChild<QComboBox*>(QStringLiteral("audioInputDevice"));
    ASSERT_NE(inputDevice, nullptr);

    if (c.reopenedFromTheMenu) {
      ASSERT_TRUE(test::processEventsUntil([&] { return window.isActiveWindow(); }));
      window.close();
      ASSERT_FALSE(window.isVisible());
      // The user goes to the menu, in the window that stands in for the tray.
      StatusWindow* menuWindow = shell.views().statusWindow();
      ASSERT_NE(menuWindow, nullptr);
      menuWindow->activateWindow();
      ASSERT_TRUE(test::processEventsUntil([&] { return menuWindow->isActiveWindow(); }));
      QAction* settingsItem = menuAction(shell.views(), QStringLiteral("Settings..."));
      ASSERT_NE(settingsItem, nullptr);
      settingsItem->trigger();
    }
    ASSERT_TRUE(window.isVisible());
    // The window the start opened takes the keyboard: what it holds goes to
    // the input device list.
    EXPECT_TRUE(test::processEventsUntil([&] { return window.isActiveWindow(); }))
        << "active: " << nameOf(QApplication::activeWindow());
    EXPECT_EQ(window.focusWidget(), inputDevice) << "the window's focus is on " << nameOf(window.focusWidget());
    EXPECT_EQ(QApplication::focusWidget(), inputDevice)
        << "the keyboard goes to " << nameOf(QApplication::focusWidget());
    EXPECT_TRUE(inputDevice->hasFocus());
    EXPECT_EQ(window.currentView(), SettingsViewTag::general);
    shell_.reset();
    QApplication::processEvents();
  }
}

}  // namespace
}  // namespace talvo
