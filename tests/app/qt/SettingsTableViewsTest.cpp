// The settings table views under the offscreen platform: each shows its
// records, cell edits reach the configuration (stored and pushed), a drop
// stores the moved rows while a sort saves nothing until the next edit
// stores the rows as shown, the rules that name or place a record follow
// the rows shown, refusals and questions reach the alerts, and each view
// leaves a screenshot in the build folder.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QStyleOptionHeader>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <memory>

#include "QtTestSupport.h"
#include "app/core/settings/SettingsTables.h"
#include "app/qt/settings/SettingsTableDelegates.h"
#include "app/qt/settings/SettingsTableModel.h"
#include "app/qt/settings/SettingsTableViews.h"
#include "model/config_test_support.h"

namespace talvo::config_test {
namespace {

// Seeds the store with seven channels, two groups, five users (ann to eve) and 64 program feeds.
// It then starts the configuration and builds a settings context with short input and output lists
// for the pop-ups. storedText_ keeps a copy of the store's text so that storeChanged() can tell
// whether an action wrote anything.
class SettingsTableViews : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    auto channels = numberedChannels(7);
    // Only channel 1 gets an input number of its own; the others keep whatever numberedChannels
    // gives them.
    channels[1].setInputNumberString("2");
    storeChannels(channels);
    // Crew holds channels 0 to 5 and Stage holds channel 6 then channel 0, so channel 0 is in both
    // groups and Stage's first slot shows channel 6.
    storeGroups({makeGroup(0, "Crew", {channels.begin(), channels.begin() + 6}),
                 makeGroup(1, "Stage", {channels[6], channels[0]})});
    std::vector<ZRKConfiguredUser> users;
    const char* names[] = {"ann", "bob", "cid", "dee", "eve"};
    for (int i = 0; i < 5; ++i) users.push_back(makeUser(names[i], i));
    // Bit n is feed n+1, so 0b1011 lets ann use feeds 1, 2 and 4; the feed-button test later
    // expects bit 4 (feed 5) alone.
    users[0].setAllowedProgramFeeds(0b1011);
    storeUsers(users);
    std::vector<ZRKConfiguredPF> feeds;
    // Feed 2 is the only one with a source other than "OFF", and the last argument is true only
    // for feed 1.
    for (int n = 1; n <= 64; ++n) feeds.push_back(makeFeed(n, n == 2 ? "Audio Input 1" : "OFF", n == 1));
    storeFeeds(feeds);
    start();
    context_ = std::make_unique<SettingsTablesContext>(config());
    // Five input entries with "N/A" first: combo index 3 is the text "3", which is how the pop-up
    // test gets an input number of 3.
    context_->lists.inputArray = {"N/A", "1", "2", "3", "4"};
    context_->lists.outputArray = {"N/A", "1", "2"};
    // Taken after start(), so that the fixture's own writes do not count as a change in the first
    // storeChanged() call.
    storedText_ = storeText();
  }
  void TearDown() override {
    // The views were built on *context_ and the fixture's configuration, so the widget is
    // destroyed before the fixture tears those down.
    widget_.reset();
    ConfigFixture::TearDown();
  }

  // Building a new view through reset() deletes the previous one. The event loop then turns once,
  // so the layout is done before a test reads cells, rectangles or pixels.
  QWidget& show(QWidget* (*factory)(SettingsTablesContext&, QWidget*, SettingsTableAlerts*)) {
    widget_.reset(factory(*context_, nullptr, &alerts_));
    widget_->resize(1100, 420);
    widget_->show();
    widget_->activateWindow();
    QApplication::processEvents();
    return *widget_;
  }
  // Looks the table up by object name, because the program feeds page holds two tables
  // (pfTableView and advancedAudioTableView).
  QTableView& tableNamed(const char* name) {
    auto* view = widget_->findChild<QTableView*>(QString::fromLatin1(name));
    EXPECT_NE(view, nullptr) << name;
    return *view;
  }
  // Finds columns by identifier rather than by number, so the tests do not depend on the column
  // order. The view's model is taken to be the SettingsTableModel itself.
  static int columnOf(QTableView& view, const std::string& identifier) {
    auto* model = static_cast<SettingsTableModel*>(view.model());
    return static_cast<int>(model->table().columnIndex(identifier).value());
  }
  // The row is counted in the model's current order, so after a sort row 0 is the first row shown,
  // not the first record stored.
  static QModelIndex cell(QTableView& view, int row, const std::string& identifier) {
    return view.model()->index(row, columnOf(view, identifier));
  }
  // Moves the baseline to the present text each time. Each call therefore answers only for what
  // happened since the previous call, or since SetUp or reopen().
  bool storeChanged() {
    const std::string now = storeText();
    const bool changed = now != storedText_;
    storedText_ = now;
    return changed;
  }
  // Starts again on these lists, as an earlier run (or an import) stored
  // them; the views are made afresh.
  void reopen(const std::vector<ZRKConfiguredUser>& users, const std::vector<ZRKConfiguredChannel>& channels,
              const std::vector<ZRKConfiguredGroup>& groups) {
    // The views and the old context go first, before the store is rewritten and the configuration
    // restarted, so nothing built on the old configuration remains.
    widget_.reset();
    context_.reset();
    storeUsers(users);
    storeChannels(channels);
    storeGroups(groups);
    start();
    context_ = std::make_unique<SettingsTablesContext>(config());
    // Unlike SetUp, the channel list offered by the group slots is rebuilt from the restarted
    // configuration, so it carries the labels given to reopen().
    context_->lists.rebuildChannelArray(config());
    storedText_ = storeText();
  }
  // A click on a column's header, as the user sorts.
  static void clickHeader(QTableView& view, const std::string& identifier) {
    // Clicks 5 pixels inside the section's left edge. On the same column, a first click sorts
    // ascending and a second descending, as the expected orders in the tests show.
    QHeaderView* header = view.horizontalHeader();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(columnOf(view, identifier)) + 5, 5));
    QApplication::processEvents();
  }
  // Reads the names through the model, so they come in the order shown, sort included.
  static std::vector<std::string> namesShown(QTableView& view) {
    std::vector<std::string> names;
    for (int row = 0; row < view.model()->rowCount(); ++row)
      names.push_back(cell(view, row, "userName").data().toString().toStdString());
    return names;
  }
  // Reads the names from a configuration loaded again from the store: the order the next start
  // would show.
  std::vector<std::string> namesStored() {
    std::vector<std::string> names;
    const auto again = reloaded();
    for (const auto& user : again->configuredUsers()) names.push_back(user.userName());
    return names;
  }
  // Commits the text with Return, as a user would. The ASSERT ends only this helper, so a caller
  // carries on after a missing editor.
  static void typeInto(QTableView& view, const QModelIndex& index, const QString& text) {
    view.setCurrentIndex(index);
    view.edit(index);
    auto* editor = view.viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    editor->setText(text);
    QTest::keyClick(editor, Qt::Key_Return);
    QApplication::processEvents();
  }

  // Rebuilt by reopen(); the views are made from it.
  std::unique_ptr<SettingsTablesContext> context_;
  // Records every alert and question raised. Tests set its answer, csvPath and whileAsking before
  // acting.
  RecordingAlerts alerts_;
  // The view under test, replaced by each call to show().
  std::unique_ptr<QWidget> widget_;
  std::string storedText_;
};

