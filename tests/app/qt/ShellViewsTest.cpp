// The windowed shell under the offscreen platform: the status menu (in the
// window that stands in where there is no tray), an alert carrying outside
// text, the About window and the log view. Each test writes a screenshot.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <algorithm>
#include <filesystem>

#include "QtTestSupport.h"
#include "app/ShellFakes.h"
#include "app/qt/QtAlerts.h"
#include "app/qt/QtViews.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// The shell's logic with stand-ins for the engine and the services, and the
// real Qt views.
class WindowedShell {
 public:
  // The constructor hands every member declared above `delegate` to the delegate, so those parts
  // exist before it is built. The preferences file goes inside the per-test folder, and the two
  // version strings come back in the About window as "Version 3.1 (412)".
  explicit WindowedShell(const fs::path& dir)
      : factory(events, VirtualAudioBackend::standardDevices()), activity(events), loginItems(events) {
    ServiceSettings services;
    services.makerHost = "maker.invalid";
    ShellParts parts{.mainExecutor = main,
                     .clock = clock,
                     .alerts = alerts,
                     .views = views,
                     .factory = factory,
                     .microphone = microphone,
                     .activity = activity,
                     .loginItems = loginItems,
                     .urlOpener = opener,
                     .storePath = dir / "preferences.json",
                     .services = services,
                     .programVersion = "3.1",
                     .bundleVersion = "412",
                     .commandOutput = {}};
    delegate = std::make_unique<ZRKAppDelegate>(std::move(parts));
  }
  // Destroys the delegate first, while every part it was given is still alive.
  ~WindowedShell() { delegate.reset(); }

  // The factory, activity and login-item fakes all take `events` in the initializer list, so it
  // must be declared before them.
  test::Events events;
  HeadlessMainExecutor main;
  ManualClock clock;
  test::FakeFactory factory;
  test::FakeMicrophone microphone;
  test::FakeActivity activity;
  test::FakeLoginItems loginItems;
  test::FakeUrlOpener opener;
  QtViews views;
  // The parent is asked for anew at each alert, so an alert follows whatever window the views
  // offer at that moment; `views` must be declared before this line.
  QtAlerts alerts{[this] { return views.alertParent(); }};
  std::unique_ptr<ZRKAppDelegate> delegate;
};

class ShellViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Joining the pid and the test name gives each process and each test its own folder. The
    // folder is then wiped, so files left by an earlier run cannot leak into this one.
    dir_ = fs::temp_directory_path() / ("talvo-qtshell-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Alerts left open belong to windows of this test.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (qobject_cast<QMessageBox*>(w)) w->close();
    }
    // Lets the close requests take effect before the folder goes.
    QApplication::processEvents();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

// Separators become "-" so that an expected list can show the menu's layout as well as its titles.
QStringList itemsOf(const QMenu& menu) {
  QStringList items;
  for (const QAction* action : menu.actions()) items << (action->isSeparator() ? QStringLiteral("-") : action->text());
  return items;
}

