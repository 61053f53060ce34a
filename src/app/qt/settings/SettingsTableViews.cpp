/*
 * Builds the settings panes (users, channels, groups, tally users and program feeds) from table
 * views made by makeTable. makeTable wires each view to its model's selection provider, sorting
 * through the rules, drag reordering, recovery after a refused edit and the per-column delegates.
 * Buttons, menus and shortcuts act through the model's table or through CopyPaste and
 * FeedAssignment, and each result goes to the model's apply, so refusals are alerted and applied
 * changes reach every table of the context through the hub. Selections are carried as record
 * identifiers, not rows, because a question or file dialog may outlast the rows. The public make
 * functions fall back to the default alerts when none is given.
 */
#include "app/qt/settings/SettingsTableViews.h"

#include <QAction>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "app/core/settings/CopyPaste.h"
#include "app/core/settings/FeedAssignment.h"
#include "app/qt/settings/SettingsTableDelegates.h"
#include "app/qt/settings/SettingsTableModel.h"
#include "app/qt/settings/SettingsViewKit.h"

namespace talvo {

namespace {

// A null pointer means the default alerts are used.
SettingsTableAlerts& alertsOr(SettingsTableAlerts* alerts) { return alerts ? *alerts : defaultSettingsTableAlerts(); }

// The selected rows of a view, in row order.
std::vector<std::size_t> selectedRows(const QTableView& view) {
  std::vector<std::size_t> rows;
  // Without a selection model the selection is empty.
  if (!view.selectionModel()) return rows;
  // selectedRows lists the fully selected rows in the order they were selected; the sort puts them
  // in row order, so picking row 4 and then row 1 gives {1, 4}.
  for (const QModelIndex& index : view.selectionModel()->selectedRows())
    rows.push_back(static_cast<std::size_t>(index.row()));
  std::sort(rows.begin(), rows.end());
  return rows;
}

void selectRows(QTableView& view, const std::vector<int>& rows) {
  QItemSelection selection;
  // Each row is selected from its first to its last column, and ClearAndSelect replaces whatever
  // was selected before.
  for (int row : rows)
    selection.select(view.model()->index(row, 0), view.model()->index(row, view.model()->columnCount() - 1));
  view.selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

// The header's arrow over the column the rows are sorted by, none when they
// show the stored order. The arrow needs room beside the title: a column
// narrower than title and arrow is widened, never the title cut.
void showSortIndicator(QTableView& view, const SettingsTable& table) {
  QHeaderView* header = view.horizontalHeader();
  const auto column = table.sortColumn();
  header->setSortIndicatorShown(column.has_value());
  if (!column) return;
  const int section = static_cast<int>(*column);
  header->setSortIndicator(section, table.sortAscending() ? Qt::AscendingOrder : Qt::DescendingOrder);
  header->resizeSection(section, std::max(header->sectionSize(section), header->sectionSizeHint(section)));
}

// A table over one kind of record, with its delegates, sorting and drag
// reordering, reporting its selection by identifier.
struct TableParts {
  QTableView* view = nullptr;
  SettingsTableModel* model = nullptr;
  // The identifiers follow row order, as selectedRows gives it.
  std::vector<int> selectedIdentifiers() const { return model->table().identifiersOf(selectedRows(*view)); }
};

TableParts makeTable(SettingsTablesContext& context, SettingsTableKind kind, SettingsTableAlerts& alerts,
                     const char* objectName, QWidget* parent) {
  TableParts parts;
  parts.view = new QTableView(parent);
  parts.view->setObjectName(QString::fromLatin1(objectName));
  // The model is parented to the view, so it is deleted with it.
  parts.model = new SettingsTableModel(context, kind, alerts, parts.view);
  parts.view->setModel(parts.model);
  parts.model->setAlertParent(parts.view);
  QTableView* view = parts.view;
  SettingsTableModel* model = parts.model;
  // The rows are turned into identifiers only when a command asks, so each command sees the
  // selection as it is then.
  model->setSelectionProvider([view, model] { return model->table().identifiersOf(selectedRows(*view)); });

  parts.view->setSelectionBehavior(QAbstractItemView::SelectRows);
  parts.view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Editing starts on a double click or the edit key, never on a single
  // click of a selected row: a click to select a row for copying must
  // leave the keyboard with the table, so the edit shortcuts act on rows.
  parts.view->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
  parts.view->verticalHeader()->setVisible(false);
  parts.view->horizontalHeader()->setSectionsClickable(true);
  parts.view->horizontalHeader()->setSortIndicatorShown(false);
  // Only sortable columns sort; the header click asks the rules. A second
  // click on the same column sorts the other way. The header flips its own
  // indicator before it reports the click, so the indicator is set again
  // from the rules after every click and every drop.
  QObject::connect(parts.view->horizontalHeader(), &QHeaderView::sectionClicked, view, [view, model](int section) {
    const SettingsTable& table = model->table();
    const auto& columns = table.columns();
    if (section >= 0 && static_cast<std::size_t>(section) < columns.size() &&
        columns[static_cast<std::size_t>(section)].sortable) {
      // Only a column already sorted ascending flips to descending. Anything else (descending,
      // another column, no sort) sorts ascending, so clicks on one column go ascending,
      // descending, ascending.
      const bool again = table.sortColumn() == static_cast<std::size_t>(section) && table.sortAscending();
      model->sort(section, again ? Qt::DescendingOrder : Qt::AscendingOrder);
    }
    showSortIndicator(*view, table);
  });
  // A sort in a table that shares this one's order shows here as well.
  QObject::connect(model, &SettingsTableModel::sortChanged, view,
                   [view, model] { showSortIndicator(*view, model->table()); });

  if (model->table().draggable()) {
    parts.view->setDragEnabled(true);
    parts.view->setAcceptDrops(true);
    parts.view->setDropIndicatorShown(true);
    // Drags stay within this view and end in the model's dropMimeData; with overwrite mode off, a
    // drop goes between rows rather than onto a row.
    parts.view->setDragDropMode(QAbstractItemView::InternalMove);
    parts.view->setDragDropOverwriteMode(false);
    QObject::connect(model, &SettingsTableModel::rowsMoved, view, [view, model](const std::vector<int>& rows) {
      selectRows(*view, rows);
      // A drop shows the stored order: no column is sorted any more.
      showSortIndicator(*view, model->table());
    });
  }

  // After the alert, the user is back in the refused cell (once the closing
  // editor has gone).
  QObject::connect(model, &SettingsTableModel::editRefused, view, [view](const QModelIndex& index) {
    // A persistent index: if the rows are reset before the deferred call runs, it turns invalid
    // and no edit is opened.
    const QPersistentModelIndex cell(index);
    QTimer::singleShot(0, view, [view, cell] {
      if (!cell.isValid()) return;
      view->setCurrentIndex(cell);
      view->edit(cell);
    });
  });

  const auto& columns = model->table().columns();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Text, check and read-only columns keep the view's default delegate; the delegates made here
    // are parented to the view.
    QAbstractItemDelegate* delegate = nullptr;
    switch (columns[i].kind) {
      case CellKind::combo:
        delegate = new ComboBoxDelegate(view);
        break;
      case CellKind::password:
        delegate = new PasswordDelegate(view);
        break;
      case CellKind::talkListen:
        delegate = new TalkListenDelegate(view);
        break;
      default:
        break;
    }
    if (delegate) view->setItemDelegateForColumn(static_cast<int>(i), delegate);
  }
  // The columns are sized to their contents first, so the sum below uses their natural widths.
  parts.view->resizeColumnsToContents();
  // Wide enough to show every column at its natural width (within reason),
  // so the view's natural size shows the whole table.
  int width = 2 * parts.view->frameWidth() + parts.view->verticalScrollBar()->sizeHint().width();
  for (int column = 0; column < model->columnCount(); ++column) width += parts.view->columnWidth(column);
  parts.view->setMinimumWidth(std::min(width, 1400));
  parts.view->setMinimumHeight(260);
  return parts;
}

QPushButton* makeButton(const QString& text, const char* objectName, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(objectName));
  return button;
}

// Add and remove under a table. After an add, the new row is selected and
// its name cell opened for editing.
QHBoxLayout* addRemoveButtons(TableParts parts, const char* nameColumn, QWidget* parent) {
  // The layout has no parent; the caller adds it to its own layout.
  auto* row = new QHBoxLayout;
  QPushButton* add = makeButton(QStringLiteral("+"), "addButton", parent);
  QPushButton* remove = makeButton(QStringLiteral("\u2212"), "removeButton", parent);
  add->setToolTip(QObject::tr("Add"));
  remove->setToolTip(QObject::tr("Remove"));
  row->addWidget(add);
  row->addWidget(remove);
  row->addStretch();
  // A copy the lambda owns, kept for every later click.
  const std::string column = nameColumn;
  QObject::connect(add, &QPushButton::clicked, parts.view, [parts, column] {
    parts.view->setFocus();  // ends any edit in progress
    const CommandResult result = parts.model->table().create();
    // A refused or unapplied create stops here, and apply has already alerted any refusal.
    if (!parts.model->apply(result)) return;
    // The new record is found by identifier, because under a sort its row need not be the last
    // one.
    const auto newRow = parts.model->table().rowOf(result.identifier);
    const auto nameAt = parts.model->table().columnIndex(column);
    // If the record is not shown in this table, or it has no column of that name, nothing is
    // selected or opened.
    if (!newRow || !nameAt) return;
    const QModelIndex cell = parts.model->index(static_cast<int>(*newRow), static_cast<int>(*nameAt));
    selectRows(*parts.view, {cell.row()});
    parts.view->setCurrentIndex(cell);
    parts.view->edit(cell);
  });
  QObject::connect(remove, &QPushButton::clicked, parts.view, [parts] {
    // Identifiers, captured now: the question below may outlast these rows.
    const std::vector<int> identifiers = parts.selectedIdentifiers();
    if (identifiers.empty()) return;
    SettingsTable& table = parts.model->table();
    // The first call is unconfirmed; when the rules answer with a question, it is asked and the
    // removal is repeated confirmed. Any other result goes straight to apply.
    CommandResult result = table.remove(identifiers, false);
    if (result.status == CommandStatus::needsConfirmation) {
      if (!parts.model->alerts().confirm(parts.view, AlertStyle::critical, QString::fromStdString(result.title),
                                         QString::fromStdString(result.text), QObject::tr("Cancel"),
                                         QObject::tr("Delete")))
        return;
      result = table.remove(identifiers, true);
    }
    parts.model->apply(result);
  });
  return row;
}

// The edit shortcuts act on the records when the table has the focus; a
// cell editor in front keeps its own.
void addTableShortcut(QTableView& table, QKeySequence::StandardKey key, std::function<void()> run) {
  auto* action = new QAction(&table);
  action->setShortcut(key);
  // The action belongs to the table and its children, so each table of a pane can bind the same
  // keys to its own records.
  action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  table.addAction(action);
  QObject::connect(action, &QAction::triggered, &table, std::move(run));
}

// Users view: shows the selected group when it appears.
class UsersView : public QWidget {
 public:
  // Lays out the group box, the users table, the add, remove, copy and paste buttons and the
  // advanced menu, then wires them up and fills the groups once.
  UsersView(SettingsTablesContext& context, SettingsTableAlerts& alerts, QWidget* parent)
      : QWidget(parent), context_(context), copyPaste_(context) {
    setObjectName(QStringLiteral("userView"));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    groupSelection_ = new QComboBox(this);
    groupSelection_->setObjectName(QStringLiteral("groupSelection"));
    // Group names come and go: the box follows the longest.
    groupSelection_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    top->addWidget(new QLabel(tr("Group:"), this));
    top->addWidget(groupSelection_);
    top->addStretch();
    layout->addLayout(top);

    parts_ = makeTable(context, SettingsTableKind::users, alerts, "tableView", this);
    layout->addWidget(parts_.view);

    QHBoxLayout* bottom = addRemoveButtons(parts_, "userName", this);
    copyButton_ = makeButton(tr("Copy"), "myCopyButton", this);
    pasteButton_ = makeButton(tr("Paste"), "myPasteButton", this);
    // Copy needs exactly one selected row; paste needs a successful copy first.
    copyButton_->setEnabled(false);
    pasteButton_->setEnabled(false);
    bottom->addWidget(copyButton_);
    bottom->addWidget(pasteButton_);
    auto* advanced = makeButton(tr("Advanced"), "advancedButton", this);
    auto* menu = new QMenu(advanced);
    menu->addAction(tr("Import Users from CSV File"), this, [this] { importCSV(); })
        ->setObjectName(QStringLiteral("importUsersAction"));
    menu->addAction(tr("Export Users to CSV File"), this, [this] { exportCSV(); })
        ->setObjectName(QStringLiteral("exportUsersAction"));
    menu->addSeparator();
    menu->addAction(tr("Delete All Non-Enabled Users"), this, [this] { deleteNonEnabled(); })
        ->setObjectName(QStringLiteral("deleteNonEnabledAction"));
    advanced->setMenu(menu);
    bottom->addWidget(advanced);
    layout->addLayout(bottom);

    connect(copyButton_, &QPushButton::clicked, this, [this] { copy(); });
    connect(pasteButton_, &QPushButton::clicked, this, [this] { paste(); });
    connect(parts_.view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { copyButton_->setEnabled(selectedRows(*parts_.view).size() == 1); });
    // activated comes only from the user's choice. The applied group choice announces
    // recordsChanged, which refills this box and reloads the tables.
    connect(groupSelection_, &QComboBox::activated, this, [this](int index) {
      const CommandResult result = chooseGroup(context_, groupSelection_->itemText(index).toStdString());
      parts_.model->apply(result);
    });
    // The box is rebuilt from the configuration on every announced change.
    connect(&SettingsTablesHub::of(context_), &SettingsTablesHub::recordsChanged, this, [this] { fillGroups(); });

    addTableShortcut(*parts_.view, QKeySequence::Copy, [this] { copy(); });
    addTableShortcut(*parts_.view, QKeySequence::Paste, [this] { paste(); });
    addTableShortcut(*parts_.view, QKeySequence::Cut, [this] { cut(); });
    fillGroups();
  }