// Each case names a factory, a table within it, a screenshot name, the expected row count and the
// text of one cell. The program feeds page comes twice: once for its 64 feeds, once for its five
// users. Stage's first slot shows channel 6, and feed row 1 is feed 2 with its "Audio Input 1"
// source.
TEST_F(SettingsTableViews, EachViewShowsItsRecords) {
  struct Case {
    QWidget* (*factory)(SettingsTablesContext&, QWidget*, SettingsTableAlerts*);
    const char* table;
    const char* screenshot;
    int rows;
    std::string column;
    int row;
    QString shown;
  };
  const std::vector<Case> cases = {
      {&makeUsersTableView, "tableView", "settings-users-table", 5, "userName", 2, "cid"},
      {&makeChannelsTableView, "channelTableView", "settings-channels-table", 7, "channelLabel", 6, "Chan 6"},
      {&makeGroupsTableView, "groupTableView", "settings-groups-table", 2, "channel1", 1, "Chan 6"},
      {&makeProgramFeedsView, "pfTableView", "settings-program-feeds", 64, "pfSource", 1, "Audio Input 1"},
      {&makeProgramFeedsView, "advancedAudioTableView", "settings-program-feeds", 5, "userName", 4, "eve"},
      {&makeTallyGPIOUsersTableView, "tallyGPIOTableView", "settings-tally-gpio-users", 5, "tallyID", 0, "N/A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    show(c.factory);
    QTableView& view = tableNamed(c.table);
    ASSERT_EQ(view.model()->rowCount(), c.rows);
    EXPECT_EQ(cell(view, c.row, c.column).data(Qt::DisplayRole).toString(), c.shown);
    // On the feed page a user row is selected first, so the screenshot shows the page with a user
    // chosen.
    if (std::string(c.table) == "advancedAudioTableView") {
      view.selectRow(0);
      QApplication::processEvents();
    }
    EXPECT_TRUE(test::saveScreenshot(*widget_, QString::fromLatin1(c.screenshot)));
  }
}

TEST_F(SettingsTableViews, PasswordsAreMaskedInTheTable) {
  show(&makeUsersTableView);
  QTableView& view = tableNamed("tableView");
  const QModelIndex password = cell(view, 0, "password");
  // The display role shows the mask, while the edit role gives the stored password, so an editor
  // opens on the real text.
  EXPECT_EQ(password.data(Qt::DisplayRole).toString().toStdString(), kMaskedPassword);
  EXPECT_EQ(password.data(Qt::EditRole).toString(), "secret");
}

TEST_F(SettingsTableViews, ACellEditorsTextReachesTheConfiguration) {
  show(&makeUsersTableView);
  QTableView& view = tableNamed("tableView");
  const QModelIndex name = cell(view, 1, "userName");
  view.setCurrentIndex(name);
  view.edit(name);
  auto* editor = view.viewport()->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  editor->setText("Robert");
  QTest::keyClick(editor, Qt::Key_Return);
  QApplication::processEvents();
  // config() is the live configuration, engine_.users what was pushed to the engine, and
  // reloaded() a configuration read again from the store; the edit has to reach all three.
  EXPECT_EQ(config().user(1)->userName(), "Robert");
  EXPECT_EQ(engine_.users[1].userName(), "Robert") << "pushed";
  EXPECT_EQ(reloaded()->user(1)->userName(), "Robert") << "stored";
  EXPECT_EQ(name.data().toString(), "Robert");
}

TEST_F(SettingsTableViews, APopUpCellChoosesFromItsList) {
  show(&makeChannelsTableView);
  QTableView& view = tableNamed("channelTableView");
  const QModelIndex input = cell(view, 0, "channelInputNumber");
  view.setCurrentIndex(input);
  view.edit(input);
  auto* combo = view.viewport()->findChild<QComboBox*>();
  ASSERT_NE(combo, nullptr);
  // Five entries, the input list set in SetUp.
  ASSERT_EQ(combo->count(), 5);
  EXPECT_EQ(combo->itemText(0), "N/A");
  // Index 3 is the entry "3", so channel 0's input number becomes 3.
  combo->setCurrentIndex(3);
  QTest::keyClick(combo, Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_EQ(config().channel(0)->inputNumber(), 3);
  EXPECT_EQ(engine_.channels[0].inputNumber(), 3);
  EXPECT_TRUE(storeChanged());
}

TEST_F(SettingsTableViews, ChecksAndTalkListenButtonsReachTheConfiguration) {
  show(&makeUsersTableView);
  QTableView& view = tableNamed("tableView");
  // setData with the check-state role is the path a checkbox click takes; the result is read back
  // from the store.
  ASSERT_TRUE(view.model()->setData(cell(view, 2, "admin"), Qt::Checked, Qt::CheckStateRole));
  EXPECT_TRUE(reloaded()->user(2)->admin());

  // A click on the talk half of user 3's fourth channel slot.
  const QModelIndex slot = cell(view, 3, "channel4");
  view.scrollTo(slot);
  // talkRect and listenRect divide the cell between its two buttons. Clicking the centre of one
  // toggles that button for slot index 3, the fourth slot.
  const QRect rect = view.visualRect(slot);
  const QPoint talk = TalkListenDelegate::talkRect(rect).center();
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, talk);
  QApplication::processEvents();
  EXPECT_TRUE(config().user(3)->channelTalk(3));
  EXPECT_TRUE(config().user(3)->channelListen(3)) << "talking implies listening";
  EXPECT_TRUE(slot.data(SettingsTableModel::TalkRole).toBool());
  // And on the listen half: listening stops, talking stays.
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, TalkListenDelegate::listenRect(rect).center());
  QApplication::processEvents();
  EXPECT_FALSE(config().user(3)->channelListen(3));
  EXPECT_TRUE(config().user(3)->channelTalk(3));
}

