// The settings window with its record tables in place, as the shell owns it:
// each table page shows its records, an edit made through the window is
// stored and pushed, a device chosen in the general view reaches the tables'
// pop-up lists, changes made elsewhere redraw the tables, and the tables'
// boxes are window-modal on the settings window.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <memory>

#include "QtTestSupport.h"
#include "app/qt/QtMainExecutor.h"
#include "app/qt/ShowInFileManager.h"
#include "app/qt/settings/SettingsTableModel.h"
#include "app/qt/settings/SettingsWindowHost.h"
#include "app/settings_window_test_support.h"

namespace talvo::settings_test {
namespace {

using config_test::makeFeed;
using config_test::makeGroup;
using config_test::makeUser;
using config_test::numberedChannels;

class SettingsWindowHostTables : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    devices_.inputs = {"Mic Box", "Line In"};
    devices_.inputChannels = {{"Mic Box", 4}, {"Line In", 2}};
    devices_.outputs = {"Speakers"};
    devices_.outputChannels = {{"Speakers", 2}};
    preference_.audioInputDevice = "Mic Box";
    auto channels = numberedChannels(7);
    storeChannels(channels);
    storeGroups({makeGroup(0, "Crew", {channels.begin(), channels.begin() + 6}),
                 makeGroup(1, "Stage", {channels[6], channels[0]})});
    std::vector<ZRKConfiguredUser> users;
    const char* names[] = {"ann", "bob", "cid", "dee", "eve"};
    for (int i = 0; i < 5; ++i) users.push_back(makeUser(names[i], i));
    storeUsers(users);
    std::vector<ZRKConfiguredPF> feeds;
    for (int n = 1; n <= 64; ++n) feeds.push_back(makeFeed(n, n == 2 ? "Audio Input 3" : "OFF", n == 1));
    storeFeeds(feeds);
  }
  void TearDown() override {
    host_.reset();
    SettingsFixture::TearDown();
  }

  // The host as the shell makes it; `alerts` null keeps the real boxes.
  SettingsWindowHost& host(SettingsTableAlerts* alerts) {
    using Family = NetworkInterfaceAddress::Family;
    return host(alerts, {{"eth0", Family::IPv4, "10.0.0.2", 0, true, false}});
  }
  SettingsWindowHost& host(SettingsTableAlerts* alerts, const std::vector<NetworkInterfaceAddress>& interfaces) {
    startDefault();
    host_ = std::make_unique<SettingsWindowHost>(config(), *store_, executor_, devices_, alerts);
    host_->setEngine(&engine_);
    host_->setMonitor(&monitor_);
    host_->sessionStarted(interfaces);
    host_->showSettingsWindow();
    QApplication::processEvents();
    engine_.clear();
    storeChanged();
    return *host_;
  }
  SettingsWindowHost& host() { return host(&recording_); }

  void show(SettingsViewTag view) {
    host_->window().switcherAction(view)->trigger();
    ASSERT_EQ(host_->window().currentView(), view);
    QApplication::processEvents();
  }
  QTableView& table(const char* name) {
    auto* found = host_->window().findChild<QTableView*>(QString::fromLatin1(name));
    if (found == nullptr) throw std::runtime_error(name);
    return *found;
  }
  static QModelIndex cell(QTableView& view, int row, const std::string& identifier) {
    auto* model = static_cast<SettingsTableModel*>(view.model());
    return view.model()->index(row, static_cast<int>(model->table().columnIndex(identifier).value()));
  }
  static QString shown(QTableView& view, int row, const std::string& identifier) {
    return cell(view, row, identifier).data(Qt::DisplayRole).toString();
  }
  // Types `text` into the cell's editor and commits it with Return.
  static void type(QTableView& view, const QModelIndex& index, const QString& text) {
    view.setCurrentIndex(index);
    view.edit(index);
    auto* editor = view.viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    editor->setText(text);
    QTest::keyClick(editor, Qt::Key_Return);
    QApplication::processEvents();
  }

