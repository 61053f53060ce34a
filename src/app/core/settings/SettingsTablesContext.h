#pragma once

// What the settings tables share: the configuration they edit, the value
// lists their pop-up cells offer, the channel headers of the users table,
// the copied user and feed mask, and the feed-assignment state. One per
// settings window (or per headless session); main thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/ZRKConfiguration.h"
#include "model/ZRKConfiguredUser.h"

namespace talvo {

struct SettingsValueLists {
  std::vector<std::string> dbArray;              // "+10 db" .. "0 db" .. "-20 db"
  std::vector<std::string> ifbDuckArray;         // "0 db" .. "-31 db", "-∞ db"
  std::vector<std::string> gateThresholdArray;   // "-24 db" .. "-57 db" in steps of 3, "-∞ db"
  std::vector<std::string> gpioValuesArray;      // "N/A", "1" .. "127"
  std::vector<std::string> tallyIDArray;         // "N/A", "1" .. "127"
  std::vector<std::string> inputArray{"N/A"};    // device inputs of the chosen device
  std::vector<std::string> outputArray{"N/A"};   // device outputs of the chosen device
  std::vector<std::string> channelArray{"N/A"};  // channel labels for group slots
  std::vector<std::string> pfArray{"OFF"};       // program-feed sources

  // The fixed lists filled; the device and channel lists at their start.
  static SettingsValueLists standard();
  // "N/A", then every channel label sorted without regard to case.
  void rebuildChannelArray(const ZRKConfiguration& configuration);
  // "OFF", then "Audio Input n" for every device input in order, then the
  // channel labels sorted without regard to case.
  void rebuildPfArray(const ZRKConfiguration& configuration);
};

// The titles of the users table's six channel columns: the abbreviations of
// the selected group's channels. A slot that names no channel keeps the
// title it had.
class ChannelHeaders {
 public:
  ChannelHeaders();
  void update(const ZRKConfiguration& configuration);
  const std::array<std::string, ZRKConfiguredUser::kSlotCount>& titles() const { return titles_; }

 private:
  std::array<std::string, ZRKConfiguredUser::kSlotCount> titles_;
};

// How the rows of one or more tables over the same records are arranged:
// the sort's column (by identifier, so tables with other columns can share
// it) and direction, and while sorted the stored position and identifier
// of the record shown at each row. Tables that share one show one order: a
// sort in one is a sort in all.
struct RowArrangement {
  std::optional<std::string> sortColumn;
  bool ascending = true;
  std::vector<std::size_t> arranged;
  std::vector<int> arrangedIds;
};

// The configuration's rules read the records in the order these
// arrangements show them: the context is the configuration's
// RecordArrangement while it lives.
struct SettingsTablesContext final : RecordArrangement {
  explicit SettingsTablesContext(ZRKConfiguration& configuration);
  ~SettingsTablesContext() override;
  SettingsTablesContext(const SettingsTablesContext&) = delete;
  SettingsTablesContext& operator=(const SettingsTablesContext&) = delete;

  // RecordArrangement
  std::vector<std::size_t> arrangedPositions(RecordTable table) override;
  void recordInserted(RecordTable table, std::size_t position, std::size_t row) override;
  void recordsReplaced() override;

  ZRKConfiguration& configuration;
  SettingsValueLists lists;
  ChannelHeaders channelHeaders;

  // Copy and paste.
  std::optional<ZRKConfiguredUser> cutPasteUser;
  std::uint64_t cutPasteAllowedProgramFeeds = 0;
  bool hasCopiedFeeds = false;

  // Feed assignment: the several-users question is asked once per selection.
  bool firstPFAfterSelection = true;

  // The users view's table and the feed view's user list show the users in
  // one order, as one controller would arrange them; each other list has
  // one arrangement for every table over it.
  std::shared_ptr<RowArrangement> usersArrangement = std::make_shared<RowArrangement>();
  std::shared_ptr<RowArrangement> channelsArrangement = std::make_shared<RowArrangement>();
  std::shared_ptr<RowArrangement> groupsArrangement = std::make_shared<RowArrangement>();
  std::shared_ptr<RowArrangement> feedsArrangement = std::make_shared<RowArrangement>();
  // The tally page's user list sorts on its own; no rule reads its order.
  std::shared_ptr<RowArrangement> tallyUsersArrangement = std::make_shared<RowArrangement>();
};

}  // namespace talvo