TEST_F(ShellViewsTest, WithoutATrayTheStatusMenuSitsInASmallWindowWithEveryItemInOrder) {
  WindowedShell shell(dir_);
  // The offscreen platform has no tray, as some desktops have none.
  const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
  // The tray flag decides whether the menu hangs on a tray icon or in the status window, and the
  // branch below checks whichever one was chosen.
  shell.views.attach(*shell.delegate, tray);
  shell.delegate->applicationDidFinishLaunching();
  ASSERT_EQ(shell.delegate->state(), ZRKAppDelegate::State::running);

  StatusMenu* menu = shell.views.menu();
  ASSERT_NE(menu, nullptr);
  const QStringList expected = {"About Talvo",
                                "Settings...",
                                "-",
                                "Documentation",
                                "-",
                                "Save configuration to file",
                                "Restore configuration from file",
                                "Restore configuration from Talvo Vell",
                                "-",
                                "Check for Software Updates...",
                                "-",
                                "Check Port Forwarding/External Client Access...",
                                "-",
                                "Quit Talvo"};
  // There are fourteen entries; indexes 2, 4, 8, 10 and 12 are separators, and index 3 is
  // Documentation.
  EXPECT_EQ(itemsOf(*menu), expected);
  EXPECT_TRUE(menu->portCheckAction()->isEnabled());
  if (tray) {
    ASSERT_NE(shell.views.tray(), nullptr);
    EXPECT_EQ(shell.views.tray()->contextMenu(), menu);
  } else {
    ASSERT_NE(shell.views.statusWindow(), nullptr);
    EXPECT_TRUE(shell.views.statusWindow()->isVisible());
    const QMenuBar* bar = shell.views.statusWindow()->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    // The window's only menu-bar entry carries the status menu.
    ASSERT_EQ(bar->actions().size(), 1);
    EXPECT_EQ(bar->actions().front()->menu(), menu);
    EXPECT_TRUE(test::saveScreenshot(*shell.views.statusWindow(), "shell-status-window"));
  }
  menu->popup(QPoint(0, 0));
  // `popup` shows the menu asynchronously, so the loop waits until it is visible before the
  // screenshot.
  ASSERT_TRUE(test::processEventsUntil([&] { return menu->isVisible(); }));
  EXPECT_TRUE(test::saveScreenshot(*menu, "shell-status-menu"));
  menu->hide();

  // The items act: Documentation opens the maker's address, a check while
  // one runs is not offered, Quit asks first.
  menu->actions()[3]->trigger();
  // Index 3 in the expected list is Documentation, so triggering it asks the URL opener for the
  // maker's manual, exactly once.
  EXPECT_EQ(shell.opener.opened, std::vector<std::string>{"https://maker.invalid/Manuals/Talvo_Manual3-en.pdf"});
  shell.delegate->doCheckPortForwarding();
  QMessageBox* box = shell.alerts.current();
  ASSERT_NE(box, nullptr);
  // The port-check alert carries a line edit named "alertTextField"; the port typed there is what
  // gets checked.
  box->findChild<QLineEdit*>("alertTextField")->setText("20202");
  box->buttons()[1]->click();  // "Test"
  // Runs the work the delegate queued on the main executor; until then, no port has reached the
  // factory.
  shell.main.drain();
  EXPECT_EQ(shell.factory.portsChecked, std::vector<int>{20202});
  // While a check is outstanding, its menu item is disabled, so a second check cannot start. The
  // result on the next line enables it again.
  EXPECT_FALSE(menu->portCheckAction()->isEnabled());
  shell.delegate->checkPortForwardingResult(true, 0, "");
  EXPECT_TRUE(menu->portCheckAction()->isEnabled());

  // The last item is "Quit Talvo".
  menu->actions().back()->trigger();
  box = shell.alerts.current();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Exit Talvo");
  EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
  // Still -1: the quit question is open and unanswered.
  EXPECT_EQ(shell.views.terminatedWith(), -1);
}

