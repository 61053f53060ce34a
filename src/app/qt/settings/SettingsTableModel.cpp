/*
 * Adapts a SettingsTable to QAbstractTableModel and links every model of the same
 * SettingsTablesContext through one hub object. Reads go straight to the table through the roles.
 * Writes pass through setData or dropMimeData to the table's commands, and apply turns each
 * CommandResult either into an alert and a reload, on refusal, or into a recordsChanged on the
 * hub, which makes every model of that context reload. shownRows_ is the row count the views were
 * last given, so reload can choose between a reset and a dataChanged. Reorders bracket the change
 * with the hub's arrange signals, so every model over the same arrangement remaps its persistent
 * indexes by record identifier.
 */
#include "app/qt/settings/SettingsTableModel.h"

#include <QCoreApplication>
#include <QHash>
#include <QMimeData>
#include <QPointer>

namespace talvo {

SettingsTablesHub& SettingsTablesHub::of(SettingsTablesContext& context) {
  // One hub per context address, made on first use. It is parented to the application object, so
  // it lives as long as the application; a hub that was deleted reads as null through its QPointer
  // and is replaced on the next call.
  static QHash<SettingsTablesContext*, QPointer<SettingsTablesHub>> hubs;
  QPointer<SettingsTablesHub>& hub = hubs[&context];
  if (!hub) {
    hub = new SettingsTablesHub;
    hub->setParent(QCoreApplication::instance());
  }
  return *hub;
}

SettingsTableModel::SettingsTableModel(SettingsTablesContext& context, SettingsTableKind kind,
                                       SettingsTableAlerts& alerts, QObject* parent)
    : QAbstractTableModel(parent), context_(context), table_(context, kind), alerts_(alerts) {
  // The count the views start with; reload compares the table's count against it.
  shownRows_ = static_cast<int>(table_.rowCount());
  connect(&SettingsTablesHub::of(context), &SettingsTablesHub::recordsChanged, this, &SettingsTableModel::reload);
  // The arrangement's address is its only identity here: models whose tables share one arrangement
  // react to each other's reorders, and all others ignore them.
  const void* arrangement = &table_.arrangement();
  connect(&SettingsTablesHub::of(context), &SettingsTablesHub::rowsAboutToBeArranged, this,
          [this, arrangement](const void* which) {
            if (which == arrangement) beginArrange();
          });
  connect(&SettingsTablesHub::of(context), &SettingsTablesHub::rowsArranged, this,
          [this, arrangement](const void* which) {
            if (which == arrangement) endArrange();
          });
  // Only tables that have an onlineStatus column listen for status changes; the column number is
  // fixed when the model is built.
  if (const auto status = table_.columnIndex("onlineStatus")) {
    const int column = static_cast<int>(*status);
    connect(&SettingsTablesHub::of(context), &SettingsTablesHub::userStatusChanged, this, [this, column] {
      // With no rows, index(-1, column) would be invalid, so nothing is emitted.
      if (shownRows_ > 0) emit dataChanged(index(0, column), index(shownRows_ - 1, column), {Qt::DisplayRole});
    });
  }
}

int SettingsTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : shownRows_; }

int SettingsTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(table_.columns().size());
}

QVariant SettingsTableModel::data(const QModelIndex& index, int role) const {
  // The row is checked against the table's current count rather than shownRows_, so a view still
  // holding rows that have gone gets empty values until reload runs.
  if (!index.isValid() || index.row() >= static_cast<int>(table_.rowCount())) return {};
  const auto row = static_cast<std::size_t>(index.row());
  const auto column = static_cast<std::size_t>(index.column());
  const CellKind kind = table_.columns()[column].kind;
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(table_.displayText(row, column));
    case Qt::EditRole:
      return QString::fromStdString(table_.editText(row, column));
    case Qt::CheckStateRole:
      if (kind != CellKind::check) return {};
      // Other kinds return no value for this role, so the view draws no check box in them.
      return table_.checked(row, column) ? Qt::Checked : Qt::Unchecked;
    case TalkRole:
      return kind == CellKind::talkListen ? QVariant(table_.talk(row, column)) : QVariant();
    case ListenRole:
      return kind == CellKind::talkListen ? QVariant(table_.listen(row, column)) : QVariant();
    case IdentifierRole:
      // The record's identifier is returned for any column of the row.
      return table_.recordIdentifier(row);
    case ValueListRole: {
      QStringList values;
      for (const std::string& value : table_.valueList(column)) values << QString::fromStdString(value);
      return values;
    }
    case Qt::ToolTipRole:
      return kind == CellKind::talkListen ? tr("Left: talk, right: listen") : QVariant();
    default:
      return {};
  }
}