  // A click on the header of that column, as the user gives it.
  static void clickHeader(QTableView& view, const std::string& identifier) {
    QHeaderView* header = view.horizontalHeader();
    const int section = cell(view, 0, identifier).column();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(section) + 5, header->height() / 2));
    QApplication::processEvents();
  }
  static QStringList namesShown(QTableView& view) {
    QStringList names;
    for (int row = 0; row < view.model()->rowCount(); ++row) names << shown(view, row, "userName");
    return names;
  }
  // Which column the header's arrow is over and which way it points, "" when none shows.
  static std::string arrowOf(QTableView& view) {
    QHeaderView* header = view.horizontalHeader();
    if (!header->isSortIndicatorShown()) return "";
    auto* model = static_cast<SettingsTableModel*>(view.model());
    const auto& column = model->table().columns().at(static_cast<std::size_t>(header->sortIndicatorSection()));
    return column.identifier + (header->sortIndicatorOrder() == Qt::AscendingOrder ? " up" : " down");
  }

  FakeDevices devices_;
  QtMainExecutor executor_{qApp};
  RecordingAlerts recording_;
  std::unique_ptr<SettingsWindowHost> host_;
};

TEST_F(SettingsWindowHostTables, EachTablePageShowsItsRecords) {
  struct Case {
    SettingsViewTag view;
    const char* table;
    int rows;
    std::string column;
    int row;
    QString text;
    const char* screenshot;
  };
  const std::vector<Case> cases = {
      {SettingsViewTag::channels, "channelTableView", 7, "channelLabel", 6, "Chan 6", "host-channels"},
      {SettingsViewTag::groups, "groupTableView", 2, "channel1", 1, "Chan 6", "host-groups"},
      {SettingsViewTag::users, "tableView", 5, "userName", 2, "cid", "host-users"},
      {SettingsViewTag::advancedAudio, "pfTableView", 64, "pfSource", 1, "Audio Input 3", "host-program-feeds"},
      {SettingsViewTag::advancedAudio, "advancedAudioTableView", 5, "userName", 4, "eve", "host-program-feeds"},
      {SettingsViewTag::tallyGPIO, "tallyGPIOTableView", 5, "userName", 3, "dee", "host-tally-gpio"},
  };
  host();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    show(c.view);
    QTableView& view = table(c.table);
    EXPECT_TRUE(host_->window().page(c.view)->isAncestorOf(&view));
    EXPECT_TRUE(view.isVisible());
    ASSERT_EQ(view.model()->rowCount(), c.rows);
    EXPECT_EQ(shown(view, c.row, c.column), c.text);
    EXPECT_TRUE(test::saveScreenshot(host_->window(), QString::fromLatin1(c.screenshot)));
  }
  // The users page settled on the stored group: its channels head the
  // users table's channel columns.
  show(SettingsViewTag::users);
  auto* group = host_->window().findChild<QComboBox*>(QStringLiteral("groupSelection"));
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->currentText(), "Crew");
  EXPECT_EQ(group->count(), 2);
  // The groups page's slot pop-up offers every channel label.
  EXPECT_EQ(host_->tables().lists.channelArray.size(), 8u);
  EXPECT_EQ(host_->tables().lists.channelArray.front(), "N/A");
}

TEST_F(SettingsWindowHostTables, AUsersEditThroughTheWindowIsStoredAndPushed) {
  host();
  show(SettingsViewTag::users);
  QTableView& view = table("tableView");
  type(view, cell(view, 1, "userName"), "Robert");
  EXPECT_EQ(config().user(1)->userName(), "Robert");
  EXPECT_EQ(engine_.users[1].userName(), "Robert") << "pushed";
  EXPECT_TRUE(storeChanged());
  EXPECT_EQ(reloaded()->user(1)->userName(), "Robert") << "stored";
  EXPECT_TRUE(recording_.shown.empty());

  // The same user in the other tables of the window shows the new name.
  show(SettingsViewTag::tallyGPIO);
  EXPECT_EQ(shown(table("tallyGPIOTableView"), 1, "userName"), "Robert");
  show(SettingsViewTag::advancedAudio);
  EXPECT_EQ(shown(table("advancedAudioTableView"), 1, "userName"), "Robert");

  // A refused name goes to the tables' alerts and changes nothing.
  show(SettingsViewTag::users);
  type(view, cell(view, 2, "userName"), "ANN");
  ASSERT_EQ(recording_.shown.size(), 1u);
  EXPECT_EQ(config().user(2)->userName(), "cid");
  EXPECT_FALSE(storeChanged());
}