TEST_F(ShellViewsTest, AnAlertShowsOutsideTextAsPlainTextAndAnswersWithTheButtonPressed) {
  QWidget window;
  window.resize(400, 300);
  window.show();
  // The alert's parent is this window, which is why the box below is expected to be window-modal.
  QtAlerts alerts([&] { return &window; });
  ShellAlert alert;
  alert.style = AlertStyle::critical;
  alert.message = "Port Forwarding Verify Error";
  // As a server might answer: markup that must not be rendered or followed.
  alert.informativeText = "The server said: <b>bold</b> <a href=\"https://evil.invalid\">click</a> & <img src=x>";
  alert.buttons = {"Cancel", "Test"};
  alert.textField = "20101";
  std::optional<AlertAnswer> answer;
  alerts.showAlert(alert, [&](const AlertAnswer& a) { answer = a; });
  QMessageBox* box = alerts.current();
  ASSERT_NE(box, nullptr);
  ASSERT_TRUE(test::processEventsUntil([&] { return box->isVisible(); }));
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->parentWidget(), &window);
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  // Each label holding text, apart from empty labels and icon labels, must be plain text, and at
  // least one of them must show the markup as literal characters.
  bool shownAsText = false;
  for (const QLabel* label : box->findChildren<QLabel*>()) {
    if (label->text().isEmpty() || !label->pixmap().isNull()) continue;
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    shownAsText = shownAsText || label->text().contains("<b>bold</b> <a href=");
  }
  EXPECT_TRUE(shownAsText);
  ASSERT_EQ(box->buttons().size(), 2);
  // The first button, "Cancel", is the default, so pressing Return does not run the test.
  EXPECT_EQ(box->defaultButton()->text(), "Cancel");
  EXPECT_TRUE(test::saveScreenshot(*box, "shell-alert"));

  box->findChild<QLineEdit*>("alertTextField")->setText("443");
  QPushButton* test = nullptr;
  // The button is found by its text, not by its position in the box.
  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == "Test") test = qobject_cast<QPushButton*>(b);
  }
  ASSERT_NE(test, nullptr);
  test->click();
  // The answer arrives through the event loop, not during `click()` itself.
  ASSERT_TRUE(test::processEventsUntil([&] { return answer.has_value(); }));
  // Button 1 is "Test", its index in `alert.buttons`, and the answer carries the field's edited
  // text.
  EXPECT_EQ(answer->button, 1u);
  EXPECT_EQ(answer->text, "443");
}

TEST_F(ShellViewsTest, AListToChooseFromAnswersWithTheChosenEntry) {
  // No parent is given, so the box stands on its own.
  QtAlerts alerts([] { return nullptr; });
  ShellAlert alert;
  alert.message = "Available Configurations to Restore from Talvo Vell";
  alert.buttons = {"Cancel", "Restore"};
  alert.choices = {"1 Jan 2026 12:00", "2 Jan 2026 09:00"};
  std::optional<AlertAnswer> answer;
  alerts.showAlert(alert, [&](const AlertAnswer& a) { answer = a; });
  QMessageBox* box = alerts.current();
  ASSERT_NE(box, nullptr);
  auto* combo = box->findChild<QComboBox*>("alertChoices");
  ASSERT_NE(combo, nullptr);
  // The first choice is preselected, and the list is not editable, so only listed entries can be
  // chosen.
  EXPECT_EQ(combo->currentIndex(), 0);
  EXPECT_FALSE(combo->isEditable());
  combo->setCurrentIndex(1);
  EXPECT_TRUE(test::saveScreenshot(*box, "shell-alert-choice"));
  box->buttons()[1]->click();
  ASSERT_TRUE(test::processEventsUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->button, 1u);
  // Choice 1 is the second date, picked above.
  EXPECT_EQ(answer->choice, 1u);
}

TEST_F(ShellViewsTest, TheAboutWindowShowsTheVersionAndIsReusedAfterClosing) {
  WindowedShell shell(dir_);
  // `false` means no tray, so the status window holds the menu.
  shell.views.attach(*shell.delegate, false);
  shell.delegate->applicationDidFinishLaunching();
  shell.delegate->about();
  AboutWindow* about = shell.views.aboutWindow();
  ASSERT_TRUE(test::processEventsUntil([&] { return about->isVisible(); }));
  EXPECT_EQ(about->titleLabel()->text(), "Talvo Server");
  EXPECT_EQ(about->versionLabel()->text(), "Version 3.1 (412)");
  EXPECT_EQ(about->titleLabel()->font().pointSize(), 36);
  EXPECT_EQ(about->versionLabel()->font().pointSize(), 24);
  EXPECT_EQ(about->copyrightLabel()->font().pointSize(), 10);
  EXPECT_TRUE(test::saveScreenshot(*about, "shell-about"));
  // Closing hides it; the next About shows the same window again.
  about->close();
  EXPECT_FALSE(about->isVisible());
  shell.delegate->about();
  EXPECT_EQ(shell.views.aboutWindow(), about);
  EXPECT_TRUE(about->isVisible());
  EXPECT_EQ(about->versionLabel()->text(), "Version 3.1 (412)");
}

