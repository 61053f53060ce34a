/*
 * Maps each settings table onto the configuration: it picks the columns for each table kind, reads
 * cell text and flags from the configuration's record lists, and sends edits, adds, removes and
 * drags to the configuration's commands. Rows on screen go through a shared RowArrangement. While
 * a sort column is set, each shown row maps to a stored position. The record identifier saved
 * beside that position lets the row stay on its record after the lists change. Reading a cell
 * calls storedRow, which rebuilds the arrangement with followRecords when it no longer matches the
 * lists. Sorting calls arrange, and dragging first writes the shown order back as the stored
 * order.
 */
#include "app/core/settings/SettingsTables.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

#include "app/core/settings/SettingsWindowRules.h"
#include "model/RecordFields.h"
#include "model/StringHelpers.h"

namespace talvo {

namespace {

using Kind = CellKind;

// The users table's columns: the fixed user fields, then one talk/listen column per channel slot,
// named "channel1" upward, then the read-only program-feed list. Only the user and display names
// are sortable.
std::vector<SettingsColumn> usersColumns() {
  std::vector<SettingsColumn> columns = {
      {"userName", "User Name", Kind::text, true},
      // What the engine last reported for the user; never edited, never stored.
      {"onlineStatus", "Status", Kind::readOnly, false},
      {"displayName", "Display Name", Kind::text, true},
      {"password", "Password", Kind::password, false},
      {"enabled", "Enabled", Kind::check, false},
      {"admin", "Admin", Kind::check, false},
      {"lockSettings", "Lock Settings", Kind::check, false},
      {"lockChannels", "Lock Channels", Kind::check, false},
      {"micGain", "Mic Gain", Kind::combo, false},
  };
  // Channel identifiers count from 1, while channelSlot turns them into zero-based slots. The
  // titles set here are replaced by the channel headers in columnTitle.
  for (std::size_t slot = 1; slot <= ZRKConfiguredUser::kSlotCount; ++slot) {
    columns.push_back({"channel" + std::to_string(slot), std::to_string(slot), Kind::talkListen, false});
  }
  // Pushed after the channel loop, so this column is always last, whatever the slot count.
  columns.push_back({"allowedProgramFeedsString", "Program Feeds", Kind::readOnly, false});
  return columns;
}

// Channel columns. Number, label, abbreviation, input and output are sortable. Number is read-only
// and its text is shown one-based by storedEditText.
std::vector<SettingsColumn> channelsColumns() {
  return {
      {"channelNumber", "#", Kind::readOnly, false},
      {"channelLabel", "Label", Kind::text, true},
      {"channelAbbreviation", "Abbreviation", Kind::text, true},
      {"channelInputNumber", "Input", Kind::combo, true},
      {"channelInputLevel", "Input Level", Kind::combo, false},
      {"inputGateThreshold", "Gate", Kind::combo, false},
      {"channelOutputNumber", "Output", Kind::combo, true},
      {"channelOutputLevel", "Output Level", Kind::combo, false},
      {"ifbInput", "IFB Input", Kind::combo, false},
      {"ifbLevel", "IFB Level", Kind::combo, false},
      {"ifbDuckLevel", "IFB Duck", Kind::combo, false},
      {"inputDucksIFB", "Input Ducks IFB", Kind::check, false},
      {"channelTest", "Test Tone", Kind::check, false},
      {"gpioID", "GPIO", Kind::combo, false},
  };
}

// Six combo columns, one per group channel slot. Their identifiers use the same "channelN" form as
// the users table, so channelSlot reads both.
std::vector<SettingsColumn> groupsColumns() {
  std::vector<SettingsColumn> columns = {{"groupName", "Group Name", Kind::text, true}};
  for (std::size_t slot = 1; slot <= 6; ++slot) {
    columns.push_back({"channel" + std::to_string(slot), "Channel " + std::to_string(slot), Kind::combo, true});
  }
  return columns;
}

// No program-feed column is sortable, so sortBy ignores every column of this table.
std::vector<SettingsColumn> feedsColumns() {
  return {
      {"pfNumber", "#", Kind::readOnly, false},      {"pfDefault", "Default", Kind::check, false},
      {"pfFeedName", "Name", Kind::text, false},     {"pfSource", "Source", Kind::combo, false},
      {"pfInputLevel", "Level", Kind::combo, false},
  };
}

// A read-only view over the user records. It shares the users table's arrangement, so its two
// sortable columns line up with the users table's sort.
std::vector<SettingsColumn> feedUsersColumns() {
  return {
      {"userName", "User Name", Kind::readOnly, true},
      {"displayName", "Display Name", Kind::readOnly, true},
      {"allowedProgramFeedsString", "Program Feeds", Kind::readOnly, false},
  };
}

// "channel3" -> slot 2.
std::optional<std::size_t> channelSlot(std::string_view identifier) {
  // Only "channel" plus exactly one digit from 1 to 6 matches. "channel10" fails the size check
  // and "channel0" fails the digit check, so both return nullopt.
  constexpr std::string_view prefix = "channel";
  if (!identifier.starts_with(prefix) || identifier.size() != prefix.size() + 1) return std::nullopt;
  const char digit = identifier.back();
  if (digit < '1' || digit > '6') return std::nullopt;
  return static_cast<std::size_t>(digit - '1');
}

// ASCII digits only; locale does not matter here, unlike std::isdigit.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A run of digits or of other characters, starting at `at`.
std::string_view chunkAt(std::string_view text, std::size_t at) {
  // Precondition: at < text.size(), since text[at] is read before any bound check.
  std::size_t end = at;
  const bool digits = isDigit(text[at]);
  while (end < text.size() && isDigit(text[end]) == digits) ++end;
  return text.substr(at, end - at);
}

// Compares two digit runs by numeric value without converting them, so runs of any length cannot
// overflow. Leading zeros are stripped; a longer remainder means a larger number, and equal
// lengths compare character by character. For example, "007" against "10" gives "7" against "10",
// length 1 < 2, so -1. "0" against "000" both strip to empty and return 0.
int compareDigitRuns(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view run) {
    const std::size_t first = run.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : run.substr(first);
  };
  const std::string_view x = strip(a), y = strip(b);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  const int byValue = x.compare(y);
  return byValue < 0 ? -1 : (byValue > 0 ? 1 : 0);
}

// Every rejected cell edit goes through here, so the views can treat a bad row, column or kind
// just like an ignored command.
CommandResult invalidCell() { return CommandResult::ignored(); }

// Tally table over the user records. It keeps its own arrangement, separate from the users
// table's.
std::vector<SettingsColumn> tallyUsersColumns() {
  return {
      {"userName", "User Name", Kind::readOnly, true}, {"displayName", "Display Name", Kind::readOnly, true},
      {"tallyID", "Tally", Kind::combo, false},        {"talentTally", "Talent Tally", Kind::check, false},
      {"gpioID", "GPIO", Kind::combo, false},
  };
}

}  // namespace