 protected:
  // Each time the pane appears the selected group is settled, the group names are refilled and the
  // table is redrawn from the configuration.
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    settleSelectedGroup(context_);
    fillGroups();
    parts_.model->reload();
  }

 private:
  void fillGroups() {
    // Clearing and refilling emit no change signals while the blocker lives.
    const QSignalBlocker blocker(groupSelection_);
    groupSelection_->clear();
    for (const std::string& name : groupSelectionNames(context_.configuration)) {
      groupSelection_->addItem(QString::fromStdString(name));
    }
    fitPopupToEntries(*groupSelection_);
    // When no group matches the stored choice, the box keeps the first entry, which the refill
    // made current.
    if (const ZRKConfiguredGroup* group =
            context_.configuration.group(context_.configuration.userPreference().selectedGroup)) {
      groupSelection_->setCurrentText(QString::fromStdString(group->groupName()));
    }
  }

  void copy() {
    // Once a copy succeeds, paste stays enabled.
    if (copyPaste_.copy(SettingsView::users, parts_.selectedIdentifiers())) pasteButton_->setEnabled(true);
  }

  void report(const FileOperationResult& result) {
    // An empty title means there is nothing to tell the user.
    if (result.title.empty()) return;
    alerts().alert(parts_.view, result.ok ? AlertStyle::informational : AlertStyle::critical,
                   QString::fromStdString(result.title), QString::fromStdString(result.text));
  }
  SettingsTableAlerts& alerts() { return parts_.model->alerts(); }