TEST_F(SettingsTableViews, ARefusedEditShowsTheAlertAndChangesNothing) {
  show(&makeUsersTableView);
  QTableView& view = tableNamed("tableView");
  // Clears the engine's record, so that pushes() counts only what this edit would push.
  engine_.clear();
  // "BOB" clashes with bob whatever the letter case, so setData refuses it, and the alert names
  // the stored user as "bob".
  EXPECT_FALSE(view.model()->setData(cell(view, 0, "userName"), "BOB", Qt::EditRole));
  ASSERT_EQ(alerts_.shown.size(), 1u);
  EXPECT_EQ(alerts_.shown[0].style, AlertStyle::critical);
  EXPECT_EQ(alerts_.shown[0].title, "Duplicate User Name");
  EXPECT_EQ(alerts_.shown[0].text, "You have already configured a user named bob");
  EXPECT_FALSE(alerts_.shown[0].question);
  EXPECT_EQ(cell(view, 0, "userName").data().toString(), "ann");
  EXPECT_EQ(engine_.pushes(), 0);
  EXPECT_FALSE(storeChanged());
  // The user is put back into the name cell.
  EXPECT_TRUE(test::processEventsUntil([&] { return view.viewport()->findChild<QLineEdit*>() != nullptr; }));
  EXPECT_EQ(view.currentIndex(), cell(view, 0, "userName"));
}

TEST_F(SettingsTableViews, ADropStoresTheMovedRowsAndSelectsThem) {
  show(&makeUsersTableView);
  QTableView& view = tableNamed("tableView");
  engine_.clear();
  QAbstractItemModel* model = view.model();
  // Indexes from rows 1 and 3, with row 3 named twice (two columns). The drop moves each row only
  // once: bob and dee go to the top, in their order.
  std::unique_ptr<QMimeData> dragged(model->mimeData({model->index(1, 0), model->index(3, 0), model->index(3, 1)}));
  // Row 0 with no parent index places the dropped rows before ann.
  ASSERT_TRUE(model->canDropMimeData(dragged.get(), Qt::MoveAction, 0, 0, {}));
  ASSERT_TRUE(model->dropMimeData(dragged.get(), Qt::MoveAction, 0, 0, {}));
  QApplication::processEvents();
  QStringList shown;
  for (int row = 0; row < model->rowCount(); ++row) shown << cell(view, row, "userName").data().toString();
  EXPECT_EQ(shown, (QStringList{"bob", "dee", "ann", "cid", "eve"}));
  QList<int> selected;
  for (const QModelIndex& index : view.selectionModel()->selectedRows()) selected << index.row();
  std::sort(selected.begin(), selected.end());
  EXPECT_EQ(selected, (QList<int>{0, 1}));
  // A reorder is stored and sets kavorBackupNeeded, but it makes no engine calls.
  EXPECT_TRUE(engine_.calls.empty()) << "the engine is not reloaded";
  EXPECT_TRUE(config().kavorBackupNeeded());
  std::vector<std::string> stored;
  const auto readAgain = reloaded();
  for (const auto& user : readAgain->configuredUsers()) stored.push_back(user.userName());
  EXPECT_EQ(stored, (std::vector<std::string>{"bob", "dee", "ann", "cid", "eve"})) << "what the next start shows";

  // With the copy modifier the rows still move, never duplicate.
  std::unique_ptr<QMimeData> copied(model->mimeData({model->index(4, 0)}));
  // Row 4 is eve; even as a copy action the drop moves her, so five rows remain and eve comes
  // first.
  ASSERT_TRUE(model->dropMimeData(copied.get(), Qt::CopyAction, 0, 0, {}));
  EXPECT_EQ(model->rowCount(), 5);
  EXPECT_EQ(cell(view, 0, "userName").data().toString(), "eve");

  // Program feeds are not reordered.
  show(&makeProgramFeedsView);
  QAbstractItemModel* feeds = tableNamed("pfTableView").model();
  std::unique_ptr<QMimeData> feedRows(feeds->mimeData({feeds->index(3, 0)}));
  // The feed table refuses any drop, so its rows keep their numbered order.
  EXPECT_FALSE(feeds->dropMimeData(feedRows.get(), Qt::MoveAction, 0, 0, {}));
}

TEST_F(SettingsTableViews, SortingByAHeaderKeepsTheSelectionOnItsRecord) {
  show(&makeUsersTableView);
  QTableView& view = tableNamed("tableView");
  view.selectRow(1);  // bob
  // Two clicks on the name header sort ascending, then descending.
  QTest::mouseClick(view.horizontalHeader()->viewport(), Qt::LeftButton, {},
                    QPoint(view.horizontalHeader()->sectionViewportPosition(columnOf(view, "userName")) + 5, 5));
  QApplication::processEvents();
  QTest::mouseClick(view.horizontalHeader()->viewport(), Qt::LeftButton, {},
                    QPoint(view.horizontalHeader()->sectionViewportPosition(columnOf(view, "userName")) + 5, 5));
  QApplication::processEvents();
  EXPECT_EQ(cell(view, 0, "userName").data().toString(), "eve") << "the second click sorts descending";
  ASSERT_EQ(view.selectionModel()->selectedRows().size(), 1);
  // The selection followed bob's record through both sorts, so it is no longer on row 1.
  EXPECT_EQ(view.selectionModel()->selectedRows().front().data().toString(), "bob");
  // A sort reorders only what is shown: nothing is written and the configuration keeps its order.
  EXPECT_FALSE(storeChanged());
  EXPECT_EQ(config().configuredUsers().front().userName(), "ann") << "a sort leaves the stored order";
}