// Any status other than 1 or 2, including negative or unknown values, reads as "Offline".
std::string_view userOnlineStatusText(int status) {
  if (status == 1) return "Online";
  if (status == 2) return "Not Responding";
  return "Offline";
}

// Splits both strings into alternating runs of digits and non-digits and compares them run by run.
// Two digit runs compare by value; any other pair goes to compareIgnoringCase. For example, "Ch2"
// against "ch10": "Ch" equals "ch", then "2" against "10" gives -1. When one string runs out first
// it sorts first, so "a" comes before "a1". Two empty strings return 0.
int compareNumericIgnoringCase(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::string_view x = chunkAt(a, i), y = chunkAt(b, j);
    // A digit run facing a letter run is compared as text, so mixed names still get a total order.
    const int order = isDigit(x.front()) && isDigit(y.front()) ? compareDigitRuns(x, y) : compareIgnoringCase(x, y);
    if (order != 0) return order < 0 ? -1 : 1;
    // Each side advances by its own chunk size. The indices can differ when the digit runs had
    // different numbers of leading zeros.
    i += x.size();
    j += y.size();
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// Copies the shared_ptr to the arrangement rather than the arrangement itself. Tables built from
// the same context and kind, and the users/feedUsers pair, read and write one RowArrangement.
SettingsTable::SettingsTable(SettingsTablesContext& context, SettingsTableKind kind) : context_(context), kind_(kind) {
  switch (kind) {
    case SettingsTableKind::users:
      columns_ = usersColumns();
      arrangement_ = context.usersArrangement;
      break;
    case SettingsTableKind::channels:
      columns_ = channelsColumns();
      arrangement_ = context.channelsArrangement;
      break;
    case SettingsTableKind::groups:
      columns_ = groupsColumns();
      arrangement_ = context.groupsArrangement;
      break;
    case SettingsTableKind::programFeeds:
      columns_ = feedsColumns();
      arrangement_ = context.feedsArrangement;
      break;
    case SettingsTableKind::feedUsers:
      columns_ = feedUsersColumns();
      arrangement_ = context.usersArrangement;
      break;
    case SettingsTableKind::tallyUsers:
      columns_ = tallyUsersColumns();
      arrangement_ = context.tallyUsersArrangement;
      break;
  }
}

std::optional<std::size_t> SettingsTable::columnIndex(std::string_view identifier) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].identifier == identifier) return i;
  }
  return std::nullopt;
}