TEST_F(SettingsWindowHostTables, TheEnabledCountSitsInTheUsersViewAndFollowsEveryEdit) {
  host();
  show(SettingsViewTag::users);
  auto* label = host_->window().findChild<QLabel*>(QStringLiteral("usersEnabledStatus"));
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(host_->window().page(SettingsViewTag::users)->isAncestorOf(label));
  EXPECT_FALSE(host_->window().page(SettingsViewTag::tallyGPIO)->isAncestorOf(label));
  EXPECT_TRUE(label->isVisible());
  EXPECT_EQ(label->text(), QString::fromUtf8("0/\u221E Enabled"));

  // An enabled box ticked in the table.
  QTableView& view = table("tableView");
  ASSERT_TRUE(view.model()->setData(cell(view, 1, "enabled"), Qt::Checked, Qt::CheckStateRole));
  EXPECT_TRUE(test::processEventsUntil([&] { return label->text() == QString::fromUtf8("1/\u221E Enabled"); }))
      << label->text().toStdString();
  EXPECT_EQ(engine_.numberEnabled, 1);
  EXPECT_TRUE(test::saveScreenshot(host_->window(), QStringLiteral("host-users-enabled-count")));

  // A change made outside the tables (an import, a restore) counts too.
  ASSERT_TRUE(config().setUserEnabled(3, true).applied());
  host_->recordsChanged();
  EXPECT_TRUE(test::processEventsUntil([&] { return label->text() == QString::fromUtf8("2/\u221E Enabled"); }))
      << label->text().toStdString();
  EXPECT_EQ(engine_.numberEnabled, 2);

  ASSERT_TRUE(view.model()->setData(cell(view, 1, "enabled"), Qt::Unchecked, Qt::CheckStateRole));
  EXPECT_TRUE(test::processEventsUntil([&] { return label->text() == QString::fromUtf8("1/\u221E Enabled"); }));
}

TEST_F(SettingsWindowHostTables, TheInterfaceInUseIsShownEvenWhenItIsLoopback) {
  preference_.interface = "lo";
  using Family = NetworkInterfaceAddress::Family;
  host(&recording_,
       {{"lo", Family::IPv4, "127.0.0.1", 0, true, true}, {"eth0", Family::IPv4, "10.0.0.2", 0, true, false}});
  show(SettingsViewTag::general);
  auto* interfaces = host_->window().findChild<QComboBox*>(QStringLiteral("networkInterfaces"));
  ASSERT_NE(interfaces, nullptr);
  EXPECT_EQ(interfaces->currentText(), "lo");
  EXPECT_EQ(interfaces->count(), 3);
  EXPECT_TRUE(test::saveScreenshot(host_->window(), QStringLiteral("host-general-loopback")));
  EXPECT_EQ(config().userPreference().interface, "lo");
}

TEST_F(SettingsWindowHostTables, TheTablesBoxesAreWindowModalOnTheSettingsWindow) {
  host(nullptr);
  show(SettingsViewTag::users);
  QTableView& view = table("tableView");
  QWidget* parent = nullptr;
  Qt::WindowModality modality = Qt::NonModal;
  QString text;
  bool answered = false;
  // The box runs its own loop: it is looked at and closed from inside it.
  std::function<void()> look = [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
      QTimer::singleShot(10, look);
      return;
    }
    parent = box->parentWidget();
    modality = box->windowModality();
    text = box->text() + box->informativeText();
    answered = true;
    box->buttons().front()->click();
  };
  QTimer::singleShot(0, look);
  type(view, cell(view, 2, "userName"), "ann");
  ASSERT_TRUE(answered);
  EXPECT_EQ(parent, &host_->window());
  EXPECT_EQ(modality, Qt::WindowModal);
  EXPECT_FALSE(text.isEmpty());
  EXPECT_EQ(config().user(2)->userName(), "cid");
}

TEST_F(SettingsWindowHostTables, AnInputDeviceChosenInTheGeneralViewReachesTheTables) {
  host();
  const std::vector<std::string> fourInputs{"N/A", "1", "2", "3", "4"};
  EXPECT_EQ(host_->tables().lists.inputArray, fourInputs);
  EXPECT_EQ(host_->tables().lists.outputArray, (std::vector<std::string>{"N/A", "1", "2"}));
  show(SettingsViewTag::channels);
  show(SettingsViewTag::general);

  QSignalSpy redraws(&SettingsTablesHub::of(host_->tables()), &SettingsTablesHub::recordsChanged);
  // A change of the window that leaves the device lists alone does not
  // redraw the tables (a cell being typed in keeps its text).
  host_->controller().setControlsForUserPreference();
  EXPECT_EQ(redraws.count(), 0);

  auto* input = host_->window().findChild<QComboBox*>(QStringLiteral("audioInputDevice"));
  ASSERT_NE(input, nullptr);
  ASSERT_EQ(input->itemText(1), "Line In");
  input->setCurrentIndex(1);
  emit input->activated(1);

  EXPECT_EQ(host_->tables().lists.inputArray, (std::vector<std::string>{"N/A", "1", "2"}));
  EXPECT_GE(redraws.count(), 1);
  const auto& sources = host_->tables().lists.pfArray;
  EXPECT_NE(std::find(sources.begin(), sources.end(), "Audio Input 2"), sources.end());
  EXPECT_EQ(std::find(sources.begin(), sources.end(), "Audio Input 3"), sources.end());
  // The window's own view followed as well: OFF and two inputs.
  auto* feed = host_->window().findChild<QComboBox*>(QStringLiteral("programFeed"));
  ASSERT_NE(feed, nullptr);
  EXPECT_EQ(feed->count(), 3);

  // The channels table's input pop-up now offers the two inputs.
  show(SettingsViewTag::channels);
  QTableView& channels = table("channelTableView");
  const QModelIndex inputCell = cell(channels, 0, "channelInputNumber");
  channels.setCurrentIndex(inputCell);
  channels.edit(inputCell);
  auto* combo = channels.viewport()->findChild<QComboBox*>();
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->count(), 3);
  EXPECT_EQ(combo->itemText(2), "2");
}