  void importCSV() {
    // The reference user is the first selected one in row order.
    const std::vector<int> selected = parts_.selectedIdentifiers();
    if (selected.empty()) {
      alerts().alert(parts_.view, AlertStyle::critical, tr("User CSV File Import Error"),
                     tr("You must select an existing user as the reference user.  All imported users will have the "
                        "same settings as the reference user except for the User Name, Display Name and Password"));
      return;
    }
    // The reference user by identifier: the file panel may outlast its row.
    const int reference = selected.front();
    bool forceUpdate = false;
    // The chooser also sets forceUpdate; an empty path means the user cancelled.
    const QString path = alerts().chooseCSVFileToOpen(this, forceUpdate);
    if (path.isEmpty()) return;
    const FileOperationResult result =
        context_.configuration.openCSVFileByPath(path.toStdString(), reference, forceUpdate);
    // Only a successful import is announced, but any result with a title is reported.
    if (result.ok) emit SettingsTablesHub::of(context_).recordsChanged();
    report(result);
  }

  void exportCSV() {
    const QString path = alerts().chooseCSVFileToSave(this);
    if (path.isEmpty()) return;
    const FileOperationResult result = context_.configuration.exportUsersToCSVFile(path.toStdString());
    // A failure goes through report; success gets the export-completed alert, which is also given
    // the path.
    if (!result.ok) {
      report(result);
      return;
    }
    alerts().exportCompleted(parts_.view, QString::fromStdString(result.title), QString::fromStdString(result.text),
                             path);
  }