// Out-of-range columns give an empty title. Only the users table's channel-slot columns are
// renamed, from the channel headers in the context; every other column keeps its fixed title.
std::string SettingsTable::columnTitle(std::size_t column) const {
  if (column >= columns_.size()) return {};
  if (kind_ == SettingsTableKind::users) {
    if (auto slot = channelSlot(columns_[column].identifier)) return context_.channelHeaders.titles()[*slot];
  }
  return columns_[column].title;
}

// Three table kinds read the users list. Their row counts, identifiers and stored positions all
// come from configuredUsers.
RecordTable SettingsTable::recordTable() const {
  switch (kind_) {
    case SettingsTableKind::channels:
      return RecordTable::channels;
    case SettingsTableKind::groups:
      return RecordTable::groups;
    case SettingsTableKind::programFeeds:
      return RecordTable::programFeeds;
    case SettingsTableKind::users:
    case SettingsTableKind::feedUsers:
    case SettingsTableKind::tallyUsers:
      break;
  }
  return RecordTable::users;
}

// Counts records in the configuration's list, not arranged entries, so the count is right even
// before a stale arrangement is rebuilt.
std::size_t SettingsTable::rowCount() const {
  const ZRKConfiguration& c = context_.configuration;
  switch (recordTable()) {
    case RecordTable::users:
      return c.configuredUsers().size();
    case RecordTable::channels:
      return c.configuredChannels().size();
    case RecordTable::groups:
      return c.configuredGroups().size();
    case RecordTable::programFeeds:
      break;
  }
  return c.configuredPFs().size();
}

// The arrangement stores the sort column by identifier, and the lookup is in this table's columns.
// If a shared arrangement is sorted by a column this table lacks, this table shows stored order.
std::optional<std::size_t> SettingsTable::sortColumn() const {
  if (!arrangement_->sortColumn) return std::nullopt;
  return columnIndex(*arrangement_->sortColumn);
}

// Maps a shown row to its stored position. It returns the row unchanged when unsorted, or when the
// row is past the arranged entries.
std::size_t SettingsTable::storedRow(std::size_t row) const {
  if (!sortColumn()) return row;
  const RowArrangement& a = *arrangement_;
  // Drawing asks row by row: only the row asked for is checked.
  if (a.arranged.size() != rowCount() || a.arrangedIds.size() != a.arranged.size() ||
      (row < a.arranged.size() && storedIdentifier(a.arranged[row]) != a.arrangedIds[row])) {
    // Runs only when sizes differ or the asked row's identifier no longer matches. Stale rows
    // elsewhere are caught when they are asked for, or by shownPositions.
    followRecords();
  }
  return row < a.arranged.size() ? a.arranged[row] : row;
}

// The full check behind shownPositions. Sizes must match the row count, every arranged position
// must be in range before it is read, and each position must still hold the recorded identifier.
bool SettingsTable::inStepWithRecords() const {
  const RowArrangement& a = *arrangement_;
  const std::size_t count = rowCount();
  if (a.arranged.size() != count || a.arrangedIds.size() != count) return false;
  for (std::size_t row = 0; row < count; ++row) {
    if (a.arranged[row] >= count || storedIdentifier(a.arranged[row]) != a.arrangedIds[row]) return false;
  }
  return true;
}

// Gives the stored position for every row. While sorted, the arrangement is first brought in step
// with the lists; otherwise the identity order 0..n-1 is returned.
std::vector<std::size_t> SettingsTable::shownPositions() const {
  if (sortColumn() && !inStepWithRecords()) followRecords();
  if (sortColumn()) return arrangement_->arranged;
  std::vector<std::size_t> order(rowCount());
  std::iota(order.begin(), order.end(), 0);
  return order;
}

// Must run after the record is already in the list at `position`, since its identifier is read
// from there. Positions at or after it shift up by one. For example, arranged [2,0,1] with an
// insert at position 1, row 0 becomes [3,0,2] and then [1,3,0,2].
void SettingsTable::recordInserted(std::size_t position, std::size_t row) {
  if (!sortColumn()) return;
  RowArrangement& a = *arrangement_;
  for (std::size_t& stored : a.arranged) {
    if (stored >= position) ++stored;
  }
  // A row past the end appends the record, matching the header's "the end when past it".
  row = std::min(row, a.arranged.size());
  a.arranged.insert(a.arranged.begin() + static_cast<std::ptrdiff_t>(row), position);
  a.arrangedIds.insert(a.arrangedIds.begin() + static_cast<std::ptrdiff_t>(row), storedIdentifier(position));
}