QVariant SettingsTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  // Rows are numbered from 1: section 0 shows 1.
  if (orientation == Qt::Vertical) return section + 1;
  return QString::fromStdString(table_.columnTitle(static_cast<std::size_t>(section)));
}

Qt::ItemFlags SettingsTableModel::flags(const QModelIndex& index) const {
  // The invalid index stands for the area outside the rows; accepting drops there is what lets a
  // row be dropped below the last one.
  if (!index.isValid()) return table_.draggable() ? Qt::ItemIsDropEnabled : Qt::NoItemFlags;
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (table_.draggable()) flags |= Qt::ItemIsDragEnabled;
  switch (table_.columns()[static_cast<std::size_t>(index.column())].kind) {
    case CellKind::text:
    case CellKind::password:
    case CellKind::combo:
      flags |= Qt::ItemIsEditable;
      break;
    case CellKind::check:
      flags |= Qt::ItemIsUserCheckable;
      break;
    // Talk and listen cells get no editor; their clicks reach the model through the delegate's
    // editorEvent instead.
    case CellKind::talkListen:
    case CellKind::readOnly:
      break;
  }
  return flags;
}

bool SettingsTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid()) return false;
  const auto row = static_cast<std::size_t>(index.row());
  const auto column = static_cast<std::size_t>(index.column());
  // Each command is given the identifiers the view has selected at this moment, or none when no
  // provider was set.
  const std::vector<int> selection = selection_ ? selection_() : std::vector<int>{};
  switch (role) {
    case Qt::EditRole: {
      const std::string text = value.toString().toStdString();
      // Returning true here runs no command, so no refusal alert and no recordsChanged follow.
      if (text == table_.editText(row, column)) return true;  // an editor closed without a change
      const CommandResult result = table_.setText(row, column, text, selection);
      const bool applied = apply(result);
      // By the time the view hears this, apply has already shown the alert and reloaded the stored
      // value.
      if (result.status == CommandStatus::refused) emit editRefused(index);
      return applied;
    }
    case Qt::CheckStateRole:
      // The view sends the check state as an int; only Qt::Checked counts as on.
      return apply(table_.setChecked(row, column, value.toInt() == Qt::Checked, selection));
    case TalkRole:
      return apply(table_.setTalk(row, column, value.toBool(), selection));
    case ListenRole:
      return apply(table_.setListen(row, column, value.toBool(), selection));
    default:
      return false;
  }
}

bool SettingsTableModel::apply(const CommandResult& result) {
  // The refusal is shown first, then reload puts the stored values back in place of whatever the
  // view showed.
  if (result.status == CommandStatus::refused) {
    alerts_.showRefusal(alertParent_, result);
    reload();
    return false;
  }
  // Any other status (a question still waiting for confirmation, for one) returns false without an
  // alert; the callers that can get such a result ask the question themselves.
  if (result.status != CommandStatus::applied) return false;
  // This model is connected to the same signal, so it reloads too, together with every other table
  // of the context.
  emit SettingsTablesHub::of(context_).recordsChanged();
  return true;
}

void SettingsTableModel::reload() {
  const int rows = static_cast<int>(table_.rowCount());
  // A change in row count needs a reset, which also drops the views' selections. With the same
  // count every cell and every header title is re-read instead, and the selection stays.
  if (rows != shownRows_) {
    beginResetModel();
    shownRows_ = rows;
    endResetModel();
    return;
  }
  if (rows > 0) emit dataChanged(index(0, 0), index(rows - 1, columnCount() - 1));
  emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
}