TEST_F(SettingsWindowHostTables, ChangesOutsideTheTablesAndARestoreRedrawThem) {
  host();
  show(SettingsViewTag::users);
  QTableView& users = table("tableView");
  ASSERT_EQ(shown(users, 0, "userName"), "ann");

  ASSERT_TRUE(config().setUserName(0, "Annette").applied());  // a command from elsewhere
  host_->recordsChanged();
  EXPECT_EQ(shown(users, 0, "userName"), "Annette");

  // A restore (here a record with a user fewer) redraws every table.
  QSignalSpy redraws(&SettingsTablesHub::of(host_->tables()), &SettingsTablesHub::recordsChanged);
  ASSERT_TRUE(config().deleteUsers({4}).applied());
  EXPECT_EQ(users.model()->rowCount(), 5) << "not yet told";
  host_->configurationRestored();
  EXPECT_EQ(host_->window().currentView(), SettingsViewTag::general);
  EXPECT_GE(redraws.count(), 1);
  EXPECT_EQ(users.model()->rowCount(), 4);
  EXPECT_EQ(table("tallyGPIOTableView").model()->rowCount(), 4);
}

// The users page's table and the Program Feeds page's user list are one
// arrangement of the users: a sort in either orders both and shows its
// arrow in both, keeps each selection on its user, and stores nothing.
TEST_F(SettingsWindowHostTables, TheUsersTableAndTheFeedPagesUserListShareOneSort) {
  host();
  const char* displayNames[] = {"Mia", "Ada", "Zoe", "Kim", "Bea"};  // ann .. eve
  for (int id = 0; id < 5; ++id) ASSERT_TRUE(config().setUserDisplayName(id, displayNames[id]).applied());
  host_->recordsChanged();
  storeChanged();
  engine_.clear();
  show(SettingsViewTag::users);
  QTableView& users = table("tableView");
  QTableView& feedUsers = table("advancedAudioTableView");

  clickHeader(users, "userName");
  clickHeader(users, "userName");  // the second click: descending
  const QStringList descending = {"eve", "dee", "cid", "bob", "ann"};
  EXPECT_EQ(namesShown(users), descending);
  show(SettingsViewTag::advancedAudio);
  EXPECT_EQ(namesShown(feedUsers), descending) << "the feed page's list follows the users page's sort";
  EXPECT_EQ(arrowOf(feedUsers), "userName down");

  feedUsers.selectRow(3);  // bob
  clickHeader(feedUsers, "displayName");
  const QStringList byDisplayName = {"bob", "eve", "dee", "ann", "cid"};  // Ada, Bea, Kim, Mia, Zoe
  EXPECT_EQ(namesShown(feedUsers), byDisplayName);
  ASSERT_EQ(feedUsers.selectionModel()->selectedRows().size(), 1);
  EXPECT_EQ(feedUsers.selectionModel()->selectedRows().front().row(), 0) << "the selection stays on bob";
  show(SettingsViewTag::users);
  EXPECT_EQ(namesShown(users), byDisplayName) << "and the users page follows the feed page's";
  EXPECT_EQ(arrowOf(users), "displayName up");

  // Sorting is no edit: nothing stored, nothing pushed, the stored order kept.
  EXPECT_FALSE(storeChanged());
  EXPECT_EQ(engine_.pushes(), 0);
  EXPECT_EQ(config().configuredUsers().front().userName(), "ann");
  // The tally page's list keeps an order of its own.
  show(SettingsViewTag::tallyGPIO);
  EXPECT_EQ(shown(table("tallyGPIOTableView"), 0, "userName"), "ann");
}