// Const, but it writes through the shared pointer. The identifiers are rebuilt from the current
// lists so that later checks in storedRow and inStepWithRecords compare against this order.
void SettingsTable::arrange(std::vector<std::size_t> order) const {
  RowArrangement& a = *arrangement_;
  a.arranged = std::move(order);
  a.arrangedIds.clear();
  for (std::size_t stored : a.arranged) a.arrangedIds.push_back(storedIdentifier(stored));
}

void SettingsTable::followRecords() const {
  // As an array controller keeps its arranged objects until asked to sort
  // again: a record that went leaves its row, one that came is shown after
  // the others (a paste says where instead).
  const std::size_t count = rowCount();
  // A multimap so that duplicate identifiers each claim their own stored position. Erasing a match
  // keeps two arranged rows from landing on one record.
  std::multimap<int, std::size_t> storedOf;
  for (std::size_t stored = 0; stored < count; ++stored) storedOf.emplace(storedIdentifier(stored), stored);
  std::vector<bool> shown(count, false);
  std::vector<std::size_t> order;
  order.reserve(count);
  // For example, arrangedIds [7,3,5] over stored identifiers [3,9,7] gives 7 at position 2 and 3
  // at position 0. Identifier 5 is dropped, then the unclaimed position 1 is appended, giving
  // [2,0,1].
  for (int identifier : arrangement_->arrangedIds) {
    const auto found = storedOf.find(identifier);
    if (found == storedOf.end()) continue;
    order.push_back(found->second);
    shown[found->second] = true;
    storedOf.erase(found);
  }
  for (std::size_t stored = 0; stored < count; ++stored) {
    if (!shown[stored]) order.push_back(stored);
  }
  arrange(std::move(order));
}

// Past the end it returns -1 without touching the lists; otherwise it reads the record at the
// mapped stored position.
int SettingsTable::recordIdentifier(std::size_t row) const {
  if (row >= rowCount()) return -1;
  return storedIdentifier(storedRow(row));
}

int SettingsTable::storedIdentifier(std::size_t stored) const {
  const ZRKConfiguration& c = context_.configuration;
  switch (recordTable()) {
    case RecordTable::users:
      return c.configuredUsers()[stored].userID();
    case RecordTable::channels:
      return c.configuredChannels()[stored].channelNumber();
    case RecordTable::groups:
      return c.configuredGroups()[stored].groupNumber();
    case RecordTable::programFeeds:
      break;
  }
  return c.configuredPFs()[stored].pfNumber();
}

// A linear scan through recordIdentifier, so each row goes through storedRow. This yields the
// first row showing that identifier, or nullopt.
std::optional<std::size_t> SettingsTable::rowOf(int identifier) const {
  for (std::size_t row = 0; row < rowCount(); ++row) {
    if (recordIdentifier(row) == identifier) return row;
  }
  return std::nullopt;
}

// Rows past the end are skipped silently, so the result can be shorter than the input.
std::vector<int> SettingsTable::identifiersOf(const std::vector<std::size_t>& rows) const {
  std::vector<int> identifiers;
  for (std::size_t row : rows) {
    if (row < rowCount()) identifiers.push_back(recordIdentifier(row));
  }
  return identifiers;
}

const ZRKConfiguredUser* SettingsTable::userAt(std::size_t row) const {
  const auto& users = context_.configuration.configuredUsers();
  // The bound is checked on the shown row, whose count equals the users list size. Callers must
  // only use this on tables over the user records.
  return row < users.size() ? &users[storedRow(row)] : nullptr;
}

std::string SettingsTable::editText(std::size_t row, std::size_t column) const {
  if (row >= rowCount() || column >= columns_.size()) return {};
  return storedEditText(storedRow(row), column);
}