  void deleteNonEnabled() {
    // The unconfirmed call gives only the question; the users are deleted by the second call, once
    // the user answers yes.
    const CommandResult question = context_.configuration.deleteNonEnabledUsers(false);
    if (!alerts().confirm(parts_.view, AlertStyle::informational, QString::fromStdString(question.title),
                          QString::fromStdString(question.text), tr("No"), tr("Yes")))
      return;
    parts_.model->apply(context_.configuration.deleteNonEnabledUsers(true));
  }
  void paste() {
    // The selected rows are the paste target; afterwards the record named by the result is
    // selected.
    const CommandResult result = copyPaste_.paste(SettingsView::users, parts_.selectedIdentifiers());
    if (!parts_.model->apply(result)) return;
    if (const auto row = parts_.model->table().rowOf(result.identifier))
      selectRows(*parts_.view, {static_cast<int>(*row)});
  }
  void cut() {
    const std::vector<int> identifiers = parts_.selectedIdentifiers();
    // The unconfirmed call only yields the question; nothing more happens unless it asks for
    // confirmation and the user agrees.
    CommandResult result = copyPaste_.cut(SettingsView::users, identifiers, false);
    if (result.status != CommandStatus::needsConfirmation) return;
    if (!parts_.model->alerts().confirm(parts_.view, AlertStyle::warning, QString::fromStdString(result.title),
                                        QString::fromStdString(result.text), tr("Cancel"), tr("Delete")))
      return;
    parts_.model->apply(copyPaste_.cut(SettingsView::users, identifiers, true));
  }

