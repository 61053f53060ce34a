#pragma once

// The settings tables without a toolkit: which columns each table has, what
// each cell shows and offers, and how an edit, a sort, a drag, an add or a
// remove reaches the configuration's commands. The views only draw what this
// says and hand back what the user did, so the window, the headless server
// and the tests run the same rules.
//
// Rows are positions on screen. Unsorted, they are the positions in the
// configuration's lists; a sort arranges the rows shown without moving
// records, and the configuration's rules read the records in that order
// (so the next save stores it). The users table and the feed view's user
// list share one arrangement, so one sort orders both.
// Everything that outlives a question to the user (a confirmation) names
// records by identifier (userID, channelNumber, groupNumber, pfNumber),
// never by row.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/settings/SettingsTablesContext.h"
#include "model/ZRKConfiguration.h"

namespace talvo {

enum class SettingsTableKind {
  users,         // the users view
  channels,      // the channels view
  groups,        // the groups view
  programFeeds,  // the program-feed list of the feed view
  feedUsers,     // the users beside the 64 feed buttons
  tallyUsers,    // the users' tally and GPIO numbers
};

enum class CellKind {
  text,        // free text
  password,    // free text, shown masked
  check,       // a check box
  combo,       // a text chosen from (or typed beside) a value list
  talkListen,  // a talk and a listen button of one channel slot
  readOnly,    // shown, never edited
};

struct SettingsColumn {
  std::string identifier;  // "userName", "channel3", "pfSource", ...
  std::string title;
  CellKind kind = CellKind::text;
  bool sortable = false;
};

// What the users table shows in place of a password.
inline constexpr std::string_view kMaskedPassword = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// The users table's status text of a user's online status (0 offline, 1
// online, 2 not responding).
std::string_view userOnlineStatusText(int status);

// Case-insensitive text order in which digit runs compare by value ("2"
// before "10"): negative, zero or positive.
int compareNumericIgnoringCase(std::string_view a, std::string_view b);

class SettingsTable {
 public:
  SettingsTable(SettingsTablesContext& context, SettingsTableKind kind);

  SettingsTableKind kind() const { return kind_; }
  const std::vector<SettingsColumn>& columns() const { return columns_; }
  // The column of that identifier, or nullopt.
  std::optional<std::size_t> columnIndex(std::string_view identifier) const;
  // The column's title now: the users table's channel columns follow the
  // selected group's channels.
  std::string columnTitle(std::size_t column) const;

  std::size_t rowCount() const;
  // The identifier of the record at the row, -1 past the end.
  int recordIdentifier(std::size_t row) const;
  std::optional<std::size_t> rowOf(int identifier) const;
  std::vector<int> identifiersOf(const std::vector<std::size_t>& rows) const;

  // What the cell shows: text, masked password, or "" for check and
  // talk/listen cells.
  std::string displayText(std::size_t row, std::size_t column) const;
  // What an editor starts with (the password in clear).
  std::string editText(std::size_t row, std::size_t column) const;
  bool checked(std::size_t row, std::size_t column) const;
  bool talk(std::size_t row, std::size_t column) const;
  bool listen(std::size_t row, std::size_t column) const;
  // The choices of a combo cell (empty for other kinds).
  const std::vector<std::string>& valueList(std::size_t column) const;

  // Edits. `selection` holds the identifiers of the selected rows; a flag
  // edit of a selected user is copied to every selected user.
  CommandResult setText(std::size_t row, std::size_t column, std::string text, const std::vector<int>& selection = {});
  CommandResult setChecked(std::size_t row, std::size_t column, bool on, const std::vector<int>& selection = {});
  CommandResult setTalk(std::size_t row, std::size_t column, bool on, const std::vector<int>& selection = {});
  CommandResult setListen(std::size_t row, std::size_t column, bool on, const std::vector<int>& selection = {});

  // Arranges the rows: the lists keep their order and nothing is saved; the
  // next save stores the records in the order shown.
  CommandResult sortBy(std::size_t column, bool ascending);
  // The column the rows are sorted by, none when they show the stored order.
  std::optional<std::size_t> sortColumn() const;
  bool sortAscending() const { return arrangement_->ascending; }
  // What this table's rows follow; tables over the same arrangement show
  // the same order.
  const RowArrangement& arrangement() const { return *arrangement_; }
  // Sorts the rows again. Otherwise rows stay on their records: records
  // that go leave their rows, records that come show after the others.
  void rearrange();
  // For each row, the position of its record in the configuration's list.
  std::vector<std::size_t> shownPositions() const;
  // A record put into the list at `position` shows at `row` (the end when
  // past it).
  void recordInserted(std::size_t position, std::size_t row);
  // Moves the records to just above `dropRow`, storing each moved record
  // as it goes; the rows shown become the stored order, so a sort ends.
  // Returns the rows to select afterwards (the moved block), empty when the
  // drag was refused.
  std::vector<std::size_t> dragRows(const std::vector<std::size_t>& rows, std::size_t dropRow);
  bool draggable() const;

  // Add and remove. `create` gives the new record's row in `identifier`'s
  // record; remove takes identifiers and asks first where the rule says so.
  CommandResult create();
  CommandResult remove(const std::vector<int>& identifiers, bool confirmed);

 private:
  const ZRKConfiguredUser* userAt(std::size_t row) const;
  RecordTable recordTable() const;
  // The position in the configuration's list of the record shown at `row`.
  std::size_t storedRow(std::size_t row) const;
  std::vector<std::size_t> sortedOrder() const;
  void arrange(std::vector<std::size_t> order) const;
  // Finds the arranged records again in the stored lists.
  void followRecords() const;
  bool inStepWithRecords() const;
  std::string storedEditText(std::size_t stored, std::size_t column) const;
  int storedIdentifier(std::size_t stored) const;

  SettingsTablesContext& context_;
  SettingsTableKind kind_;
  std::vector<SettingsColumn> columns_;
  std::vector<std::string> noValues_;
  // While sorted: arranged[row] is the stored position of the record shown
  // at row, arrangedIds[row] its identifier. The rows stay on their
  // records when the stored lists move under them. Shared by the tables
  // over one arrangement.
  std::shared_ptr<RowArrangement> arrangement_;
};

// The users view's group chooser: the names of the valid groups sorted
// without regard to case.
std::vector<std::string> groupSelectionNames(const ZRKConfiguration& configuration);
// Before the users view is shown: the selected group, or the first group
// when it no longer exists (then stored); the channel headers follow.
// Returns the name to select, empty when there is no group.
std::string settleSelectedGroup(SettingsTablesContext& context);
// The chooser's action: the group of that name becomes the selected group.
CommandResult chooseGroup(SettingsTablesContext& context, std::string_view groupName);

}  // namespace talvo