// Takes a stored position, not a shown row. The caller must check bounds: editText does, and
// sortedOrder passes only valid positions. An identifier with no case here yields an empty string,
// which is also what sorting uses as its key.
std::string SettingsTable::storedEditText(std::size_t row, std::size_t column) const {
  const std::string& id = columns_[column].identifier;
  const ZRKConfiguration& c = context_.configuration;
  switch (recordTable()) {
    case RecordTable::users: {
      const ZRKConfiguredUser& u = c.configuredUsers()[row];
      if (id == "userName") return u.userName();
      if (id == "displayName") return u.displayName();
      if (id == "password") return u.password();
      if (id == "micGain") return u.micGainString();
      if (id == "allowedProgramFeedsString") return u.allowedProgramFeedsString();
      if (id == "tallyID") return u.tallyID();
      if (id == "gpioID") return u.gpioID();
      if (id == "onlineStatus") return std::string(userOnlineStatusText(u.onlineStatus()));
      return {};
    }
    case RecordTable::channels: {
      const ZRKConfiguredChannel& ch = c.configuredChannels()[row];
      // Shown one-based: a stored channelNumber of 0 shows as "1". Feed numbers below are shown as
      // stored.
      if (id == "channelNumber") return std::to_string(ch.channelNumber() + 1);
      if (id == "channelLabel") return ch.fullLabel();
      if (id == "channelAbbreviation") return ch.abbreviation();
      if (id == "channelInputNumber") return ch.inputNumberString();
      if (id == "channelInputLevel") return ch.inputLevelString();
      if (id == "inputGateThreshold") return ch.inputGateString();
      if (id == "channelOutputNumber") return ch.outputNumberString();
      if (id == "channelOutputLevel") return ch.outputLevelString();
      if (id == "ifbInput") return ch.ifbInputNumberString();
      if (id == "ifbLevel") return ch.ifbLevelString();
      if (id == "ifbDuckLevel") return ch.ifbDuckLevelString();
      if (id == "gpioID") return ch.gpioID();
      return {};
    }
    case RecordTable::groups: {
      const ZRKConfiguredGroup& g = c.configuredGroups()[row];
      if (id == "groupName") return g.groupName();
      if (auto slot = channelSlot(id)) return g.groupChannel(*slot);
      return {};
    }
    case RecordTable::programFeeds:
      break;
  }
  const ZRKConfiguredPF& f = c.configuredPFs()[row];
  if (id == "pfNumber") return std::to_string(f.pfNumber());
  if (id == "pfFeedName") return f.feedName();
  if (id == "pfSource") return f.feedSource();
  if (id == "pfInputLevel") return f.feedInputLevelString();
  return {};
}

// The kind decides the text, so check and talk/listen cells stay empty even where editText would
// give text.
std::string SettingsTable::displayText(std::size_t row, std::size_t column) const {
  if (column >= columns_.size()) return {};
  switch (columns_[column].kind) {
    case Kind::check:
    case Kind::talkListen:
      return {};
    case Kind::password:
      // The password never shows in the table; its length neither.
      return row < rowCount() && !editText(row, column).empty() ? std::string(kMaskedPassword) : std::string();
    default:
      return editText(row, column);
  }
}

// Reads the flag through the shown row's stored position. Columns with no flag here, and every
// group column, read as unchecked.
bool SettingsTable::checked(std::size_t shownRow, std::size_t column) const {
  if (shownRow >= rowCount() || column >= columns_.size()) return false;
  const std::size_t row = storedRow(shownRow);
  const std::string& id = columns_[column].identifier;
  const ZRKConfiguration& c = context_.configuration;
  switch (recordTable()) {
    case RecordTable::users: {
      const ZRKConfiguredUser& u = c.configuredUsers()[row];
      if (id == "enabled") return u.enabled();
      if (id == "admin") return u.admin();
      if (id == "lockSettings") return u.lockSettings();
      if (id == "lockChannels") return u.lockChannels();
      if (id == "talentTally") return u.talentTally();
      return false;
    }
    case RecordTable::channels: {
      const ZRKConfiguredChannel& ch = c.configuredChannels()[row];
      if (id == "inputDucksIFB") return ch.inputDucksIFB();
      if (id == "channelTest") return ch.testTone();
      return false;
    }
    case RecordTable::groups:
      return false;
    case RecordTable::programFeeds:
      break;
  }
  return id == "pfDefault" && c.configuredPFs()[row].isDefault();
}

// Users table only. The column must be a channel slot, and a row past the end gives no user and so
// false.
bool SettingsTable::talk(std::size_t row, std::size_t column) const {
  if (kind_ != SettingsTableKind::users || column >= columns_.size()) return false;
  const auto slot = channelSlot(columns_[column].identifier);
  const ZRKConfiguredUser* user = userAt(row);
  return slot && user && user->channelTalk(*slot);
}

bool SettingsTable::listen(std::size_t row, std::size_t column) const {
  if (kind_ != SettingsTableKind::users || column >= columns_.size()) return false;
  const auto slot = channelSlot(columns_[column].identifier);
  const ZRKConfiguredUser* user = userAt(row);
  return slot && user && user->channelListen(*slot);
}