  SettingsTablesContext& context_;
  CopyPaste copyPaste_;
  TableParts parts_;
  QComboBox* groupSelection_ = nullptr;
  QPushButton* copyButton_ = nullptr;
  QPushButton* pasteButton_ = nullptr;
};

QWidget* makeSimpleTableView(SettingsTablesContext& context, SettingsTableKind kind, SettingsTableAlerts& alerts,
                             const char* viewName, const char* tableName, const char* nameColumn, QWidget* parent) {
  auto* widget = new QWidget(parent);
  widget->setObjectName(QString::fromLatin1(viewName));
  auto* layout = new QVBoxLayout(widget);
  TableParts parts = makeTable(context, kind, alerts, tableName, widget);
  layout->addWidget(parts.view);
  layout->addLayout(addRemoveButtons(parts, nameColumn, widget));
  return widget;
}

// The feed view: feeds, and the users beside the 64 feed buttons.
class ProgramFeedsView : public QWidget {
 public:
  // The feeds table takes three parts of the width and the users column two; the feeds table
  // allows a single selection.
  ProgramFeedsView(SettingsTablesContext& context, SettingsTableAlerts& alerts, QWidget* parent)
      : QWidget(parent), context_(context), alerts_(alerts), assignment_(context), copyPaste_(context) {
    setObjectName(QStringLiteral("advancedAudioView"));
    auto* layout = new QHBoxLayout(this);
    feeds_ = makeTable(context, SettingsTableKind::programFeeds, alerts, "pfTableView", this);
    feeds_.view->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(feeds_.view, 3);

    auto* right = new QVBoxLayout;
    users_ = makeTable(context, SettingsTableKind::feedUsers, alerts, "advancedAudioTableView", this);
    right->addWidget(users_.view, 2);
    auto* grid = new QGridLayout;
    grid->setSpacing(2);
    // The buttons sit in rows of eight, numbered from 1: bit 10 goes to row 1, column 2, labelled
    // 11.
    for (int bit = 0; bit < kFeedButtonCount; ++bit) {
      auto* button = new QPushButton(QString::number(bit + 1), this);
      button->setObjectName(QStringLiteral("userPF%1").arg(bit + 1));
      button->setFixedSize(34, 24);
      button->setAutoFillBackground(true);
      connect(button, &QPushButton::clicked, this, [this, bit] { pressed(bit); });
      buttons_[static_cast<std::size_t>(bit)] = button;
      grid->addWidget(button, bit / 8, bit % 8);
    }
    right->addLayout(grid);
    auto* copyRow = new QHBoxLayout;
    copyButton_ = makeButton(tr("Copy Feeds"), "myCopyFeedsButton", this);
    pasteButton_ = makeButton(tr("Paste Feeds"), "myPasteFeedsButton", this);
    copyRow->addWidget(copyButton_);
    copyRow->addWidget(pasteButton_);
    copyRow->addStretch();
    right->addLayout(copyRow);
    layout->addLayout(right, 2);

    connect(users_.view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { selectionChanged(); });
    connect(copyButton_, &QPushButton::clicked, this, [this] { copyFeeds(); });
    connect(pasteButton_, &QPushButton::clicked, this, [this] { pasteFeeds(); });
    // The shortcuts check the buttons first, so the keys follow the same enabling as the buttons.
    addTableShortcut(*users_.view, QKeySequence::Copy, [this] {
      if (copyButton_->isEnabled()) copyFeeds();
    });
    addTableShortcut(*users_.view, QKeySequence::Paste, [this] {
      if (pasteButton_->isEnabled()) pasteFeeds();
    });
    copyButton_->setEnabled(false);
    pasteButton_->setEnabled(false);
    // Every button starts unlit.
    colour(0);
  }