// A drag in the users table stores the rows as shown and ends the sort in
// both tables of the users' one arrangement: the Program Feeds page's list
// shows the new stored order without an arrow, and the next sort, in
// either, still orders both.
TEST_F(SettingsWindowHostTables, ADragInTheUsersTableEndsTheSortOfTheFeedPagesListToo) {
  host();
  show(SettingsViewTag::users);
  QTableView& users = table("tableView");
  QTableView& feedUsers = table("advancedAudioTableView");
  clickHeader(users, "userName");
  clickHeader(users, "userName");  // descending: eve, dee, cid, bob, ann
  show(SettingsViewTag::advancedAudio);
  ASSERT_EQ(arrowOf(feedUsers), "userName down");

  show(SettingsViewTag::users);
  QAbstractItemModel* model = users.model();
  std::unique_ptr<QMimeData> dragged(model->mimeData({model->index(4, 0)}));  // ann, shown last, to the top
  ASSERT_TRUE(model->dropMimeData(dragged.get(), Qt::MoveAction, 0, 0, {}));
  QApplication::processEvents();
  const QStringList dropped = {"ann", "eve", "dee", "cid", "bob"};
  EXPECT_EQ(namesShown(users), dropped);
  EXPECT_EQ(arrowOf(users), "");
  show(SettingsViewTag::advancedAudio);
  EXPECT_EQ(namesShown(feedUsers), dropped) << "the feed page's list shows the stored order too";
  EXPECT_EQ(arrowOf(feedUsers), "") << "and no sort";

  clickHeader(feedUsers, "userName");
  const QStringList ascending = {"ann", "bob", "cid", "dee", "eve"};
  EXPECT_EQ(namesShown(feedUsers), ascending);
  show(SettingsViewTag::users);
  EXPECT_EQ(namesShown(users), ascending) << "one sort still orders both";
  EXPECT_EQ(arrowOf(users), "userName up");
}

// The CSV export's alert offers to show the written file: "Show in Folder"
// hands exactly that file to the file manager, "OK" only closes.
TEST_F(SettingsWindowHostTables, TheCsvExportsAlertCanShowTheFileInTheFileManager) {
  std::vector<QString> shownFiles;
  setShowInFileManagerHandler([&](const QString& path) { shownFiles.push_back(path); });
  host(nullptr);  // the window's own file panel and boxes
  show(SettingsViewTag::users);
  auto* exportAction = host_->window().findChild<QAction*>(QStringLiteral("exportUsersAction"));
  ASSERT_NE(exportAction, nullptr);
  for (const QString& button : {QStringLiteral("OK"), QStringLiteral("Show in Folder")}) {
    SCOPED_TRACE(button.toStdString());
    const QString path =
        QString::fromStdString((dir_ / ("users-" + button.toStdString().substr(0, 2) + ".csv")).string());
    QString title;
    QStringList buttons;
    bool answered = false;
    int looks = 0;
    // The panel and the box run their own loops: both are answered from inside.
    std::function<void()> answer = [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (auto* panel = qobject_cast<QFileDialog*>(modal)) {
        panel->selectFile(path);
        QMetaObject::invokeMethod(panel, "accept");
      } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        title = box->text();
        for (QAbstractButton* b : box->buttons()) buttons << b->text();
        for (QAbstractButton* b : box->buttons()) {
          if (b->text() == button) b->click();
        }
        answered = true;
        return;
      } else if (++looks > 1000) {
        ADD_FAILURE() << "no export alert";
        if (modal) modal->close();
        return;
      }
      QTimer::singleShot(10, answer);
    };
    QTimer::singleShot(0, answer);
    exportAction->trigger();
    ASSERT_TRUE(answered);
    EXPECT_EQ(title, "CSV File Export Complete");
    EXPECT_TRUE(buttons.contains(QStringLiteral("Show in Folder"))) << buttons.join(',').toStdString();
    EXPECT_TRUE(buttons.contains(QStringLiteral("OK")));
    EXPECT_TRUE(QFileInfo::exists(path));
    if (button == QStringLiteral("OK")) {
      EXPECT_TRUE(shownFiles.empty());
    } else {
      EXPECT_EQ(shownFiles, std::vector<QString>{path});
    }
  }
  setShowInFileManagerHandler({});
}

}  // namespace
}  // namespace talvo::settings_test