// Returns references into the context's lists, or to the table's own empty noValues_. The
// reference stays valid only as long as the context and the table do, and it shows later rebuilds
// of those lists.
const std::vector<std::string>& SettingsTable::valueList(std::size_t column) const {
  if (column >= columns_.size() || columns_[column].kind != Kind::combo) return noValues_;
  const std::string& id = columns_[column].identifier;
  const SettingsValueLists& lists = context_.lists;
  switch (kind_) {
    case SettingsTableKind::users:
      return id == "micGain" ? lists.dbArray : noValues_;
    case SettingsTableKind::channels:
      if (id == "channelInputNumber" || id == "ifbInput") return lists.inputArray;
      if (id == "channelInputLevel" || id == "channelOutputLevel" || id == "ifbLevel") return lists.dbArray;
      if (id == "inputGateThreshold") return lists.gateThresholdArray;
      if (id == "channelOutputNumber") return lists.outputArray;
      if (id == "ifbDuckLevel") return lists.ifbDuckArray;
      if (id == "gpioID") return lists.gpioValuesArray;
      return noValues_;
    case SettingsTableKind::groups:
      // Every combo column of the groups table is a channel slot, so they all offer the channel
      // list.
      return lists.channelArray;
    case SettingsTableKind::programFeeds:
      if (id == "pfSource") return lists.pfArray;
      if (id == "pfInputLevel") return lists.dbArray;
      return noValues_;
    case SettingsTableKind::tallyUsers:
      if (id == "tallyID") return lists.tallyIDArray;
      if (id == "gpioID") return lists.gpioValuesArray;
      return noValues_;
    case SettingsTableKind::feedUsers:
      break;
  }
  return noValues_;
}

CommandResult SettingsTable::setText(std::size_t row, std::size_t column, std::string text,
                                     const std::vector<int>& selection) {
  // The record identifier is read before the edit, so the command names the record even if the
  // edit moves it in the list.
  if (row >= rowCount() || column >= columns_.size()) return invalidCell();
  const SettingsColumn& col = columns_[column];
  // Read-only, check and talk/listen columns are refused here, before any identifier is matched.
  if (col.kind != Kind::text && col.kind != Kind::password && col.kind != Kind::combo) return invalidCell();
  const std::string& id = col.identifier;
  ZRKConfiguration& c = context_.configuration;
  const int identifier = recordIdentifier(row);
  using Text = ZRKConfiguration::ChannelText;
  switch (kind_) {
    case SettingsTableKind::users:
      if (id == "userName") return c.setUserName(identifier, std::move(text));
      if (id == "displayName") return c.setUserDisplayName(identifier, std::move(text));
      if (id == "password") return c.setUserPassword(identifier, std::move(text));
      // Only the mic gain of the users table's text fields takes the selection, so it can be
      // copied to every selected user.
      if (id == "micGain") return c.setUserMicGain(identifier, std::move(text), selection);
      return invalidCell();
    case SettingsTableKind::channels: {
      if (id == "channelLabel") {
        CommandResult result = c.setChannelLabel(identifier, std::move(text));
        // The pop-up lists of the groups and feeds name the channel.
        if (result.applied()) {
          // The channel and feed-source lists are rebuilt before the headers, so the next draw and
          // the next pop-up show the new label.
          context_.lists.rebuildChannelArray(c);
          context_.lists.rebuildPfArray(c);
          context_.channelHeaders.update(c);
        }
        return result;
      }
      if (id == "channelAbbreviation") {
        CommandResult result = c.setChannelAbbreviation(identifier, std::move(text));
        // The abbreviation feeds the headers, not the pop-up lists, so only the headers are
        // refreshed.
        if (result.applied()) context_.channelHeaders.update(c);
        return result;
      }
      // A function-local static built once. Each combo identifier maps to the ChannelText field
      // that setChannelText writes.
      static const std::vector<std::pair<std::string_view, Text>> fields = {{"channelInputNumber", Text::inputNumber},
                                                                            {"channelInputLevel", Text::inputLevel},
                                                                            {"inputGateThreshold", Text::inputGate},
                                                                            {"channelOutputNumber", Text::outputNumber},
                                                                            {"channelOutputLevel", Text::outputLevel},
                                                                            {"ifbInput", Text::ifbInputNumber},
                                                                            {"ifbLevel", Text::ifbLevel},
                                                                            {"ifbDuckLevel", Text::ifbDuckLevel},
                                                                            {"gpioID", Text::gpioID}};
      for (const auto& [name, field] : fields) {
        if (id == name) return c.setChannelText(identifier, field, std::move(text));
      }
      return invalidCell();
    }
    case SettingsTableKind::groups: {
      if (id == "groupName") return c.setGroupName(identifier, std::move(text));
      const auto slot = channelSlot(id);
      if (!slot) return invalidCell();
      CommandResult result = c.setGroupChannel(identifier, *slot, std::move(text));
      // A group's channel slot can be the selected group's, which titles the users table's channel
      // columns, so the headers are refreshed.
      if (result.applied()) context_.channelHeaders.update(c);
      return result;
    }
    case SettingsTableKind::programFeeds:
      if (id == "pfFeedName") return c.setFeedName(identifier, std::move(text));
      if (id == "pfSource") return c.setFeedSource(identifier, std::move(text));
      if (id == "pfInputLevel") return c.setFeedInputLevel(identifier, std::move(text));
      return invalidCell();
    case SettingsTableKind::tallyUsers:
      if (id == "tallyID") return c.setUserTallyID(identifier, std::move(text));
      if (id == "gpioID") return c.setUserGpioID(identifier, std::move(text));
      return invalidCell();
    case SettingsTableKind::feedUsers:
      break;
  }
  return invalidCell();
}

