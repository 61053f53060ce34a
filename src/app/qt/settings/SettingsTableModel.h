#pragma once

// A Qt table model over one settings table's rules: it shows what the rules
// say and hands every edit, sort and drop back to them. Refusals go to the
// alerts; every applied change is announced to the other tables of the same
// settings, which redraw from the configuration.

#include <QAbstractTableModel>
#include <QObject>
#include <functional>
#include <vector>

#include "app/core/settings/SettingsTables.h"
#include "app/qt/settings/SettingsTableAlerts.h"

namespace talvo {

// One per settings context: tells every table model that the records changed.
class SettingsTablesHub : public QObject {
  Q_OBJECT
 public:
  static SettingsTablesHub& of(SettingsTablesContext& context);
 signals:
  void recordsChanged();
  // Only the users' online states changed: the status cells redraw, and a
  // cell being edited keeps its text.
  void userStatusChanged();
  // The rows of every table over that arrangement are about to be, or have
  // been, put in another order (a sort, a drop): each such table keeps its
  // selection on the same records and shows the new sort in its header.
  void rowsAboutToBeArranged(const void* arrangement);
  void rowsArranged(const void* arrangement);
};

class SettingsTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Role { TalkRole = Qt::UserRole + 1, ListenRole, IdentifierRole, ValueListRole };
  static constexpr const char* kRowsMimeType = "application/x-talvo-settings-rows";

  SettingsTableModel(SettingsTablesContext& context, SettingsTableKind kind, SettingsTableAlerts& alerts,
                     QObject* parent = nullptr);

  SettingsTable& table() { return table_; }
  SettingsTablesContext& context() { return context_; }
  SettingsTableAlerts& alerts() { return alerts_; }
  // The identifiers of the selected rows; set by the view.
  void setSelectionProvider(std::function<std::vector<int>()> provider) { selection_ = std::move(provider); }
  // Where alerts are attached.
  void setAlertParent(QWidget* widget) { alertParent_ = widget; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  void sort(int column, Qt::SortOrder order) override;

  // A drop with the copy modifier moves as well: records are never
  // duplicated by dragging.
  Qt::DropActions supportedDropActions() const override { return Qt::MoveAction | Qt::CopyAction; }
  Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                       const QModelIndex& parent) const override;
  bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                    const QModelIndex& parent) override;

  // Runs a command and then shows its refusal or announces its change.
  // Returns whether it was applied.
  bool apply(const CommandResult& result);
  // Redraws from the configuration (rows may have come or gone).
  void reload();

 signals:
  // After a drop: the rows of the moved records, to be selected.
  void rowsMoved(const std::vector<int>& rows);
  // The rows were arranged anew, here or in a table that shares the order:
  // the header's sort arrow follows.
  void sortChanged();
  // A text edit was refused: the view puts the user back into the cell.
  void editRefused(const QModelIndex& index);

 private:
  // Keeps the selection and current cell of every view over this table's
  // arrangement on the same records across a change of order; `announce`
  // tells the other tables (a new stored order).
  void reorder(const std::function<bool()>& change, bool announce);
  void beginArrange();
  void endArrange();

  SettingsTablesContext& context_;
  SettingsTable table_;
  SettingsTableAlerts& alerts_;
  std::function<std::vector<int>()> selection_;
  QWidget* alertParent_ = nullptr;
  int shownRows_ = 0;
  // Between beginArrange and endArrange: the records the view held.
  QModelIndexList arrangingIndexes_;
  std::vector<int> arrangingIdentifiers_;
};

}  // namespace talvo