TEST_F(ShellViewsTest, TheLogViewHoldsTheLast200LinesAndFollowsOnlyFromTheBottom) {
  WindowedShell shell(dir_);
  shell.views.attach(*shell.delegate, false);
  shell.delegate->applicationDidFinishLaunching();
  LogWindow* window = shell.views.logWindow();
  window->resize(600, 300);
  shell.delegate->showWindow();
  ASSERT_TRUE(test::processEventsUntil([&] { return window->isVisible(); }));
  LogView* view = window->logView();
  for (int i = 1; i <= 250; ++i) shell.delegate->addToLog("line " + std::to_string(i) + " <i>as text</i>");
  QApplication::processEvents();
  // The view reads exactly as the log does, cap included.
  EXPECT_EQ(view->toPlainText().toStdString(), shell.delegate->log().text());
  EXPECT_TRUE(view->toPlainText().startsWith(QString::fromStdString(shell.delegate->log().lines().front())));
  // Each line appears after " - " and ends in a newline.
  EXPECT_TRUE(view->toPlainText().contains(" - line 51 <i>as text</i>\n"));
  EXPECT_FALSE(view->toPlainText().contains(" - line 50 "));
  EXPECT_TRUE(view->atBottom());
  EXPECT_TRUE(test::saveScreenshot(*window, "shell-log"));

  // Scrolled up to read: new lines do not move the view.
  QScrollBar* bar = view->verticalScrollBar();
  // Moves the view halfway up, as a reader would scroll.
  bar->setValue(bar->maximum() / 2);
  const int reading = bar->value();
  shell.delegate->addToLog("while reading");
  QApplication::processEvents();
  // A new line must not move a view that is scrolled up.
  EXPECT_EQ(bar->value(), reading);
  // Back at the bottom, it follows again.
  bar->setValue(bar->maximum());
  shell.delegate->addToLog("following");
  QApplication::processEvents();
  EXPECT_TRUE(view->atBottom());
  // The log is shown: the button stays as it was.
  EXPECT_EQ(shell.views.logButtonImage(), "logNormal");
  window->close();
  shell.delegate->addToLog("unseen");
  // With the window closed, a new line counts as unseen and the button turns red.
  EXPECT_EQ(shell.views.logButtonImage(), "logRed");
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

// The settings window's log page is a second view of the same lines: one
// that joins after the start (filled from the log so far) and is then fed
// line by line must read exactly as the log does, cap included.
TEST(ShellViewsLogPage, ASecondLogViewFedThroughTheHookMatchesTheLog) {
  // This test has no fixture, so the folder gets its own pid-based name and is removed by hand at
  // the end.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("talvo-log-page-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    WindowedShell shell(dir);
    shell.views.attach(*shell.delegate, false);
    shell.delegate->applicationDidFinishLaunching();
    for (int i = 1; i <= 150; ++i) shell.delegate->addToLog("early " + std::to_string(i));

    // The page joins late. It is filled from the log so far with no trimming, then kept in step
    // line by line through the hook.
    LogView page;
    for (const std::string& line : shell.delegate->log().lines()) page.addLine(QString::fromStdString(line), false);
    shell.views.hooks().logLineAdded = [&page](const std::string& line, std::size_t removedChars) {
      // A nonzero `removedChars` means the log dropped its oldest line, so the page drops its own
      // oldest line as well.
      page.addLine(QString::fromStdString(line), removedChars > 0);
    };
    // At least 270 lines have now been logged, more than the 200 kept, so the earliest "early"
    // lines are gone from both the log and the page.
    for (int i = 1; i <= 120; ++i) shell.delegate->addToLog("later " + std::to_string(i));
    QApplication::processEvents();
    EXPECT_EQ(page.toPlainText().toStdString(), shell.delegate->log().text());
    EXPECT_FALSE(page.toPlainText().contains("early 1\n"));
    EXPECT_TRUE(page.toPlainText().contains("later 120"));
    // `page` is destroyed before `shell`, so the hook that refers to it is cleared while the page
    // still exists.
    shell.views.hooks() = SettingsWindowHooks{};
  }
  // Runs after the block has destroyed the shell, so nothing still uses the folder.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talvo