CommandResult SettingsTable::setChecked(std::size_t row, std::size_t column, bool on,
                                        const std::vector<int>& selection) {
  // Only check columns are accepted; talk/listen cells go through setTalk and setListen.
  if (row >= rowCount() || column >= columns_.size() || columns_[column].kind != Kind::check) return invalidCell();
  const std::string& id = columns_[column].identifier;
  ZRKConfiguration& c = context_.configuration;
  const int identifier = recordIdentifier(row);
  switch (kind_) {
    case SettingsTableKind::users:
      // The four user flags pass the selection so the configuration can apply the change to every
      // selected user. The other tables' flags act on one record only.
      if (id == "enabled") return c.setUserEnabled(identifier, on, selection);
      if (id == "admin") return c.setUserAdmin(identifier, on, selection);
      if (id == "lockSettings") return c.setUserLockSettings(identifier, on, selection);
      if (id == "lockChannels") return c.setUserLockChannels(identifier, on, selection);
      return invalidCell();
    case SettingsTableKind::channels:
      if (id == "inputDucksIFB") return c.setChannelInputDucksIFB(identifier, on);
      if (id == "channelTest") return c.setChannelTestTone(identifier, on);
      return invalidCell();
    case SettingsTableKind::programFeeds:
      if (id == "pfDefault") return c.setFeedDefault(identifier, on);
      return invalidCell();
    case SettingsTableKind::tallyUsers:
      if (id == "talentTally") return c.setUserTalentTally(identifier, on);
      return invalidCell();
    case SettingsTableKind::groups:
    case SettingsTableKind::feedUsers:
      break;
  }
  return invalidCell();
}

// Users table only. The zero-based slot from the column identifier and the record identifier of
// the shown row go to the configuration.
CommandResult SettingsTable::setTalk(std::size_t row, std::size_t column, bool on, const std::vector<int>& selection) {
  if (kind_ != SettingsTableKind::users || row >= rowCount() || column >= columns_.size()) return invalidCell();
  const auto slot = channelSlot(columns_[column].identifier);
  if (!slot) return invalidCell();
  return context_.configuration.setUserTalk(recordIdentifier(row), *slot, on, selection);
}

CommandResult SettingsTable::setListen(std::size_t row, std::size_t column, bool on,
                                       const std::vector<int>& selection) {
  if (kind_ != SettingsTableKind::users || row >= rowCount() || column >= columns_.size()) return invalidCell();
  const auto slot = channelSlot(columns_[column].identifier);
  if (!slot) return invalidCell();
  return context_.configuration.setUserListen(recordIdentifier(row), *slot, on, selection);
}

// Keys are built once per stored position and indexed by that position, so the comparator never
// reads the configuration. The stable sort keeps stored order among equal keys, in both
// directions, because descending flips the comparison rather than the result.
std::vector<std::size_t> SettingsTable::sortedOrder() const {
  std::vector<std::size_t> order(rowCount());
  std::iota(order.begin(), order.end(), 0);
  const std::optional<std::size_t> column = sortColumn();
  if (!column) return order;
  std::vector<std::string> keys;
  keys.reserve(order.size());
  for (std::size_t stored : order) keys.push_back(storedEditText(stored, *column));
  const bool ascending = arrangement_->ascending;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int byKey = compareNumericIgnoringCase(keys[a], keys[b]);
    return ascending ? byKey < 0 : byKey > 0;
  });
  return order;
}

// Columns not marked sortable are ignored. The column is stored by identifier so that any table
// sharing the arrangement can find it among its own columns.
CommandResult SettingsTable::sortBy(std::size_t column, bool ascending) {
  if (column >= columns_.size() || !columns_[column].sortable) return CommandResult::ignored();
  arrangement_->sortColumn = columns_[column].identifier;
  arrangement_->ascending = ascending;
  rearrange();
  // A sort is no edit: nothing is stored, pushed or backed up.
  return CommandResult{};
}