  std::uint64_t litMask() const { return lit_; }

 protected:
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    // Each time the pane appears, the user selection and both buttons are cleared, and the feed
    // list is rebuilt before the feeds table reloads.
    users_.view->clearSelection();
    copyButton_->setEnabled(false);
    pasteButton_->setEnabled(false);
    context_.lists.rebuildPfArray(context_.configuration);
    feeds_.model->reload();
  }

 private:
  void copyFeeds() {
    if (copyPaste_.copy(SettingsView::feeds, users_.selectedIdentifiers())) pasteButton_->setEnabled(true);
  }
  void pasteFeeds() {
    std::uint64_t lit = 0;
    // paste fills lit with the feeds to show; the buttons are recoloured only when the paste was
    // applied.
    if (users_.model->apply(copyPaste_.paste(SettingsView::feeds, users_.selectedIdentifiers(), &lit))) colour(lit);
  }

  void selectionChanged() {
    const std::vector<int> selected = users_.selectedIdentifiers();
    copyButton_->setEnabled(FeedAssignment::copyFeedsEnabled(selected));
    // The assignment returns the mask of feeds to light for the new selection.
    colour(assignment_.selectionChanged(selected));
  }

  void pressed(int bit) {
    const std::vector<int> selected = users_.selectedIdentifiers();
    std::uint64_t lit = 0;
    // Same question-then-confirm pattern as remove. A refusal is alerted here and returns before
    // apply, so apply's own refusal alert and reload do not run.
    CommandResult result = assignment_.press(bit, selected, false, &lit);
    if (result.status == CommandStatus::needsConfirmation) {
      if (!alerts_.confirm(this, AlertStyle::warning, QString::fromStdString(result.title),
                           QString::fromStdString(result.text), tr("NO"), tr("YES")))
        return;
      result = assignment_.press(bit, selected, true, &lit);
    }
    if (result.status == CommandStatus::refused) {
      alerts_.alert(this, AlertStyle::warning, QString::fromStdString(result.title),
                    QString::fromStdString(result.text));
      return;
    }
    // The buttons are recoloured only for an applied press.
    if (users_.model->apply(result)) colour(lit);
  }

  void colour(std::uint64_t mask) {
    lit_ = mask;
    for (int bit = 0; bit < kFeedButtonCount; ++bit) {
      QPushButton* button = buttons_[static_cast<std::size_t>(bit)];
      // Bit n lights button n + 1: mask 0b101 lights buttons 1 and 3.
      const bool on = (mask >> bit) & 1u;
      QPalette palette = button->palette();
      palette.setColor(QPalette::Button, on ? QColor::fromRgbF(kFeedOnColour.red, kFeedOnColour.green,
                                                               kFeedOnColour.blue, kFeedOnColour.alpha)
                                            : QWidget::palette().color(QPalette::Base));
      button->setPalette(palette);
      button->setProperty("feedOn", on);
    }
  }

  SettingsTablesContext& context_;
  SettingsTableAlerts& alerts_;
  FeedAssignment assignment_;
  CopyPaste copyPaste_;
  TableParts feeds_;
  TableParts users_;
  std::array<QPushButton*, kFeedButtonCount> buttons_{};
  QPushButton* copyButton_ = nullptr;
  QPushButton* pasteButton_ = nullptr;
  std::uint64_t lit_ = 0;
};

}  // namespace