TEST_F(SettingsTableViews, TheSortArrowNeverCutsATitleAndADropEndsTheSort) {
  show(&makeUsersTableView);
  QTableView& view = tableNamed("tableView");
  QHeaderView* header = view.horizontalHeader();
  const int name = columnOf(view, "userName");
  for (int click = 0; click < 2; ++click) {  // descending: eve, dee, cid, bob, ann
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionViewportPosition(name) + 5, 5));
    QApplication::processEvents();
  }
  ASSERT_TRUE(header->isSortIndicatorShown());
  EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
  EXPECT_EQ(header->sortIndicatorSection(), name);
  // The title and the arrow both fit: the label's room is the section less
  // the arrow and the margins the style keeps.
  QStyleOptionHeader option;
  option.initFrom(header);
  // As the header paints it: a horizontal header's label gives up the
  // arrow's room only with this state.
  option.state |= QStyle::State_Horizontal;
  option.orientation = Qt::Horizontal;
  option.section = name;
  // Only the section's width and height matter here, so the rectangle starts at the origin.
  option.rect = QRect(0, 0, header->sectionSize(name), header->height());
  option.sortIndicator = QStyleOptionHeader::SortDown;
  option.text = view.model()->headerData(name, Qt::Horizontal).toString();
  // SE_HeaderLabel is the room the style leaves for the title once the arrow and margins are
  // taken; it must be at least the title's width.
  const QRect label = header->style()->subElementRect(QStyle::SE_HeaderLabel, &option, header);
  EXPECT_GE(label.width(), header->fontMetrics().horizontalAdvance(option.text)) << "\"User Name\" is not cut";
  EXPECT_TRUE(test::saveScreenshot(*widget_, QStringLiteral("settings-users-sorted")));

  // Ann, shown last, dropped on top: the rows as shown become the stored
  // order, and the arrow goes.
  QAbstractItemModel* model = view.model();
  // In descending order row 4 is ann. Dropped at row 0 she goes to the top, and the rest keep
  // their shown order: eve, dee, cid, bob.
  std::unique_ptr<QMimeData> dragged(model->mimeData({model->index(4, 0)}));
  ASSERT_TRUE(model->dropMimeData(dragged.get(), Qt::MoveAction, 0, 0, {}));
  QApplication::processEvents();
  // The drop ends the sort, so the header no longer shows the arrow.
  EXPECT_FALSE(header->isSortIndicatorShown());
  std::vector<std::string> stored;
  const auto readAgain = reloaded();
  for (const auto& user : readAgain->configuredUsers()) stored.push_back(user.userName());
  EXPECT_EQ(stored, (std::vector<std::string>{"ann", "eve", "dee", "cid", "bob"}));
}

TEST_F(SettingsTableViews, AClickOnASelectedRowOpensNoEditorAndTheShortcutsCopyRows) {
  show(&makeUsersTableView);
  QTableView& view = tableNamed("tableView");
  const QModelIndex name = cell(view, 1, "userName");
  // The same point twice: the first click selects row 1, and the second lands on a row already
  // selected.
  const QPoint at = view.visualRect(name).center();
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
  QApplication::processEvents();
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);  // again, on the selected row
  QApplication::processEvents();
  EXPECT_EQ(view.viewport()->findChild<QLineEdit*>(), nullptr) << "no editor on a single click";
  // A view that edits on a click of a selected row opens the editor only
  // once a double click can no longer come: look past that moment too.
  EXPECT_FALSE(test::processEventsUntil([&] { return view.viewport()->findChild<QLineEdit*>() != nullptr; },
                                        std::chrono::milliseconds(QApplication::doubleClickInterval() + 300)))
      << "no editor after a single click, however long one waits";
  // Neither a click on a selected cell nor moving the current cell may open an editor.
  EXPECT_FALSE(view.editTriggers() & QAbstractItemView::SelectedClicked);
  EXPECT_FALSE(view.editTriggers() & QAbstractItemView::CurrentChanged);
  EXPECT_FALSE(view.editTriggers() & QAbstractItemView::AnyKeyPressed) << "typing goes to the shortcuts";

  // Copy, then paste, with bob's row selected: the copy is inserted right after bob as bob1,
  // making six rows, and bob's own cell is not pasted into.
  QTest::keySequence(view.viewport(), QKeySequence::Copy);
  QTest::keySequence(view.viewport(), QKeySequence::Paste);
  QApplication::processEvents();
  ASSERT_EQ(view.model()->rowCount(), 6) << "the row was copied and pasted";
  EXPECT_EQ(cell(view, 1, "userName").data().toString(), "bob") << "the name was not pasted into";
  EXPECT_EQ(cell(view, 2, "userName").data().toString(), "bob1");

  // A double click still edits the cell.
  QTest::mousePress(view.viewport(), Qt::LeftButton, {}, at);
  QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, at);
  QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, at);
  EXPECT_TRUE(test::processEventsUntil([&] { return view.viewport()->findChild<QLineEdit*>() != nullptr; }));
}