// With no sort column there is nothing to arrange, and the rows keep following stored order.
void SettingsTable::rearrange() {
  if (sortColumn()) arrange(sortedOrder());
}

// Only users, channels and groups allow drags; dragRows refuses every other kind.
bool SettingsTable::draggable() const {
  return kind_ == SettingsTableKind::users || kind_ == SettingsTableKind::channels ||
         kind_ == SettingsTableKind::groups;
}

std::vector<std::size_t> SettingsTable::dragRows(const std::vector<std::size_t>& rows, std::size_t dropRow) {
  if (!draggable()) return {};
  const std::size_t count = rowCount();
  // Empty row lists and any row past the end refuse the whole drag.
  if (rows.empty() || *std::max_element(rows.begin(), rows.end()) >= count) return {};
  if (sortColumn()) {
    // The user moves rows as they are shown: that order becomes the stored
    // one (each moved record saves it below), and the sort has ended, in
    // every table that shares it.
    std::vector<std::size_t> shown(count);
    for (std::size_t row = 0; row < count; ++row) shown[row] = storedRow(row);
    // The shown order is written as the stored order first, so the shown rows passed to moveRows
    // are the same as stored positions. If that write is refused, the drag is refused too.
    if (!context_.configuration.reorderRows(recordTable(), shown).applied()) return {};
    *arrangement_ = RowArrangement{};
  }
  const CommandResult result = context_.configuration.moveRows(recordTable(), rows, dropRow);
  if (!result.applied()) return {};
  // Duplicates in `rows` count once. For example, rows {4,2,4} move two records; if the result's
  // identifier is 1, rows 1 and 2 are selected.
  const std::size_t moved = std::set<std::size_t>(rows.begin(), rows.end()).size();
  std::vector<std::size_t> selected(moved);
  std::iota(selected.begin(), selected.end(), static_cast<std::size_t>(result.identifier));
  return selected;
}

// The kinds without an add command return ignored.
CommandResult SettingsTable::create() {
  ZRKConfiguration& c = context_.configuration;
  switch (kind_) {
    case SettingsTableKind::users:
      return c.createUser();
    case SettingsTableKind::channels:
      return c.createChannel();
    case SettingsTableKind::groups:
      return c.createGroup();
    case SettingsTableKind::programFeeds:
    case SettingsTableKind::feedUsers:
    case SettingsTableKind::tallyUsers:
      break;
  }
  return CommandResult::ignored();
}

// An empty list is ignored for every kind. Users are deleted all together; channels and groups
// delete only the first identifier. `confirmed` is passed only to the group delete.
CommandResult SettingsTable::remove(const std::vector<int>& identifiers, bool confirmed) {
  ZRKConfiguration& c = context_.configuration;
  if (identifiers.empty()) return CommandResult::ignored();
  switch (kind_) {
    case SettingsTableKind::users:
      return c.deleteUsers(identifiers);
    case SettingsTableKind::channels: {
      CommandResult result = c.deleteChannel(identifiers.front());
      if (result.applied()) {
        // The channel and feed-source pop-up lists name channels, so they are rebuilt once a
        // channel goes.
        context_.lists.rebuildChannelArray(c);
        context_.lists.rebuildPfArray(c);
      }
      return result;
    }
    case SettingsTableKind::groups: {
      CommandResult result = c.deleteGroup(identifiers.front(), confirmed);
      if (result.applied()) context_.channelHeaders.update(c);
      return result;
    }
    case SettingsTableKind::programFeeds:
    case SettingsTableKind::feedUsers:
    case SettingsTableKind::tallyUsers:
      break;
  }
  return CommandResult::ignored();
}

std::vector<std::string> groupSelectionNames(const ZRKConfiguration& configuration) {
  return usersViewGroupNames(configuration);
}

// prepareUsersView may store a new selected group, so the headers are refreshed after it. A view
// with no group gets an empty name.
std::string settleSelectedGroup(SettingsTablesContext& context) {
  const UsersViewGroups groups = prepareUsersView(context.configuration);
  context.channelHeaders.update(context.configuration);
  return groups.selected.value_or(std::string());
}

// The headers are refreshed only when the change took effect, so a refused change leaves the
// titles as they were.
CommandResult chooseGroup(SettingsTablesContext& context, std::string_view groupName) {
  CommandResult result = context.configuration.changeGroup(groupName);
  if (result.applied()) context.channelHeaders.update(context.configuration);
  return result;
}

}  // namespace talvo