QWidget* makeUsersTableView(SettingsTablesContext& context, QWidget* parent, SettingsTableAlerts* alerts) {
  return new UsersView(context, alertsOr(alerts), parent);
}

QWidget* makeChannelsTableView(SettingsTablesContext& context, QWidget* parent, SettingsTableAlerts* alerts) {
  return makeSimpleTableView(context, SettingsTableKind::channels, alertsOr(alerts), "virtualChannelView",
                             "channelTableView", "channelLabel", parent);
}

QWidget* makeGroupsTableView(SettingsTablesContext& context, QWidget* parent, SettingsTableAlerts* alerts) {
  // The channel list is rebuilt from the configuration before the groups table is built.
  context.lists.rebuildChannelArray(context.configuration);
  return makeSimpleTableView(context, SettingsTableKind::groups, alertsOr(alerts), "groupView", "groupTableView",
                             "groupName", parent);
}

QWidget* makeTallyGPIOUsersTableView(SettingsTablesContext& context, QWidget* parent, SettingsTableAlerts* alerts) {
  auto* widget = new QWidget(parent);
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  // The tally table alone, without add or remove buttons, and with no margins.
  layout->addWidget(
      makeTable(context, SettingsTableKind::tallyUsers, alertsOr(alerts), "tallyGPIOTableView", widget).view);
  return widget;
}

QWidget* makeProgramFeedsView(SettingsTablesContext& context, QWidget* parent, SettingsTableAlerts* alerts) {
  // The feed list is rebuilt before the view is built, and again each time it appears.
  context.lists.rebuildPfArray(context.configuration);
  return new ProgramFeedsView(context, alertsOr(alerts), parent);
}

}  // namespace talvo