TEST_F(SettingsTableViews, APopUpIsAsWideAsItsLongestEntry) {
  // Channel 6 gets a long label through the channel table itself. The channel list offered by the
  // group slots is then rebuilt, so the slot pop-up carries the long label.
  SettingsTable channels(*context_, SettingsTableKind::channels);
  ASSERT_TRUE(channels.setText(6, *channels.columnIndex("channelLabel"), "Production Intercom Long").applied());
  context_->lists.rebuildChannelArray(config());
  show(&makeGroupsTableView);
  QTableView& view = tableNamed("groupTableView");
  const QModelIndex slot = cell(view, 0, "channel2");
  view.setCurrentIndex(slot);
  view.edit(slot);
  QComboBox* combo = nullptr;
  // The editor may appear only after the event loop turns, so the combo is looked for until it
  // shows up.
  ASSERT_TRUE(test::processEventsUntil([&] { return (combo = view.viewport()->findChild<QComboBox*>()) != nullptr; }));
  // Closed, the combo fits the narrow cell and is narrower than the long label.
  EXPECT_LT(combo->width(), combo->fontMetrics().horizontalAdvance("Production Intercom Long")) << "a narrow cell";
  combo->showPopup();
  QApplication::processEvents();
  // Opened, its list is at least the label's width plus a scroll bar's width, so the longest entry
  // is not cut even when the list scrolls.
  EXPECT_GE(combo->view()->width(), combo->view()->fontMetrics().horizontalAdvance("Production Intercom Long") +
                                        combo->view()->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
  // The open list as it stands (not fitted to a size hint first).
  QDir().mkpath(QStringLiteral(TALVO_SCREENSHOT_DIR));
  EXPECT_TRUE(
      combo->view()->window()->grab().save(QStringLiteral(TALVO_SCREENSHOT_DIR "/settings-group-slot-popup.png")));
  combo->hidePopup();
}

TEST_F(SettingsTableViews, TheTablesQuestionsTakeTheSafeAnswerOnReturnAndEscape) {
  // Real message boxes here, instead of the fixture's recording alerts.
  MessageBoxAlerts boxes;
  // Return presses the box's default button and Escape its cancel button; both must come out as
  // "no".
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
    SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Escape");
    QString defaultButton;
    bool answered = false;
    // The box runs its own loop: it is answered from inside it.
    QTimer poll;
    // Every 10 ms the timer looks for the modal box. The answered flag makes it press the key only
    // once, and the default button's text is noted before the key goes in.
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || answered) return;
      answered = true;
      if (box->defaultButton() != nullptr) defaultButton = box->defaultButton()->text();
      QTest::keyClick(box, key);
    });
    poll.start(10);
    // confirm blocks in the box's own loop until the timer's key press answers it. False means
    // Delete was not chosen.
    EXPECT_FALSE(boxes.confirm(nullptr, AlertStyle::critical, QStringLiteral("Group Currently in Use"),
                               QStringLiteral("Delete it anyway?"), QStringLiteral("Cancel"),
                               QStringLiteral("Delete")));
    EXPECT_TRUE(answered);
    // Cancel being the default is what makes Return answer no.
    EXPECT_EQ(defaultButton, "Cancel");
  }
}

TEST_F(SettingsTableViews, DeletingAGroupInUseAsksAndActsOnTheAnswer) {
  // Stage is chosen and user 2 is set to talk on the first slot, so the group counts as in use and
  // its removal asks first.
  ASSERT_TRUE(chooseGroup(*context_, "Stage").applied());
  ASSERT_TRUE(config().setUserTalk(2, 0, true).applied());
  show(&makeGroupsTableView);
  QTableView& view = tableNamed("groupTableView");
  view.selectRow(1);
  auto* remove = widget_->findChild<QPushButton*>("removeButton");
  ASSERT_NE(remove, nullptr);

  // With a "no" answer, both groups stay.
  alerts_.answer = false;
  remove->click();
  ASSERT_EQ(alerts_.shown.size(), 1u);
  EXPECT_TRUE(alerts_.shown[0].question);
  EXPECT_EQ(alerts_.shown[0].title, "Group Currently in Use");
  EXPECT_EQ(config().configuredGroups().size(), 2u);

  // With a "yes" answer, Stage leaves the configuration, the view and the store, and Crew remains.
  alerts_.answer = true;
  remove->click();
  QApplication::processEvents();
  ASSERT_EQ(config().configuredGroups().size(), 1u);
  EXPECT_EQ(view.model()->rowCount(), 1);
  EXPECT_EQ(reloaded()->configuredGroups()[0].groupName(), "Crew");
}

