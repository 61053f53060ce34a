// The editing rules of the settings tables and the creating and deleting of
// records, as commands on the configuration.

#include <algorithm>
#include <set>

#include "model/RecordFields.h"
#include "model/StringHelpers.h"
#include "model/ZRKConfiguration.h"

namespace talvo {

namespace {

// Turns each settings-table edit into a command on ZRKConfiguration that finds the record by its
// number, checks the new value, writes it and returns a CommandResult. That result is a refusal
// with a title and text, an ignored result, a request to confirm, or whatever saved() gives.
// Uniqueness checks walk records in arrangedPositions order, so an alert names the first clashing
// record as shown rather than as stored. Edits that other records refer to by label or number,
// such as a channel label or a group slot, also rewrite those references before saving, and some
// then notify the engine when one is attached. Creating a record appends it without saving, and is
// refused while any record of that table is still invalid.
constexpr int kMaxChannelNumber = ZRKConfiguredChannel::kMaxChannels - 1;
// Number of talk/listen slots a user holds; setUserTalk and setUserListen refuse any slot index at
// or past it.
constexpr std::size_t kUserSlots = ZRKConfiguredUser::kSlotCount;
// Group slots below this index are the ones deleteChannel checks for use; slots from here to
// kSlotCount are quietly cleared instead.
constexpr std::size_t kPresentedGroupSlots = 6;

// Shared by the create paths and insertUser, which refuse while any record of the table fails
// isValid().
const char* const kInvalidEntryTitle = "Invalid Entry";
const char* const kInvalidEntryText = "You must complete the current entry before adding a new entry";

// Each helper builds the refusal for an identifier that matches no record, quoting the number the
// caller passed.
CommandResult unknownUser(int userID) {
  return CommandResult::refused("Unknown User", "No user has the identifier " + std::to_string(userID));
}
CommandResult unknownChannel(int channelNumber) {
  return CommandResult::refused("Unknown Channel", "No channel has the number " + std::to_string(channelNumber));
}
CommandResult unknownGroup(int groupNumber) {
  return CommandResult::refused("Unknown Group", "No group has the number " + std::to_string(groupNumber));
}
CommandResult unknownFeed(int pfNumber) {
  return CommandResult::refused("Unknown Program Feed", "No program feed has the number " + std::to_string(pfNumber));
}
// The slot is shown counting from one, so slot index 0 is reported as "slot 1".
CommandResult unknownSlot(std::size_t slot) {
  return CommandResult::refused("Unknown Channel Slot", "There is no channel slot " + std::to_string(slot + 1));
}

// Equality through compareIgnoringCase, so names differing only in letter case count as the same
// for every uniqueness rule here.
bool sameIgnoringCase(std::string_view a, std::string_view b) { return compareIgnoringCase(a, b) == 0; }

// The lowest number in 0..maxNumber that no record holds.
template <class Record, class NumberOf>
std::optional<int> lowestFreeNumber(const std::vector<Record>& records, int maxNumber, NumberOf numberOf) {
  // Collects every number in use first, so the scan below is independent of record order; with
  // numbers {0, 1, 3} and maxNumber 5 it returns 2, and with all of 0..maxNumber taken it returns
  // nullopt, which callers report as their limit.
  std::set<int> used;
  for (const Record& record : records) used.insert(numberOf(record));
  for (int number = 0; number <= maxNumber; ++number) {
    if (!used.contains(number)) return number;
  }
  return std::nullopt;
}

// True only if order names each row of records exactly once; for three records {2, 0, 1} passes,
// while {2, 0, 2} fails on the repeat and {0, 3, 1} fails on the out-of-range row.
template <class Record>
bool isPermutation(const std::vector<Record>& records, const std::vector<std::size_t>& order) {
  if (order.size() != records.size()) return false;
  std::vector<bool> seen(records.size(), false);
  for (std::size_t row : order) {
    if (row >= records.size() || seen[row]) return false;
    seen[row] = true;
  }
  return true;
}

// Builds the new list by moving records[order[i]] into place i, so order {2, 0, 1} makes the old
// third record first; reorderRows checks the order with isPermutation before calling this.
template <class Record>
void permute(std::vector<Record>& records, const std::vector<std::size_t>& order) {
  std::vector<Record> reordered;
  reordered.reserve(records.size());
  for (std::size_t row : order) reordered.push_back(std::move(records[row]));
  records = std::move(reordered);
}

}  // namespace

// The edit spreads to the selection only when the edited user is itself selected; otherwise only
// that user changes. Other users are visited in stored order and the edited user is applied last.
// Identifiers in the selection that match no user are skipped, and a repeated identifier still
// applies once per user.
template <class Apply>
void ZRKConfiguration::applyToUserAndSelection(ZRKConfiguredUser& edited, const std::vector<int>& selection,
                                               Apply apply) {
  const bool editedIsSelected = std::find(selection.begin(), selection.end(), edited.userID()) != selection.end();
  if (editedIsSelected) {
    for (ZRKConfiguredUser& other : configuredUsers_) {
      if (&other == &edited) continue;
      if (std::find(selection.begin(), selection.end(), other.userID()) != selection.end()) apply(other);
    }
  }
  apply(edited);
}

// ---- Users ----------------------------------------------------------------

CommandResult ZRKConfiguration::setUserName(int userID, std::string name) {
  // Every setter here starts the same way: an identifier that matches no user ends the command
  // with a refusal and changes nothing.
  ZRKConfiguredUser* user = findUser(userID);
  if (!user) return unknownUser(userID);
  // Stored names never hold control or format characters (a reload removes
  // them), so two names must differ in what remains.
  name = stripControlAndFormat(name);
  // Validation runs on the stripped name, so a name made only of control characters is judged as
  // the empty string.
  if (auto error = user->validateUserName(name)) return CommandResult::refusedBy(*error);
  // The alert names the first other user shown under that name.
  for (std::size_t position : arrangedPositions(RecordTable::users)) {
    const ZRKConfiguredUser& other = configuredUsers_[position];
    // The comparison ignores case, so renaming "Cam1" to "CAM1" is refused while another user
    // holds "cam1"; the user's own current name never clashes.
    if (&other != user && sameIgnoringCase(other.userName(), name)) {
      return CommandResult::refused("Duplicate User Name",
                                    "You have already configured a user named " + other.userName());
    }
  }
  user->setUserName(std::move(name));
  return saved();
}

CommandResult ZRKConfiguration::setUserPassword(int userID, std::string password) {
  ZRKConfiguredUser* user = findUser(userID);
  if (!user) return unknownUser(userID);
  // The password is validated and stored as given, without the stripping applied to names.
  if (auto error = user->validatePassword(password)) return CommandResult::refusedBy(*error);
  user->setPassword(std::move(password));
  return saved();
}

CommandResult ZRKConfiguration::setUserDisplayName(int userID, std::string displayName) {
  ZRKConfiguredUser* user = findUser(userID);
  if (!user) return unknownUser(userID);
  // The display name is stripped but has no validation or uniqueness rule.
  user->setDisplayName(stripControlAndFormat(displayName));
  return saved();
}

CommandResult ZRKConfiguration::setUserEnabled(int userID, bool enabled, const std::vector<int>& selection) {
  ZRKConfiguredUser* user = findUser(userID);
  if (!user) return unknownUser(userID);
  // The validation is asked only of the edited user, yet the new state is applied to every
  // selected user as well.
  if (auto error = user->validateEnabled(enabled)) return CommandResult::refusedBy(*error);
  applyToUserAndSelection(*user, selection, [&](ZRKConfiguredUser& u) { u.setEnabled(enabled); });
  // Only the edited user's slot flags are copied to the selected group here, unlike the talk and
  // listen setters, which copy for every user they touch.
  user->copyTalkAndListenToGroupNumber(userPreference_.selectedGroup);
  CommandResult result = saved();
  // The engine is told the new count of enabled users after the save has run, whatever the save's
  // outcome.
  if (engine_) engine_->setNumberEnabled(enabledUserCount());
  return result;
}

CommandResult ZRKConfiguration::setUserAdmin(int userID, bool admin, const std::vector<int>& selection) {
  ZRKConfiguredUser* user = findUser(userID);
  if (!user) return unknownUser(userID);
  applyToUserAndSelection(*user, selection, [&](ZRKConfiguredUser& u) { u.setAdmin(admin); });
  return saved();
}

CommandResult ZRKConfiguration::setUserLockSettings(int userID, bool locked, const std::vector<int>& selection) {
  ZRKConfiguredUser* user = findUser(userID);
  if (!user) return unknownUser(userID);
  applyToUserAndSelection(*user, selection, [&](ZRKConfiguredUser& u) { u.setLockSettings(locked); });
  return saved();
}

CommandResult ZRKConfiguration::setUserLockChannels(int userID, bool locked, const std::vector<int>& selection) {
  ZRKConfiguredUser* user = findUser(userID);
  if (!user) return unknownUser(userID);
  applyToUserAndSelection(*user, selection, [&](ZRKConfiguredUser& u) { u.setLockChannels(locked); });
  return saved();
}

CommandResult ZRKConfiguration::setUserMicGain(int userID, std::string micGain, const std::vector<int>& selection) {
  ZRKConfiguredUser* user = findUser(userID);
  if (!user) return unknownUser(userID);
  // The gain arrives as text and each user parses it through setMicGainString; no check is made
  // here.
  applyToUserAndSelection(*user, selection, [&](ZRKConfiguredUser& u) { u.setMicGainString(micGain); });
  return saved();
}

CommandResult ZRKConfiguration::setUserTalk(int userID, std::size_t slot, bool talk,
                                            const std::vector<int>& selection) {
  ZRKConfiguredUser* user = findUser(userID);
  if (!user) return unknownUser(userID);
  if (slot >= kUserSlots) return unknownSlot(slot);
  // Read once before the loop so every touched user copies its slot flags into the same group's
  // membership.
  const int selected = userPreference_.selectedGroup;
  applyToUserAndSelection(*user, selection, [&](ZRKConfiguredUser& u) {
    u.setChannelTalk(slot, talk);
    // Talking on a channel one cannot hear makes no sense.
    if (talk && !u.channelListen(slot)) u.setChannelListen(slot, true);
    // Copying after each change keeps the selected group's stored flags equal to the slot flags
    // just set.
    u.copyTalkAndListenToGroupNumber(selected);
  });
  return saved();
}

CommandResult ZRKConfiguration::setUserListen(int userID, std::size_t slot, bool listen,
                                              const std::vector<int>& selection) {
  ZRKConfiguredUser* user = findUser(userID);
  if (!user) return unknownUser(userID);
  if (slot >= kUserSlots) return unknownSlot(slot);
  const int selected = userPreference_.selectedGroup;
  applyToUserAndSelection(*user, selection, [&](ZRKConfiguredUser& u) {
    // Clearing listen leaves talk as it is; only turning talk on forces listen.
    u.setChannelListen(slot, listen);
    u.copyTalkAndListenToGroupNumber(selected);
  });
  return saved();
}

CommandResult ZRKConfiguration::setUserTallyID(int userID, std::string tallyID) {
  ZRKConfiguredUser* user = findUser(userID);
  if (!user) return unknownUser(userID);
  user->setTallyID(std::move(tallyID));
  return saved();
}

CommandResult ZRKConfiguration::setUserTalentTally(int userID, bool talent) {
  ZRKConfiguredUser* user = findUser(userID);
  if (!user) return unknownUser(userID);
  user->setTalentTally(talent);
  return saved();
}

CommandResult ZRKConfiguration::setUserGpioID(int userID, std::string gpioID) {
  ZRKConfiguredUser* user = findUser(userID);
  if (!user) return unknownUser(userID);
  user->setGpioID(std::move(gpioID));
  return saved();
}

CommandResult ZRKConfiguration::setUserAllowedProgramFeeds(int userID, std::uint64_t feeds) {
  ZRKConfiguredUser* user = findUser(userID);
  if (!user) return unknownUser(userID);
  // The feeds arrive as a 64-bit mask. The user's feed string is then reset to the default feed,
  // whichever feed it named before.
  user->setAllowedProgramFeeds(feeds);
  user->setPFString(getDefaultProgramFeed());
  return saved();
}

CommandResult ZRKConfiguration::setUsersAllowedProgramFeeds(const std::vector<int>& userIDs, std::uint64_t feeds) {
  // Read once so every listed user gets the same default feed.
  const int defaultFeed = getDefaultProgramFeed();
  bool any = false;
  for (int userID : userIDs) {
    ZRKConfiguredUser* user = findUser(userID);
    if (!user) continue;
    user->setAllowedProgramFeeds(feeds);
    user->setPFString(defaultFeed);
    any = true;
  }
  // When no identifier matched a user nothing changed, so the command is ignored and no save runs.
  if (!any) return CommandResult::ignored();
  return saved();
}

// ---- Channels -------------------------------------------------------------

CommandResult ZRKConfiguration::setChannelLabel(int channelNumber, std::string label) {
  ZRKConfiguredChannel* channel = findChannel(channelNumber);
  if (!channel) return unknownChannel(channelNumber);
  // Stripped first so the validation, the reserved-label check and the duplicate check all see
  // what would be stored.
  label = stripControlAndFormat(label);
  if (auto error = channel->validateFullLabel(label)) return CommandResult::refusedBy(*error);
  if (isReservedChannelLabel(label)) {
    return CommandResult::refused("Reserved Channel Label",
                                  "'" + label + "' is reserved and cannot be used as a channel label");
  }
  for (std::size_t position : arrangedPositions(RecordTable::channels)) {
    const ZRKConfiguredChannel& other = configuredChannels_[position];
    // A label that differs only in case from another channel's is refused, since slots and feeds
    // match labels without regard to case.
    if (&other != channel && sameIgnoringCase(other.fullLabel(), label)) {
      return CommandResult::refused("Duplicate Channel Label", "You have two channels labelled '" + other.fullLabel() +
                                                                   "'\n\nAll channel labels must be unique");
    }
  }
  // Kept before the change so feeds that named the channel by its old label can be found below.
  const std::string oldLabel = channel->fullLabel();
  channel->setFullLabel(label);
  // Slots hold the channel by number; their labels follow.
  for (ZRKConfiguredGroup& group : configuredGroups_) {
    for (std::size_t slot = 0; slot < ZRKConfiguredGroup::kSlotCount; ++slot) {
      // Matched by slot number, not by label, so a slot whose label had drifted from its number is
      // brought back in line.
      if (group.groupChannelInt(slot) == channelNumber) group.setGroupChannel(slot, label);
    }
  }
  // A feed names its channel by label; it keeps following the channel.
  if (!oldLabel.empty()) {
    for (ZRKConfiguredPF& feed : configuredPFs_) {
      if (sameIgnoringCase(feed.feedSource(), oldLabel)) feed.setFeedSource(label);
    }
  }
  CommandResult result = saved();
  // The engine is told to refresh channel labels after the save.
  if (engine_) engine_->setChannelLabels();
  return result;
}

CommandResult ZRKConfiguration::setChannelAbbreviation(int channelNumber, std::string abbreviation) {
  ZRKConfiguredChannel* channel = findChannel(channelNumber);
  if (!channel) return unknownChannel(channelNumber);
  abbreviation = stripControlAndFormat(abbreviation);
  if (auto error = channel->validateAbbreviation(abbreviation)) return CommandResult::refusedBy(*error);
  channel->setAbbreviation(std::move(abbreviation));
  return saved();
}

CommandResult ZRKConfiguration::setChannelText(int channelNumber, ChannelText field, std::string text) {
  ZRKConfiguredChannel* channel = findChannel(channelNumber);
  if (!channel) return unknownChannel(channelNumber);
  // Each text field is stored as given; no value is checked here.
  switch (field) {
    case ChannelText::inputNumber:
      channel->setInputNumberString(std::move(text));
      break;
    case ChannelText::outputNumber:
      channel->setOutputNumberString(std::move(text));
      break;
    case ChannelText::ifbInputNumber:
      channel->setIfbInputNumberString(std::move(text));
      break;
    case ChannelText::inputLevel:
      channel->setInputLevelString(std::move(text));
      break;
    case ChannelText::inputGate:
      channel->setInputGateString(std::move(text));
      break;
    case ChannelText::outputLevel:
      channel->setOutputLevelString(std::move(text));
      break;
    case ChannelText::ifbLevel:
      channel->setIfbLevelString(std::move(text));
      break;
    case ChannelText::ifbDuckLevel:
      channel->setIfbDuckLevelString(std::move(text));
      break;
    case ChannelText::gpioID:
      channel->setGpioID(std::move(text));
      break;
  }
  // The live record's device numbers follow its texts, as a decoded copy's do.
  channel->setNumbersFromLabels();
  return saved();
}

CommandResult ZRKConfiguration::setChannelInputDucksIFB(int channelNumber, bool ducks) {
  ZRKConfiguredChannel* channel = findChannel(channelNumber);
  if (!channel) return unknownChannel(channelNumber);
  channel->setInputDucksIFB(ducks);
  return saved();
}

CommandResult ZRKConfiguration::setChannelTestTone(int channelNumber, bool on) {
  ZRKConfiguredChannel* channel = findChannel(channelNumber);
  if (!channel) return unknownChannel(channelNumber);
  // The tone state is stored on the channel, but this command returns an empty result without
  // calling saved().
  channel->setTestTone(on);
  if (engine_) {
    // Every channel's tone state is sent, not just the changed one, so the engine ends up matching
    // the whole list.
    for (const ZRKConfiguredChannel& c : configuredChannels_) engine_->testTone(c.channelNumber(), c.testTone());
  }
  return {};
}

// ---- Engine reports -------------------------------------------------------

// Names held twice (only an import brings them) go to the user shown first.
int ZRKConfiguration::setUserOnlineStatus(const std::string& userName, int status) {
  // The name must match exactly, including case, unlike the case-insensitive rules used when
  // editing names. Returns that user's identifier, or -1 when no user has the name.
  for (std::size_t position : arrangedPositions(RecordTable::users)) {
    ZRKConfiguredUser& user = configuredUsers_[position];
    if (user.userName() != userName) continue;
    user.setOnlineStatus(status);
    return user.userID();
  }
  return -1;
}

bool ZRKConfiguration::setUserDeviceInfo(const std::string& userName, const std::string& pushNotificationToken,
                                         int deviceType, const std::string& locale) {
  for (std::size_t position : arrangedPositions(RecordTable::users)) {
    ZRKConfiguredUser& user = configuredUsers_[position];
    if (user.userName() != userName) continue;
    // Each field is written only when it differs, and a save runs only if at least one did, so a
    // repeated identical report stores nothing.
    bool changed = false;
    if (user.pushNotificationToken() != pushNotificationToken) {
      user.setPushNotificationToken(pushNotificationToken);
      changed = true;
    }
    if (user.deviceType() != deviceType) {
      user.setDeviceType(deviceType);
      changed = true;
    }
    if (user.userLocale() != locale) {
      user.setUserLocale(locale);
      changed = true;
    }
    // Returns whether anything changed; false also covers a name that matches no user.
    if (changed) saveConfig(true, false);
    return changed;
  }
  return false;
}

// ---- Groups ---------------------------------------------------------------

CommandResult ZRKConfiguration::setGroupName(int groupNumber, std::string name) {
  ZRKConfiguredGroup* group = findGroup(groupNumber);
  if (!group) return unknownGroup(groupNumber);
  name = stripControlAndFormat(name);
  // Validated after stripping, and checked case-insensitively against every other group's name as
  // shown.
  if (auto error = group->validateGroupName(name)) return CommandResult::refusedBy(*error);
  for (std::size_t position : arrangedPositions(RecordTable::groups)) {
    const ZRKConfiguredGroup& other = configuredGroups_[position];
    if (&other != group && sameIgnoringCase(other.groupName(), name)) {
      return CommandResult::refused("Duplicate Group Name", "You have two groups named '" + other.groupName() +
                                                                "'\n\nAll group names must be unique");
    }
  }
  group->setGroupName(std::move(name));
  // Every user is passed through verifyUserContainsAllGroups after the rename, before the save.
  for (ZRKConfiguredUser& user : configuredUsers_) verifyUserContainsAllGroups(user);
  return saved();
}

CommandResult ZRKConfiguration::setGroupChannel(int groupNumber, std::size_t slot, std::string label) {
  ZRKConfiguredGroup* group = findGroup(groupNumber);
  if (!group) return unknownGroup(groupNumber);
  if (slot >= ZRKConfiguredGroup::kSlotCount) return unknownSlot(slot);
  // The label is stored without checks; it need not name an existing channel.
  group->setGroupChannel(slot, std::move(label));
  for (ZRKConfiguredGroup& g : configuredGroups_) {
    for (std::size_t s = 0; s < ZRKConfiguredGroup::kSlotCount; ++s) {
      // Every slot of every group, not just the edited one, gets its number re-resolved from its
      // label, so numbers lagging behind earlier label edits are settled here too.
      g.setGroupChannelInt(s, channelIndexForLabel(g.groupChannel(s)));
    }
  }
  return saved();
}

// ---- Program feeds --------------------------------------------------------

CommandResult ZRKConfiguration::setFeedSource(int pfNumber, std::string source) {
  ZRKConfiguredPF* feed = findFeed(pfNumber);
  if (!feed) return unknownFeed(pfNumber);
  // The source is stored as given, then every feed's source index is recomputed from its source
  // text.
  feed->setFeedSource(std::move(source));
  for (ZRKConfiguredPF& f : configuredPFs_)
    f.setFeedSourceIndex(ZRKConfiguredPF::feedSourceIndexForSource(f.feedSource()));
  return saved();
}

CommandResult ZRKConfiguration::setFeedDefault(int pfNumber, bool isDefault) {
  ZRKConfiguredPF* feed = findFeed(pfNumber);
  if (!feed) return unknownFeed(pfNumber);
  // The feed's index in configuredPFs_ comes from its address in the vector's storage; setDefault
  // receives that index.
  setDefault(configuredPFs_, static_cast<std::size_t>(feed - configuredPFs_.data()), isDefault);
  // Users' feed strings are rebuilt because which feed is the default may have changed, and
  // forceNewLoginInfo_ is set before the save.
  setUserProgramFeedStrings();
  forceNewLoginInfo_ = true;
  return saved();
}

CommandResult ZRKConfiguration::setFeedName(int pfNumber, std::string name) {
  ZRKConfiguredPF* feed = findFeed(pfNumber);
  if (!feed) return unknownFeed(pfNumber);
  // The name is validated as given, without the stripping the other name setters apply.
  if (auto error = feed->validateFeedName(name)) return CommandResult::refusedBy(*error);
  feed->setFeedName(std::move(name));
  return saved();
}

CommandResult ZRKConfiguration::setFeedInputLevel(int pfNumber, std::string level) {
  ZRKConfiguredPF* feed = findFeed(pfNumber);
  if (!feed) return unknownFeed(pfNumber);
  feed->setFeedInputLevelString(std::move(level));
  return saved();
}

// ---- Order ----------------------------------------------------------------

CommandResult ZRKConfiguration::reorderRows(RecordTable table, const std::vector<std::size_t>& newOrder) {
  // The generic lambda runs on whichever record vector withRecords picks for the table, so one
  // body serves users, channels, groups and feeds.
  auto apply = [&](auto& records) {
    // Rejected before anything moves, so a bad order leaves the table as it was.
    if (!isPermutation(records, newOrder)) {
      return CommandResult::refused("Invalid Row Order", "The new order must name every row exactly once");
    }
    permute(records, newOrder);
    // Rows shown in another order are no edit: nothing is stored, pushed
    // or backed up. The next accepted edit saves the lists in this order.
    return CommandResult{};
  };
  return withRecords(table, apply);
}

CommandResult ZRKConfiguration::moveRows(RecordTable table, const std::vector<std::size_t>& rows, std::size_t dropRow) {
  auto apply = [&](auto& records) {
    // Sorted and deduplicated, so the rows can arrive in any order and a row named twice is moved
    // once; an empty list or any row past the end is refused.
    std::vector<std::size_t> moved(rows);
    std::sort(moved.begin(), moved.end());
    moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
    if (moved.empty() || moved.back() >= records.size()) {
      return CommandResult::refused("Invalid Row Order", "The rows to move must be rows of the table");
    }
    // A drop point past the end is clamped to the end, which appends the moved records there.
    std::size_t insertAt = std::min(dropRow, records.size());
    std::size_t movedFromBelow = 0;
    CommandResult result;
    // From the last row up: a record taken from above the drop point pulls
    // it up by one; one taken from below is found further down by the
    // records already moved above it.
    for (auto row = moved.rbegin(); row != moved.rend(); ++row) {
      std::size_t removeAt = *row;
      if (*row >= insertAt) {
        // With rows {3, 4} dropped at 1, row 4 goes to position 1 and shifts old row 3 down to 4,
        // so the second pass takes it from 3 + 1.
        removeAt += movedFromBelow;
        ++movedFromBelow;
      } else {
        --insertAt;
      }
      auto record = std::move(records[removeAt]);
      records.erase(records.begin() + static_cast<std::ptrdiff_t>(removeAt));
      records.insert(records.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(record));
      // Each move is kept at once: a drag cut short leaves the records moved
      // so far stored in their new places.
      result.save = saveConfig(false, true);
      if (result.save.performed) ++result.saveCount;
    }
    // insertAt ends as the new position of the first moved record, 1 in the trace above.
    result.identifier = static_cast<int>(insertAt);
    return result;
  };
  return withRecords(table, apply);
}

// ---- Creating and deleting ------------------------------------------------

CommandResult ZRKConfiguration::createUser() {
  // A new user is refused while any existing user is still invalid, so at most one incomplete
  // entry exists.
  if (std::any_of(configuredUsers_.begin(), configuredUsers_.end(),
                  [](const ZRKConfiguredUser& u) { return !u.isValid(); })) {
    return CommandResult::refused(kInvalidEntryTitle, kInvalidEntryText);
  }
  // The user is built with defaults, given the next identifier and all groups, and appended
  // without a save; its identifier is returned so the caller can find it.
  ZRKConfiguredUser user;
  // Users are told apart by identifier; one without is unreachable.
  if (!createNewUserIDForUser(user)) {
    return CommandResult::refused("User Limit Reached",
                                  "You cannot configure more than " + std::to_string(kMaxUsers) + " users in Talvo");
  }
  verifyUserContainsAllGroups(user);
  CommandResult result;
  result.identifier = user.userID();
  configuredUsers_.push_back(std::move(user));
  return result;
}

CommandResult ZRKConfiguration::insertUser(ZRKConfiguredUser user, std::size_t row) {
  // The incoming name is stripped before validation and before the case-insensitive duplicate
  // check against every shown user.
  user.setUserName(stripControlAndFormat(user.userName()));
  if (!user.isValid()) return CommandResult::refused(kInvalidEntryTitle, kInvalidEntryText);
  const std::vector<std::size_t> shown = arrangedPositions(RecordTable::users);
  for (std::size_t position : shown) {
    const ZRKConfiguredUser& other = configuredUsers_[position];
    if (sameIgnoringCase(other.userName(), user.userName())) {
      return CommandResult::refused("Duplicate User Name",
                                    "You have already configured a user named " + other.userName());
    }
  }
  if (!createNewUserIDForUser(user)) {
    return CommandResult::refused("User Limit Reached",
                                  "You cannot configure more than " + std::to_string(kMaxUsers) + " users in Talvo");
  }
  // The inserted copy always starts disabled and offline, whatever the source record held.
  user.setEnabled(false);
  // Pushes for that device would reach the copied user's phone.
  user.setPushNotificationToken("");
  user.setDeviceType(0);
  user.setUserLocale("");
  user.setOnlineStatus(0);
  verifyUserContainsAllGroups(user);
  // Group memberships are first completed against the current groups, then trimmed of groups that
  // no longer exist, before setHashValues runs.
  removeUnnecessaryGroups(user);
  user.setHashValues();
  CommandResult result;
  result.identifier = user.userID();
  // In the list just after the record shown above it, so that a list shown
  // as it is shows it at that row too; a sorted table is told where.
  row = std::min(row, shown.size());
  // With shown positions [2, 0, 1] and row 2, the user is stored at index 1, right after the
  // stored record at shown row 1. Row 0 always stores it first. The positions are taken before the
  // insert, so later indices shift by one afterwards.
  const std::size_t position = row == 0 ? 0 : shown[row - 1] + 1;
  configuredUsers_.insert(configuredUsers_.begin() + static_cast<std::ptrdiff_t>(position), std::move(user));
  if (arrangement_) arrangement_->recordInserted(RecordTable::users, position, row);
  return saved(std::move(result));
}

CommandResult ZRKConfiguration::deleteUsers(const std::vector<int>& userIDs) {
  // A set, so a repeated identifier is counted once and lookups in both passes ignore duplicates.
  const std::set<int> chosen(userIDs.begin(), userIDs.end());
  bool any = false;
  // The alert names the first chosen user that is still enabled, in the
  // order shown.
  for (std::size_t position : arrangedPositions(RecordTable::users)) {
    const ZRKConfiguredUser& user = configuredUsers_[position];
    if (!chosen.contains(user.userID())) continue;
    any = true;
    // One enabled, valid user among the chosen refuses the whole delete, so nothing is removed;
    // chosen users that fail isValid can be deleted even while enabled.
    if (user.isValid() && user.enabled()) {
      return CommandResult::refused("Remove User Error", "You cannot delete user '" + user.userName() +
                                                             "' because they are still enabled.\n\nPlease disable "
                                                             "this user before deleting");
    }
  }
  // No chosen identifier matched a user, so nothing changes and no save runs.
  if (!any) return CommandResult::ignored();
  std::erase_if(configuredUsers_, [&](const ZRKConfiguredUser& user) { return chosen.contains(user.userID()); });
  return saved();
}

CommandResult ZRKConfiguration::createChannel() {
  // Built once because two checks share it: the channel count, and running out of free numbers
  // below kMaxChannels.
  const CommandResult limit =
      CommandResult::refused("Virtual Channel Limit Reached", "You cannot configure more than " +
                                                                  std::to_string(ZRKConfiguredChannel::kMaxChannels) +
                                                                  " virtual channels in Talvo");
  if (configuredChannels_.size() >= static_cast<std::size_t>(ZRKConfiguredChannel::kMaxChannels)) return limit;
  // While any channel is invalid no new one is made, keeping at most one incomplete channel.
  if (std::any_of(configuredChannels_.begin(), configuredChannels_.end(),
                  [](const ZRKConfiguredChannel& c) { return !c.isValid(); })) {
    return CommandResult::refused(kInvalidEntryTitle, kInvalidEntryText);
  }
  // The new channel takes the lowest unused number, so deleting channel 2 of 0..4 makes the next
  // created channel number 2 again.
  const std::optional<int> number = lowestFreeNumber(configuredChannels_, kMaxChannelNumber,
                                                     [](const ZRKConfiguredChannel& c) { return c.channelNumber(); });
  if (!number) return limit;
  ZRKConfiguredChannel channel;
  channel.setChannelNumber(*number);
  configuredChannels_.push_back(std::move(channel));
  CommandResult result;
  result.identifier = *number;
  return result;
}

CommandResult ZRKConfiguration::deleteChannel(int channelNumber) {
  ZRKConfiguredChannel* channel = findChannel(channelNumber);
  if (!channel) return unknownChannel(channelNumber);
  // Deleting is refused once the count is at kMinChannels or below.
  if (configuredChannels_.size() <= static_cast<std::size_t>(kMinChannels)) {
    return CommandResult::refused(
        "Minimum Number of Channels Required",
        "You must have at least " + std::to_string(kMinChannels) + " channels configured in Talvo");
  }
  // The slot's number is what the engine and the users' masks use; a slot
  // label can lag behind it, and a number can lag behind its label until the
  // next slot edit resolves it, so either one holds the channel.
  const bool labelNamesIt = !isReservedChannelLabel(channel->fullLabel());
  for (const ZRKConfiguredGroup& group : configuredGroups_) {
    for (std::size_t slot = 0; slot < kPresentedGroupSlots; ++slot) {
      if (group.groupChannelInt(slot) == channelNumber ||
          (labelNamesIt && sameIgnoringCase(group.groupChannel(slot), channel->fullLabel()))) {
        return CommandResult::refused("Channel Currently in Use",
                                      "This channel is currently being used by group '" + group.groupName() +
                                          "'. This channel must be removed from all groups before it can be deleted.");
      }
    }
  }
  // Copied before the erase so the feed check below does not read a removed record; an empty label
  // matches no feed.
  const std::string label = channel->fullLabel();
  if (!label.empty()) {
    for (ZRKConfiguredPF& feed : configuredPFs_) {
      if (sameIgnoringCase(feed.feedSource(), label)) {
        feed.setFeedSource(std::string(kFeedOffText));
        // The feed is switched off and its source index set to -1.
        feed.setFeedSourceIndex(-1);
      }
    }
  }
  // Slots 7 and 8 may still hold it; a later channel with the same number
  // must not appear there.
  for (ZRKConfiguredGroup& group : configuredGroups_) {
    for (std::size_t slot = kPresentedGroupSlots; slot < ZRKConfiguredGroup::kSlotCount; ++slot) {
      if (group.groupChannelInt(slot) == channelNumber) {
        group.setGroupChannel(slot, std::string(kNotAssignedText));
        group.setGroupChannelInt(slot, -1);
      }
    }
  }
  // The channel's index comes from its address in the vector's storage; saved() runs only after
  // the groups and feeds no longer name it.
  configuredChannels_.erase(configuredChannels_.begin() + (channel - configuredChannels_.data()));
  return saved();
}

CommandResult ZRKConfiguration::createGroup() {
  // Checks every pair of groups; a case-insensitive name clash makes the command quietly ignored,
  // adding nothing.
  for (std::size_t i = 0; i < configuredGroups_.size(); ++i) {
    for (std::size_t j = i + 1; j < configuredGroups_.size(); ++j) {
      // Reported by the naming rule when it arose.
      if (sameIgnoringCase(configuredGroups_[i].groupName(), configuredGroups_[j].groupName())) {
        return CommandResult::ignored();
      }
    }
  }
  const CommandResult limit = CommandResult::refused(
      "Group Limit Reached",
      "You cannot configure more than " + std::to_string(ZRKConfiguredGroup::kMaxGroups) + " groups in Talvo");
  if (configuredGroups_.size() >= static_cast<std::size_t>(ZRKConfiguredGroup::kMaxGroups)) return limit;
  if (std::any_of(configuredGroups_.begin(), configuredGroups_.end(),
                  [](const ZRKConfiguredGroup& g) { return !g.isValid(); })) {
    return CommandResult::refused(kInvalidEntryTitle, kInvalidEntryText);
  }
  // Numbers run from 0 to kMaxGroups - 1, the lowest free one is taken, and running out gives the
  // same limit refusal as the count check.
  const std::optional<int> number = lowestFreeNumber(configuredGroups_, ZRKConfiguredGroup::kMaxGroups - 1,
                                                     [](const ZRKConfiguredGroup& g) { return g.groupNumber(); });
  if (!number) return limit;
  ZRKConfiguredGroup group;
  group.setGroupNumber(*number);
  // Appended without saving; only the number is returned to the caller.
  configuredGroups_.push_back(std::move(group));
  CommandResult result;
  result.identifier = *number;
  return result;
}

CommandResult ZRKConfiguration::deleteGroup(int groupNumber, bool confirmed) {
  ZRKConfiguredGroup* group = findGroup(groupNumber);
  if (!group) return unknownGroup(groupNumber);
  // The last remaining group cannot be deleted, so at least one group always exists.
  if (configuredGroups_.size() <= 1) {
    return CommandResult::refused("This group cannot be deleted", "You must have at least 1 group configured in Talvo");
  }
  std::string members;
  for (const ZRKConfiguredUser& user : configuredUsers_) {
    const auto& memberships = user.groups();
    auto it = std::find_if(memberships.begin(), memberships.end(),
                           [&](const ZRKConfiguredUserGroup& m) { return m.groupNumber() == groupNumber; });
    if (it == memberships.end()) continue;
    // A user counts as a member only if its membership for this group has talk or listen set on
    // any slot; merely holding the membership does not count.
    bool uses = false;
    for (std::size_t slot = 0; slot < kUserSlots; ++slot)
      uses = uses || it->channelTalk(slot) || it->channelListen(slot);
    if (!uses) continue;
    if (!members.empty()) members += ", ";
    members += user.userName();
  }
  // Users listed by the loop above trigger a confirmation; calling again with confirmed set
  // deletes regardless. With no such users the delete goes ahead at once.
  if (!members.empty() && !confirmed) {
    return CommandResult::confirm(
        "Group Currently in Use",
        "This group is currently being used by the following users '" + members + "'\n\nDelete group anyway?");
  }
  const bool wasSelected = groupNumber == userPreference_.selectedGroup;
  // The group's index comes from its address in the vector's storage; the pointer is not used
  // after this erase.
  configuredGroups_.erase(configuredGroups_.begin() + (group - configuredGroups_.data()));
  // Each user drops its membership in the deleted group.
  for (ZRKConfiguredUser& user : configuredUsers_) removeUnnecessaryGroups(user);
  if (wasSelected) {
    // Starts above every valid number so the smallest remaining group number wins; since at least
    // one group remains, the selection moves to it.
    int lowest = ZRKConfiguredGroup::kMaxGroups;
    for (const ZRKConfiguredGroup& g : configuredGroups_) lowest = std::min(lowest, g.groupNumber());
    if (lowest >= 0 && lowest < ZRKConfiguredGroup::kMaxGroups) userPreference_.selectedGroup = lowest;
    // The users table now shows the new group; its flags, not the deleted
    // group's, are what the next edit writes back.
    changeUsersToActiveGroup();
  }
  return saved();
}

}  // namespace talvo
