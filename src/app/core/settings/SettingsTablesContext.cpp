/*
 * Fills the value lists that the settings tables' pop-up cells offer, keeps the users table's
 * channel column titles in step with the selected group, and lets the configuration read record
 * order through this context. The context registers itself as the configuration's record
 * arrangement when built. On destruction it clears that registration only if it is still the one
 * registered, so a context registered later stays in place. Each arrangement call builds a
 * temporary SettingsTable over this context, for the table kind that ruledTable maps the record
 * table to, and hands the work to it.
 */
#include "app/core/settings/SettingsTablesContext.h"

#include <algorithm>

#include "app/core/settings/SettingsTables.h"
#include "app/core/settings/SettingsWindowRules.h"
#include "model/RecordFields.h"
#include "model/StringHelpers.h"

namespace talvo {

namespace {

// Positive values get a leading plus; zero and negatives get none. For example, 3 gives "+3 db", 0
// gives "0 db" and -5 gives "-5 db".
std::string dbText(int db) { return (db > 0 ? "+" : "") + std::to_string(db) + " db"; }

constexpr const char* kMinusInfinityDb = "-\u221E db";

}  // namespace

SettingsValueLists SettingsValueLists::standard() {
  SettingsValueLists lists;
  // There are 31 entries, one per decibel, from +10 down to -20.
  for (int db = 10; db >= -20; --db) lists.dbArray.push_back(dbText(db));
  // There are 32 entries from 0 down to -31, then minus infinity as the last choice.
  for (int db = 0; db >= -31; --db) lists.ifbDuckArray.push_back(dbText(db));
  lists.ifbDuckArray.push_back(kMinusInfinityDb);
  // There are twelve entries, -24, -27 … -57 in steps of 3, followed by minus infinity.
  for (int db = -24; db >= -57; db -= 3) lists.gateThresholdArray.push_back(dbText(db));
  lists.gateThresholdArray.push_back(kMinusInfinityDb);
  lists.gpioValuesArray.push_back(std::string(kNotAssignedText));
  for (int n = 1; n <= 127; ++n) lists.gpioValuesArray.push_back(std::to_string(n));
  // The tally ID choices copy the GPIO list: the not-assigned entry, then 1 to 127.
  lists.tallyIDArray = lists.gpioValuesArray;
  return lists;
}

void SettingsValueLists::rebuildChannelArray(const ZRKConfiguration& configuration) {
  channelArray = buildChannelArray(configuration);
}

void SettingsValueLists::rebuildPfArray(const ZRKConfiguration& configuration) {
  // This reads inputArray, so the device inputs must be refreshed first for the feed sources to
  // match them.
  pfArray = buildPfArray(configuration, inputArray);
}

ChannelHeaders::ChannelHeaders() {
  // Until update finds a group, the titles are the slot numbers counting from 1.
  for (std::size_t slot = 0; slot < titles_.size(); ++slot) titles_[slot] = std::to_string(slot + 1);
}

void ChannelHeaders::update(const ZRKConfiguration& configuration) {
  const ZRKConfiguredGroup* group = configuration.group(configuration.userPreference().selectedGroup);
  // With no selected group, every title falls back to its slot number.
  if (!group) {
    for (std::size_t slot = 0; slot < titles_.size(); ++slot) titles_[slot] = std::to_string(slot + 1);
    return;
  }
  for (std::size_t slot = 0; slot < titles_.size(); ++slot) {
    // A slot the group leaves not assigned shows that text. A slot naming a label that no channel
    // has keeps the title it had before.
    if (compareIgnoringCase(group->groupChannel(slot), kNotAssignedText) == 0) titles_[slot] = kNotAssignedText;
  }
  for (const ZRKConfiguredChannel& channel : configuration.configuredChannels()) {
    for (std::size_t slot = 0; slot < titles_.size(); ++slot) {
      // Each channel's full label is matched against the slot names without regard to case. The
      // break stops at the first matching slot, so a channel named in two slots titles only the
      // first of them.
      if (compareIgnoringCase(channel.fullLabel(), group->groupChannel(slot)) == 0) {
        titles_[slot] = channel.abbreviation();
        break;
      }
    }
  }
}

namespace {

// The table whose arrangement the rules over that list read.
SettingsTableKind ruledTable(RecordTable table) {
  // Only the users case breaks out; it and any value outside the cases all land on the users
  // arrangement.
  switch (table) {
    case RecordTable::channels:
      return SettingsTableKind::channels;
    case RecordTable::groups:
      return SettingsTableKind::groups;
    case RecordTable::programFeeds:
      return SettingsTableKind::programFeeds;
    case RecordTable::users:
      break;
  }
  return SettingsTableKind::users;
}

}  // namespace

SettingsTablesContext::SettingsTablesContext(ZRKConfiguration& configuration)
    : configuration(configuration), lists(SettingsValueLists::standard()) {
  configuration.setRecordArrangement(this);
}

SettingsTablesContext::~SettingsTablesContext() {
  if (configuration.recordArrangement() == this) configuration.setRecordArrangement(nullptr);
}

std::vector<std::size_t> SettingsTablesContext::arrangedPositions(RecordTable table) {
  // The shown positions are the stored record positions, in the order the table currently displays
  // them.
  return SettingsTable(*this, ruledTable(table)).shownPositions();
}

void SettingsTablesContext::recordInserted(RecordTable table, std::size_t position, std::size_t row) {
  SettingsTable(*this, ruledTable(table)).recordInserted(position, row);
}

void SettingsTablesContext::recordsReplaced() {
  // New records in a sorted table are shown sorted, as when the table
  // opened on them.
  for (SettingsTableKind kind : {SettingsTableKind::users, SettingsTableKind::channels, SettingsTableKind::groups,
                                 SettingsTableKind::programFeeds, SettingsTableKind::tallyUsers}) {
    SettingsTable(*this, kind).rearrange();
  }
}

}  // namespace talvo