TEST_F(SettingsTableViews, CutAsksAndDeletesTheUsersItAskedAbout) {
  show(&makeUsersTableView);
  QTableView& view = tableNamed("tableView");
  view.setFocus();
  // Rows 1 and 2 are bob and cid, in stored order.
  view.selectionModel()->select(QItemSelection(view.model()->index(1, 0), view.model()->index(2, 0)),
                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  alerts_.answer = false;
  QTest::keySequence(&view, QKeySequence::Cut);
  ASSERT_EQ(alerts_.shown.size(), 1u);
  EXPECT_TRUE(alerts_.shown[0].question);
  EXPECT_EQ(alerts_.shown[0].title, "Delete Users");
  EXPECT_EQ(config().configuredUsers().size(), 5u);

  // While the question is open the rows are re-sorted; bob and cid go all
  // the same, and nobody else.
  alerts_.answer = true;
  // whileAsking runs while the question is open. The descending sort moves cid to row 2 and bob to
  // row 3, yet the deletion must take the users it asked about, not whoever now sits in rows 1 and
  // 2.
  alerts_.whileAsking = [&] { view.model()->sort(static_cast<int>(columnOf(view, "userName")), Qt::DescendingOrder); };
  QTest::keySequence(&view, QKeySequence::Cut);
  QApplication::processEvents();
  std::vector<std::string> left;
  const auto again = reloaded();
  for (const auto& user : again->configuredUsers()) left.push_back(user.userName());
  EXPECT_EQ(left, (std::vector<std::string>{"eve", "dee", "ann"})) << "stored in the order shown";
  EXPECT_EQ(view.model()->rowCount(), 3);
}

TEST_F(SettingsTableViews, TalkAndListenButtonsShowTheirColours) {
  // ann talks (and so listens) on the first slot, bob only listens, cid
  // does neither.
  ASSERT_TRUE(config().setUserTalk(0, 0, true).applied());
  ASSERT_TRUE(config().setUserTalk(1, 0, false).applied());
  ASSERT_TRUE(config().setUserListen(1, 0, true).applied());
  ASSERT_TRUE(config().setUserTalk(2, 0, false).applied());
  ASSERT_TRUE(config().setUserListen(2, 0, false).applied());
  show(&makeUsersTableView);
  QTableView& view = tableNamed("tableView");
  // No selection and no current cell, so the highlight colour tints none of the buttons read
  // below.
  view.clearSelection();
  view.setCurrentIndex({});
  QApplication::processEvents();
  const QImage shot = view.viewport()->grab().toImage();
  // For example, on a white base each channel of the off colour is 0.8 × 0.5 + 1.0 × 0.5 = 0.9, a
  // light grey.
  const QColor base = view.viewport()->palette().color(QPalette::Base);
  // The off colour is half transparent over the table's background.
  const QColor off = QColor::fromRgbF(0.8f * 0.5f + base.redF() * 0.5f, 0.8f * 0.5f + base.greenF() * 0.5f,
                                      0.8f * 0.5f + base.blueF() * 0.5f);
  // About (0, 128, 255) in 8 bits, the colour of a listen button that is on.
  const QColor listenOn = QColor::fromRgbF(0.0f, 0.5f, 1.0f);
  auto colourAt = [&](int row, bool talkButton) {
    const QRect cellRect = view.visualRect(cell(view, row, "channel1"));
    // Each cell holds a talk and a listen button; the lambda picks one by the flag.
    const QRect button = talkButton ? TalkListenDelegate::talkRect(cellRect) : TalkListenDelegate::listenRect(cellRect);
    // Inside the button, clear of its border, its rounded corner and its letter.
    return shot.pixelColor(button.left() + 3, button.bottom() - 3);
  };
  // A margin of 3 per channel allows for rounding in the blend and in the 8-bit image.
  auto near = [](const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 &&
           std::abs(a.blue() - b.blue()) <= 3;
  };
  // A talk button that is on is checked only as clearly green, by ranges, not as one exact colour.
  auto isGreen = [](const QColor& c) { return c.green() >= 150 && c.red() <= 100 && c.blue() <= 120; };
  struct Case {
    int row;
    bool talk;
    bool listen;
  };
  // Row 0 is ann (talk and listen), row 1 bob (listen only), row 2 cid (neither).
  for (const Case& c : {Case{0, true, true}, Case{1, false, true}, Case{2, false, false}}) {
    SCOPED_TRACE(c.row);
    const QColor talk = colourAt(c.row, true), listen = colourAt(c.row, false);
    if (c.talk) {
      EXPECT_TRUE(isGreen(talk)) << talk.name().toStdString();
    } else {
      EXPECT_TRUE(near(talk, off)) << talk.name().toStdString() << " instead of " << off.name().toStdString();
    }
    const QColor listenWanted = c.listen ? listenOn : off;
    EXPECT_TRUE(near(listen, listenWanted))
        << listen.name().toStdString() << " instead of " << listenWanted.name().toStdString();
  }
}

TEST_F(SettingsTableViews, InASortedTableTheRefusedDeletionNamesTheFirstEnabledUserShown) {
  // dee and eve become enabled; in descending order they are rows 1 and 0.
  ASSERT_TRUE(config().setUserEnabled(3, true).applied());
  ASSERT_TRUE(config().setUserEnabled(4, true).applied());
  show(&makeUsersTableView);
  QTableView& view = tableNamed("tableView");
  clickHeader(view, "userName");
  clickHeader(view, "userName");
  ASSERT_EQ(namesShown(view), (std::vector<std::string>{"eve", "dee", "cid", "bob", "ann"}));
  view.setFocus();
  // Rows 0 to 2 are eve, dee and cid. The refusal names eve, the first enabled user shown,
  // although dee comes before her in stored order.
  view.selectionModel()->select(QItemSelection(view.model()->index(0, 0), view.model()->index(2, 0)),
                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  const QString refusal =
      "You cannot delete user 'eve' because they are still enabled.\n\nPlease disable this user before deleting";

  widget_->findChild<QPushButton*>("removeButton")->click();
  ASSERT_EQ(alerts_.shown.size(), 1u);
  EXPECT_EQ(alerts_.shown[0].title, "Remove User Error");
  EXPECT_EQ(alerts_.shown[0].text, refusal) << "the remove button";

  // Cut first asks "Delete Users"; after the "yes" it meets the same refusal. That makes three
  // alerts in all, and no row goes.
  alerts_.answer = true;
  QTest::keySequence(&view, QKeySequence::Cut);
  ASSERT_EQ(alerts_.shown.size(), 3u);
  EXPECT_EQ(alerts_.shown[1].title, "Delete Users");
  EXPECT_EQ(alerts_.shown[2].text, refusal) << "Ctrl+X";
  EXPECT_EQ(view.model()->rowCount(), 5);
  EXPECT_EQ(config().configuredUsers().size(), 5u);
}

TEST_F(SettingsTableViews, InASortedTableADuplicateNameAlertNamesTheFirstOtherMatchShown) {
  // Names that differ only in letter case come in by import; each table is
  // sorted so that the upper-case one shows first, the stored order has
  // the other first.
  std::vector<ZRKConfiguredUser> users = {makeUser("cam", 0), makeUser("ann", 1), makeUser("CAM", 2)};
  users[0].setDisplayName("zz");
  users[1].setDisplayName("mm");
  users[2].setDisplayName("aa");
  std::vector<ZRKConfiguredChannel> channels = numberedChannels(7);
  channels[0] = makeChannel(0, "Mix");
  channels[1] = makeChannel(1, "Desk");
  channels[2] = makeChannel(2, "MIX");
  channels[0].setAbbreviation("zz");
  channels[1].setAbbreviation("mm");
  channels[2].setAbbreviation("aa");
  reopen(
      users, channels,
      {makeGroup(0, "Crew", {channels[5]}), makeGroup(1, "Stage", {channels[6]}), makeGroup(2, "CREW", {channels[3]})});

  struct Case {
    QWidget* (*factory)(SettingsTablesContext&, QWidget*, SettingsTableAlerts*);
    const char* table;
    std::string header;
    int row;  // after the sort
    std::string column;
    QString text;
    QString alert;
  };
  // Users sorted by display name show CAM (aa), ann (mm), cam (zz). Typing "Cam" into row 1, ann's
  // row, clashes with both cam and CAM, and the alert names CAM, the first shown. The channel and
  // group cases likewise expect the upper-case record, which the sort puts first.
  const std::vector<Case> cases = {
      {&makeUsersTableView, "tableView", "displayName", 1, "userName", "Cam",
       "You have already configured a user named CAM"},
      {&makeChannelsTableView, "channelTableView", "channelAbbreviation", 5, "channelLabel", "mix",
       "You have two channels labelled 'MIX'\n\nAll channel labels must be unique"},
      {&makeGroupsTableView, "groupTableView", "channel1", 2, "groupName", "crew",
       "You have two groups named 'CREW'\n\nAll group names must be unique"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    show(c.factory);
    QTableView& view = tableNamed(c.table);
    // One click sorts ascending by this case's column.
    clickHeader(view, c.header);
    // Counted before the edit, so only the alert this edit raises is checked.
    const std::size_t before = alerts_.shown.size();
    typeInto(view, cell(view, c.row, c.column), c.text);
    ASSERT_EQ(alerts_.shown.size(), before + 1);
    EXPECT_EQ(alerts_.shown.back().text, c.alert);
    // The refused name leaves the store as it was.
    EXPECT_FALSE(storeChanged());
  }
}

TEST_F(SettingsTableViews, InASortedTableAPasteGoesRightAfterTheSelectedRow) {
  show(&makeUsersTableView);
  QTableView& view = tableNamed("tableView");
  clickHeader(view, "userName");
  clickHeader(view, "userName");  // eve, dee, cid, bob, ann
  view.setFocus();
  // In descending order row 3 is bob.
  view.selectRow(3);
  ASSERT_EQ(cell(view, 3, "userName").data().toString(), "bob");
  QTest::keySequence(&view, QKeySequence::Copy);
  view.selectRow(0);
  // With eve selected, the copy goes right after her as bob1, not to its sorted place, and the
  // store takes the order shown.
  QTest::keySequence(&view, QKeySequence::Paste);
  const std::vector<std::string> pasted = {"eve", "bob1", "dee", "cid", "bob", "ann"};
  EXPECT_EQ(namesShown(view), pasted) << "right after eve, not at its sorted place";
  EXPECT_EQ(namesStored(), pasted) << "and stored as shown";

  view.clearSelection();
  // Without a selection the paste button adds the copy at the end, and the number goes on from
  // bob1 to bob2.
  widget_->findChild<QPushButton*>("myPasteButton")->click();
  QApplication::processEvents();
  std::vector<std::string> atEnd = pasted;
  atEnd.push_back("bob2");
  EXPECT_EQ(namesShown(view), atEnd) << "without a selection, at the end";
  EXPECT_EQ(namesStored(), atEnd);
  std::vector<std::string> pushed;
  // The engine receives the same order that was stored.
  for (const auto& user : engine_.users) pushed.push_back(user.userName());
  EXPECT_EQ(pushed, atEnd);
}

TEST_F(SettingsTableViews, InASortedTableAReportByNameReachesTheFirstRowShownOfThatName) {
  // Two users of one exact name (an import can bring them).
  std::vector<ZRKConfiguredUser> users = {makeUser("cam", 0), makeUser("cam", 1), makeUser("ann", 2)};
  users[0].setDisplayName("zz");
  users[1].setDisplayName("aa");
  reopen(users, numberedChannels(7), {makeGroup(0, "Crew")});
  show(&makeUsersTableView);
  QTableView& view = tableNamed("tableView");
  clickHeader(view, "displayName");  // cam(1), ann, cam(0)
  ASSERT_EQ(cell(view, 0, "displayName").data().toString(), "aa");
  // What the shell does with the engine's report of a login.
  const int reported = config().setUserOnlineStatus("cam", 1);
  emit SettingsTablesHub::of(*context_).userStatusChanged();
  QApplication::processEvents();
  EXPECT_EQ(reported, 1);
  // Row 0 is the cam stored second (display name aa) and row 2 the other cam. The status shows on
  // the first row shown with that name, not on the first one stored.
  EXPECT_EQ(cell(view, 0, "onlineStatus").data().toString(), "Online");
  EXPECT_EQ(cell(view, 2, "onlineStatus").data().toString(), "Offline");
}

TEST_F(SettingsTableViews, AfterASortTheNextSaveStoresAndPushesTheRowsShown) {
  show(&makeUsersTableView);
  QTableView& users = tableNamed("tableView");
  clickHeader(users, "userName");
  clickHeader(users, "userName");
  const std::vector<std::string> descending = {"eve", "dee", "cid", "bob", "ann"};
  ASSERT_EQ(namesShown(users), descending);
  EXPECT_FALSE(storeChanged()) << "the sort alone saves nothing";
  EXPECT_TRUE(engine_.calls.empty());
  // In descending order row 2 is cid, stored at index 2 either way. This edit is the next save, so
  // the whole user list is stored and pushed in descending order.
  typeInto(users, cell(users, 2, "displayName"), "Cid C");
  EXPECT_EQ(config().user(2)->displayName(), "Cid C");
  EXPECT_EQ(namesStored(), descending);
  std::vector<std::string> pushed;
  for (const auto& user : engine_.users) pushed.push_back(user.userName());
  EXPECT_EQ(pushed, descending);

  // The feed page's list shares the users table's order: sorted there, the
  // next save there stores it.
  show(&makeProgramFeedsView);
  QTableView& feedUsers = tableNamed("advancedAudioTableView");
  // The feed page's user list, sorted ascending, puts eve at row 4.
  clickHeader(feedUsers, "userName");
  const std::vector<std::string> ascending = {"ann", "bob", "cid", "dee", "eve"};
  ASSERT_EQ(namesShown(feedUsers), ascending);
  feedUsers.selectRow(4);
  QApplication::processEvents();
  // Turning on feed 5 for eve is a save on this page, so the ascending order replaces the
  // descending one in the store.
  widget_->findChild<QPushButton*>("userPF5")->click();
  QApplication::processEvents();
  EXPECT_NE(config().user(4)->allowedProgramFeeds() & 0b10000u, 0u);
  EXPECT_EQ(namesStored(), ascending);
}

TEST_F(SettingsTableViews, CopyAndPasteAddADisabledNumberedUser) {
  show(&makeUsersTableView);
  QTableView& view = tableNamed("tableView");
  auto* copy = widget_->findChild<QPushButton*>("myCopyButton");
  auto* paste = widget_->findChild<QPushButton*>("myPasteButton");
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(paste, nullptr);
  // Paste starts disabled, since nothing has been copied yet.
  EXPECT_FALSE(paste->isEnabled());
  view.selectRow(0);
  ASSERT_TRUE(copy->isEnabled());
  copy->click();
  ASSERT_TRUE(paste->isEnabled());
  paste->click();
  QApplication::processEvents();
  ASSERT_EQ(view.model()->rowCount(), 6);
  // The copy of ann goes right after her as ann1, not enabled, and is stored at index 1.
  EXPECT_EQ(cell(view, 1, "userName").data().toString(), "ann1");
  EXPECT_EQ(cell(view, 1, "enabled").data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
  EXPECT_EQ(reloaded()->configuredUsers()[1].userName(), "ann1");
}

TEST_F(SettingsTableViews, TheAdvancedMenuImportsExportsAndDeletesUsers) {
  // Only ann is enabled, so she alone is left after the non-enabled users are deleted.
  ASSERT_TRUE(config().setUserEnabled(0, true).applied());
  show(&makeUsersTableView);
  QTableView& view = tableNamed("tableView");
  auto action = [&](const char* name) {
    auto* found = widget_->findChild<QAction*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  };

  // Without a reference user the import stops before the file panel.
  alerts_.csvPath = QString::fromStdString(path("in.csv").string());
  // The file brings a new user, foh, and BOB, who matches bob in any letter case. With no row
  // selected there is no reference user, so the import stops with an error and adds nothing.
  writeFile(path("in.csv"), "User Name,Display Name,Password\nfoh,Front of House,mix1\nBOB,Robert,pass2\n");
  action("importUsersAction")->trigger();
  ASSERT_EQ(alerts_.shown.size(), 1u);
  EXPECT_EQ(alerts_.shown[0].title, "User CSV File Import Error");
  EXPECT_EQ(config().configuredUsers().size(), 5u);

  // cid's selected row serves as the reference user: foh is added and bob renamed to Robert, one
  // new user and one updated.
  view.selectRow(2);
  action("importUsersAction")->trigger();
  ASSERT_EQ(alerts_.shown.size(), 2u);
  EXPECT_EQ(alerts_.shown[1].style, AlertStyle::informational);
  EXPECT_EQ(alerts_.shown[1].text, "Added 1 new user and updated 1 existing user");
  EXPECT_EQ(view.model()->rowCount(), 6);
  EXPECT_EQ(reloaded()->user(1)->displayName(), "Robert");

  alerts_.csvPath = QString::fromStdString(path("out.csv").string());
  action("exportUsersAction")->trigger();
  EXPECT_EQ(alerts_.shown.back().title, "CSV File Export Complete");
  // "User Name,Display Name\n" is 23 characters: the export's header carries no Password column.
  EXPECT_EQ(readFile(path("out.csv")).substr(0, 23), "User Name,Display Name\n");

  // A "no" keeps all six users; a "yes" deletes every user that is not enabled, leaving ann alone.
  alerts_.answer = false;
  action("deleteNonEnabledAction")->trigger();
  EXPECT_EQ(alerts_.shown.back().title, "Delete Non-Enabled Users");
  EXPECT_EQ(config().configuredUsers().size(), 6u);
  alerts_.answer = true;
  action("deleteNonEnabledAction")->trigger();
  EXPECT_EQ(view.model()->rowCount(), 1);
  EXPECT_EQ(reloaded()->configuredUsers().size(), 1u);
}

TEST_F(SettingsTableViews, FeedButtonsAssignFeedsToTheSelectedUsers) {
  show(&makeProgramFeedsView);
  QTableView& users = tableNamed("advancedAudioTableView");
  auto* button = widget_->findChild<QPushButton*>("userPF5");
  ASSERT_NE(button, nullptr);

  // With no user selected, the feed button only raises an error and assigns nothing.
  button->click();
  ASSERT_EQ(alerts_.shown.size(), 1u);
  EXPECT_EQ(alerts_.shown[0].title, "Program Feed Selection Error");

  // Columns 0 to 2 of rows 0 and 1 select ann and bob.
  users.selectionModel()->select(QItemSelection(users.model()->index(0, 0), users.model()->index(1, 2)),
                                 QItemSelectionModel::ClearAndSelect);
  QApplication::processEvents();
  // The multiple-selection question is answered "yes". ann's 0b1011 and bob's feeds have nothing
  // in common, so both end with 0b10000: feed 5 alone.
  alerts_.answer = true;
  button->click();
  ASSERT_EQ(alerts_.shown.size(), 2u);
  EXPECT_EQ(alerts_.shown[1].title, "Multiple Users Have Been Selected");
  EXPECT_EQ(config().user(0)->allowedProgramFeeds(), 0b10000u) << "only the feeds in common, plus feed 5";
  EXPECT_EQ(config().user(1)->allowedProgramFeeds(), 0b10000u);
  // The button's feedOn property marks feed 5 as on for the selected users.
  EXPECT_TRUE(button->property("feedOn").toBool());
  EXPECT_EQ(reloaded()->user(1)->allowedProgramFeeds(), 0b10000u);
  EXPECT_TRUE(test::saveScreenshot(*widget_, "settings-program-feeds-assigned"));
}

}  // namespace
}  // namespace talvo::config_test