void SettingsTableModel::reorder(const std::function<bool()>& change, bool announce) {
  SettingsTablesHub& hub = SettingsTablesHub::of(context_);
  const void* arrangement = &table_.arrangement();
  // Both signals reach every model of the context, this one included; each acts only when the
  // pointer is its own arrangement.
  emit hub.rowsAboutToBeArranged(arrangement);
  // The change runs between the two signals and reports whether the order actually changed.
  const bool changed = change();
  emit hub.rowsArranged(arrangement);
  // Other tables over the same records show a new stored order too; a sort
  // belongs to the tables that share it.
  if (changed && announce) emit hub.recordsChanged();
}

void SettingsTableModel::beginArrange() {
  emit layoutAboutToBeChanged();
  // Each persistent index is saved with the identifier of the record in its row, before the order
  // changes.
  arrangingIndexes_ = persistentIndexList();
  arrangingIdentifiers_.clear();
  for (const QModelIndex& index : arrangingIndexes_)
    arrangingIdentifiers_.push_back(table_.recordIdentifier(static_cast<std::size_t>(index.row())));
}

void SettingsTableModel::endArrange() {
  QModelIndexList after;
  for (std::size_t i = 0; i < arrangingIdentifiers_.size(); ++i) {
    const auto row = table_.rowOf(arrangingIdentifiers_[i]);
    // Each index moves to its record's new row in the same column; a record no longer found maps
    // to an invalid index, which drops that persistent index.
    after << (row ? index(static_cast<int>(*row), arrangingIndexes_[static_cast<int>(i)].column()) : QModelIndex());
  }
  changePersistentIndexList(arrangingIndexes_, after);
  arrangingIndexes_.clear();
  arrangingIdentifiers_.clear();
  emit layoutChanged();
  // sortChanged lets each view reset its header's sort arrow from the table.
  emit sortChanged();
}

void SettingsTableModel::sort(int column, Qt::SortOrder order) {
  if (column < 0 || column >= columnCount()) return;
  // Columns out of range are ignored.
  reorder([&] { return table_.sortBy(static_cast<std::size_t>(column), order == Qt::AscendingOrder).applied(); },
          false);
}

QStringList SettingsTableModel::mimeTypes() const { return {QString::fromLatin1(kRowsMimeType)}; }

// A row selection gives one index per column, so rows are deduplicated: five selected cells in row
// 2 and five in row 5 become "2,5". Rows keep the order in which the indexes came.
QMimeData* SettingsTableModel::mimeData(const QModelIndexList& indexes) const {
  QStringList rows;
  for (const QModelIndex& index : indexes) {
    const QString row = QString::number(index.row());
    // An invalid index has row -1 and is skipped.
    if (index.isValid() && !rows.contains(row)) rows << row;
  }
  auto* data = new QMimeData;
  data->setData(QString::fromLatin1(kRowsMimeType), rows.join(',').toLatin1());
  return data;
}

bool SettingsTableModel::canDropMimeData(const QMimeData* data, Qt::DropAction action, int, int,
                                         const QModelIndex&) const {
  // The format check keeps out drags that did not come from a settings table.
  return table_.draggable() && (action == Qt::MoveAction || action == Qt::CopyAction) && data &&
         data->hasFormat(QString::fromLatin1(kRowsMimeType));
}

bool SettingsTableModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                      const QModelIndex& parent) {
  if (!canDropMimeData(data, action, row, column, parent)) return false;
  // A drop onto a row goes above it; a drop below the last row, at the end.
  if (row < 0) row = parent.isValid() ? parent.row() : rowCount();
  std::vector<std::size_t> rows;
  // Parts that are not numbers, or are negative, are skipped; an empty payload leaves no rows to
  // move.
  for (const QByteArray& part : data->data(QString::fromLatin1(kRowsMimeType)).split(',')) {
    bool ok = false;
    const int value = part.toInt(&ok);
    if (ok && value >= 0) rows.push_back(static_cast<std::size_t>(value));
  }
  std::vector<std::size_t> selected;
  reorder(
      [&] {
        // dragRows returns the rows the moved records ended up in; an empty result means nothing
        // moved, so reorder announces nothing.
        selected = table_.dragRows(rows, static_cast<std::size_t>(row));
        return !selected.empty();
      },
      true);
  // rowsMoved follows the layout change, so the view selects rows that already hold the moved
  // records.
  if (selected.empty()) return false;
  emit rowsMoved(std::vector<int>(selected.begin(), selected.end()));
  return true;
}

}  // namespace talvo
