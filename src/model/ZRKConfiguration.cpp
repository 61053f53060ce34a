/*
 * Implements the configuration's load, save, upkeep and file export and import over a
 * PreferencesStore. loadConfig reads the preference record and the four record lists. It trims or
 * flags damaged lists, setting aside one copy of the store, then fills in defaults and repairs
 * labels, memberships, identifiers and default feeds. Every save goes through
 * createSaveDictionary: it keeps only valid records, in the order the tables show, and may push
 * them to the engine. saveConfig then writes five values and flushes the store. Commands end in
 * saved(). saveConfig does nothing until finishInit sets initComplete_, and finishInit also makes
 * any save the session start deferred. The backup flag and the last-save time are atomics, so
 * other threads can read them.
 */
#include "model/ZRKConfiguration.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <set>

#include "model/FirstRunDefaults.h"
#include "model/KeyedArchive.h"
#include "model/PreferenceRecordStore.h"
#include "model/RecordFields.h"
#include "model/StringHelpers.h"
#include "platform/Clock.h"
#include "platform/MainExecutor.h"
#include "platform/PreferencesStore.h"

namespace talvo {

namespace {

// Folds only ASCII A–Z, so other bytes must match exactly: "ABc" starts with "ab", while a text
// shorter than the prefix never matches.
bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// The number of records a stored list archive holds, decodable or not.
std::size_t archivedCount(const nlohmann::json& archive) {
  // Zero when the root is missing, is not an object, or has no "array" array.
  const nlohmann::json* root = unwrapRoot(archive);
  if (!root || !root->is_object()) return 0;
  auto it = root->find("array");
  // Counts raw elements, including ones that will not decode, so a decoded count below this number
  // reveals a partial loss.
  return it != root->end() && it->is_array() ? it->size() : 0;
}

template <class T>
struct StoredList {
  // The decoded records, cut to the caller's limit.
  std::vector<T> records;
  // True when the archive failed to decode or fewer records were kept than it held.
  bool damaged = false;
  // The element count of the stored array, for the damage report.
  std::size_t archived = 0;
};

// A list archive that does not decode, decodes only in part, or holds more
// records than a configuration can (the editor never saves more) is damaged:
// what could be read is kept, up to that limit, and the caller keeps the
// store aside. Without the limit a damaged store could hold the start for
// hours, as the load matches every user against every group.
template <class T>
StoredList<T> readStoredList(const PreferencesStore& store, const char* key, std::size_t maxCount) {
  StoredList<T> list;
  const std::optional<nlohmann::json> value = store.value(key);
  // An absent key is neither damaged nor filled here: the caller sees an empty list and applies
  // its own defaults.
  if (!value) return list;
  list.archived = archivedCount(*value);
  std::optional<std::vector<T>> decoded = unarchiveRootArray<T>(*value);
  // A decode failure keeps nothing; records stay empty, so channels and groups fall back to
  // defaults.
  if (!decoded) {
    list.damaged = true;
    return list;
  }
  list.records = std::move(*decoded);
  // Keeps the first maxCount records in stored order. With 70 archived groups and a limit of 64,
  // 64 are kept and the list counts as damaged.
  if (list.records.size() > maxCount) {
    list.records.erase(list.records.begin() + static_cast<std::ptrdiff_t>(maxCount), list.records.end());
  }
  list.damaged = list.records.size() < list.archived;
  return list;
}

// The valid records, in the order of `positions` (list positions).
template <class T>
std::vector<T> validOnly(const std::vector<T>& records, const std::vector<std::size_t>& positions) {
  // Every entry of positions must index records; arrangedPositions guarantees this by returning
  // only permutations. Invalid records are skipped, so the result can be shorter than records.
  std::vector<T> out;
  out.reserve(records.size());
  for (std::size_t position : positions) {
    if (records[position].isValid()) out.push_back(records[position]);
  }
  return out;
}

template <class T>
std::vector<T> validOnly(const std::vector<T>& records) {
  // The identity order 0..n-1: records in list order.
  std::vector<std::size_t> positions(records.size());
  std::iota(positions.begin(), positions.end(), 0);
  return validOnly(records, positions);
}

// With count 3, {2,0,1} passes, while {0,0,2} fails on the repeat and {0,1} fails on its size.
bool isPermutationOf(const std::vector<std::size_t>& order, std::size_t count) {
  if (order.size() != count) return false;
  std::vector<bool> seen(count, false);
  for (std::size_t position : order) {
    if (position >= count || seen[position]) return false;
    seen[position] = true;
  }
  return true;
}

// The membership of the lowest group number below 64, scanned in list order.
const ZRKConfiguredUserGroup* lowestMembership(const ZRKConfiguredUser& user) {
  // Memberships outside 0..kMaxGroups-1 are ignored. The comparison is strict, so on equal numbers
  // the earlier membership wins. Returns nullptr when no membership is in range.
  const ZRKConfiguredUserGroup* lowest = nullptr;
  for (const ZRKConfiguredUserGroup& membership : user.groups()) {
    const int number = membership.groupNumber();
    if (number < 0 || number >= ZRKConfiguredGroup::kMaxGroups) continue;
    if (!lowest || number < lowest->groupNumber()) lowest = &membership;
  }
  return lowest;
}

std::vector<ZRKConfiguredChannel> sortedByNumber(std::vector<ZRKConfiguredChannel> channels) {
  // A stable sort, so channels that compare equal keep their list order.
  std::stable_sort(channels.begin(), channels.end(), [](const ZRKConfiguredChannel& a, const ZRKConfiguredChannel& b) {
    return ZRKConfiguredChannel::compareByChannelNumber(a, b) < 0;
  });
  return channels;
}

// The first record in list order that the predicate accepts, or nullptr;
// const or not as the list is.
template <class List, class Predicate>
auto firstMatch(List& list, Predicate predicate) -> decltype(&*list.begin()) {
  // The return type follows the list, so a const list yields a const pointer. The pointer is
  // invalidated by any insertion or erasure in that vector.
  auto it = std::find_if(list.begin(), list.end(), predicate);
  return it == list.end() ? nullptr : &*it;
}
template <class List>
auto firstWithUserID(List& users, int userID) {
  return firstMatch(users, [&](const ZRKConfiguredUser& u) { return u.userID() == userID; });
}
template <class List>
auto firstWithChannelNumber(List& channels, int number) {
  return firstMatch(channels, [&](const ZRKConfiguredChannel& c) { return c.channelNumber() == number; });
}
template <class List>
auto firstWithGroupNumber(List& groups, int number) {
  return firstMatch(groups, [&](const ZRKConfiguredGroup& g) { return g.groupNumber() == number; });
}
template <class List>
auto firstWithPfNumber(List& feeds, int number) {
  return firstMatch(feeds, [&](const ZRKConfiguredPF& f) { return f.pfNumber() == number; });
}

}  // namespace

// ---- Small types ----------------------------------------------------------

std::string_view backupIndicatorImage(BackupIndicator indicator) {
  // none, and any value outside the three cases, falls through to the "none" picture.
  switch (indicator) {
    case BackupIndicator::inProgress:
      return "server_status_inprogress";
    case BackupIndicator::connected:
      return "server_status_connected";
    case BackupIndicator::none:
      break;
  }
  return "server_status_none";
}

// The two fixed texts must match whole, in any case. The input prefix needs only a leading match,
// with ASCII case folded.
bool isReservedChannelLabel(std::string_view label) {
  return compareIgnoringCase(label, kNotAssignedText) == 0 || compareIgnoringCase(label, kFeedOffText) == 0 ||
         startsWithIgnoringAsciiCase(label, kAudioInputPrefix);
}

CommandResult CommandResult::refused(std::string title, std::string text) {
  CommandResult result;
  result.status = CommandStatus::refused;
  result.title = std::move(title);
  result.text = std::move(text);
  return result;
}

// The error's description becomes the alert's message text; the informative text stays empty.
CommandResult CommandResult::refusedBy(RecordError error) {
  CommandResult result = refused(error.description);
  result.recordError = std::move(error);
  return result;
}

CommandResult CommandResult::ignored() {
  CommandResult result;
  result.status = CommandStatus::ignored;
  return result;
}

CommandResult CommandResult::confirm(std::string title, std::string text) {
  CommandResult result;
  result.status = CommandStatus::needsConfirmation;
  result.title = std::move(title);
  result.text = std::move(text);
  return result;
}

// ---- State ----------------------------------------------------------------

ZRKConfiguration::ZRKConfiguration(PreferencesStore& store, const Clock& clock, MainExecutor* mainExecutor)
    : store_(store), clock_(clock), mainExecutor_(mainExecutor) {}

void ZRKConfiguration::setBackupIndicatorObserver(std::function<void(BackupIndicator)> observer) {
  backupIndicatorObserver_ = std::move(observer);
}

// Where two records share an identifier, the first in list order is returned.
ZRKConfiguredUser* ZRKConfiguration::findUser(int userID) { return firstWithUserID(configuredUsers_, userID); }
ZRKConfiguredChannel* ZRKConfiguration::findChannel(int channelNumber) {
  return firstWithChannelNumber(configuredChannels_, channelNumber);
}
ZRKConfiguredGroup* ZRKConfiguration::findGroup(int groupNumber) {
  return firstWithGroupNumber(configuredGroups_, groupNumber);
}
ZRKConfiguredPF* ZRKConfiguration::findFeed(int pfNumber) { return firstWithPfNumber(configuredPFs_, pfNumber); }

const ZRKConfiguredUser* ZRKConfiguration::user(int userID) const { return firstWithUserID(configuredUsers_, userID); }
const ZRKConfiguredChannel* ZRKConfiguration::channel(int channelNumber) const {
  return firstWithChannelNumber(configuredChannels_, channelNumber);
}
const ZRKConfiguredGroup* ZRKConfiguration::group(int groupNumber) const {
  return firstWithGroupNumber(configuredGroups_, groupNumber);
}
const ZRKConfiguredPF* ZRKConfiguration::programFeed(int pfNumber) const {
  return firstWithPfNumber(configuredPFs_, pfNumber);
}

// programFeeds, and any value outside the enum, counts the program feeds.
std::size_t ZRKConfiguration::recordCount(RecordTable table) const {
  switch (table) {
    case RecordTable::users:
      return configuredUsers_.size();
    case RecordTable::channels:
      return configuredChannels_.size();
    case RecordTable::groups:
      return configuredGroups_.size();
    case RecordTable::programFeeds:
      break;
  }
  return configuredPFs_.size();
}

std::vector<std::size_t> ZRKConfiguration::arrangedPositions(RecordTable table) const {
  const std::size_t count = recordCount(table);
  // Without an arrangement, or when its order fails the check, the identity order below is used.
  if (arrangement_) {
    std::vector<std::size_t> order = arrangement_->arrangedPositions(table);
    // An arrangement that lost or doubled a record would drop it from the
    // save: the lists as they are serve instead.
    if (isPermutationOf(order, count)) return order;
  }
  std::vector<std::size_t> order(count);
  // With three records this gives {0, 1, 2}.
  std::iota(order.begin(), order.end(), 0);
  return order;
}

void ZRKConfiguration::recordsReplaced() {
  // Lets the tables reset their arrangement, whose old positions no longer match the new lists.
  if (arrangement_) arrangement_->recordsReplaced();
}

int ZRKConfiguration::enabledUserCount() const {
  return static_cast<int>(std::count_if(configuredUsers_.begin(), configuredUsers_.end(),
                                        [](const ZRKConfiguredUser& u) { return u.enabled(); }));
}

// ---- Load -----------------------------------------------------------------

LoadReport ZRKConfiguration::loadConfig() {
  LoadReport report;
  // The preference record is loaded first, since the default channels are built from it.
  PreferenceLoadResult preference = loadUserPreference(store_, clock_.wallNow());
  userPreference_ = std::move(preference.preference);
  report.preferenceDefaulted = preference.usedDefaults;
  report.logLines = std::move(preference.reports);

  // One copy of the store keeps every damaged value; the next save would
  // otherwise replace them with what could be read.
  std::optional<std::filesystem::path> aside;
  // keepCopyAside runs once per load at most. If it fails, aside stays empty, so the next damaged
  // list tries again and its log line carries no path. Example line: "The stored groups could not
  // be read completely (64 of 70 kept)".
  auto reportDamage = [&](const std::string& what, std::size_t kept, std::size_t archived) {
    if (!aside) {
      aside = store_.keepCopyAside(what, clock_.wallNow());
      if (aside) report.keptAside.push_back(*aside);
    }
    std::string line = "The stored " + what + " could not be read completely (" + std::to_string(kept) + " of " +
                       std::to_string(archived) + " kept)";
    if (aside) line += "; the store before this load was kept as " + aside->string();
    report.logLines.push_back(std::move(line));
  };

  StoredList<ZRKConfiguredChannel> channels =
      readStoredList<ZRKConfiguredChannel>(store_, kConfiguredChannelsKey, ZRKConfiguredChannel::kMaxChannels);
  if (channels.damaged) reportDamage("channels", channels.records.size(), channels.archived);
  configuredChannels_ = std::move(channels.records);
  // Covers an absent key, an undecodable archive and an empty stored list alike.
  if (configuredChannels_.empty()) {
    createDefaultChannels(configuredChannels_, userPreference_);
    report.channelsDefaulted = true;
  }

  StoredList<ZRKConfiguredGroup> groups =
      readStoredList<ZRKConfiguredGroup>(store_, kConfiguredGroupsKey, ZRKConfiguredGroup::kMaxGroups);
  if (groups.damaged) reportDamage("groups", groups.records.size(), groups.archived);
  configuredGroups_ = std::move(groups.records);
  // The default group is built from the channels, so the channels must be loaded first.
  if (configuredGroups_.empty()) {
    createDefaultGroup(configuredGroups_, configuredChannels_);
    report.groupDefaulted = true;
  }

  // Runs after both channels and groups exist, because renaming rewrites the group slots that hold
  // a renamed channel.
  for (std::string& line : renameReservedChannelLabels()) report.logLines.push_back(std::move(line));

  StoredList<ZRKConfiguredUser> users = readStoredList<ZRKConfiguredUser>(store_, kConfiguredUsersKey, kMaxUsers);
  if (users.damaged) reportDamage("users", users.records.size(), users.archived);
  configuredUsers_ = std::move(users.records);
  // Memberships are checked against the groups already loaded. A user who both gains and loses
  // memberships counts once.
  for (ZRKConfiguredUser& user : configuredUsers_) {
    const bool added = verifyUserContainsAllGroups(user);
    const bool removed = removeUnnecessaryGroups(user);
    if (added || removed) ++report.membershipsRepaired;
  }
  // Identifiers are compared position by position before and after the repair, to count users
  // whose identifier changed.
  std::vector<int> before;
  for (const ZRKConfiguredUser& user : configuredUsers_) before.push_back(user.userID());
  repairUserIdentifiers(configuredUsers_);
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] != configuredUsers_[i].userID()) ++report.identifiersAssigned;
  }

  StoredList<ZRKConfiguredPF> feeds =
      readStoredList<ZRKConfiguredPF>(store_, kConfiguredProgramFeedsKey, ZRKConfiguredPF::kMaxFeeds);
  if (feeds.damaged) reportDamage("program feeds", feeds.records.size(), feeds.archived);
  configuredPFs_ = std::move(feeds.records);
  // Default program feeds are not created here when the list is empty;
  // createDefaultProgramFeedsIfNeeded does that later.
  report.extraDefaultFeedsCleared = clearExtraDefaultFeeds();
  recordsReplaced();
  return report;
}

std::vector<std::string> ZRKConfiguration::renameReservedChannelLabels() {
  // "N/A" means an empty slot, "OFF" a feed without source, "Audio Input n"
  // a device input. A channel under one of those names would drop out of its
  // slots at the next slot edit (its label reads as empty) and could then be
  // deleted while the engine still used it; renamed, every table, list and
  // slot tells it apart from "none".
  std::vector<std::string> lines;
  // Compares against every channel, the renamed one included, in any case.
  auto labelTaken = [&](std::string_view label) {
    return std::any_of(configuredChannels_.begin(), configuredChannels_.end(),
                       [&](const ZRKConfiguredChannel& c) { return compareIgnoringCase(c.fullLabel(), label) == 0; });
  };
  for (ZRKConfiguredChannel& channel : configuredChannels_) {
    if (!isReservedChannelLabel(channel.fullLabel())) continue;
    // Channel number 4 labelled with a reserved text becomes "Channel 5". If another channel
    // already uses that label, it tries "Channel 5 (2)", then "(3)", and so on.
    const std::string base = "Channel " + std::to_string(channel.channelNumber() + 1);
    std::string label = base;
    for (int n = 2; labelTaken(label); ++n) label = base + " (" + std::to_string(n) + ")";
    // The old label is copied before setFullLabel replaces it, for the log line.
    const std::string old = channel.fullLabel();
    channel.setFullLabel(label);
    for (ZRKConfiguredGroup& group : configuredGroups_) {
      for (std::size_t slot = 0; slot < ZRKConfiguredGroup::kSlotCount; ++slot) {
        // Slots are matched by channel number, so slots that named the channel by its old label
        // now carry the new one.
        if (group.groupChannelInt(slot) == channel.channelNumber()) group.setGroupChannel(slot, label);
      }
    }
    // Numbered from 1, as the channels table shows them.
    lines.push_back("Channel number " + std::to_string(channel.channelNumber() + 1) + " was labelled '" + old +
                    "', a text reserved for \"no channel\" or a device input; it is now labelled '" + label + "'");
  }
  return lines;
}

bool ZRKConfiguration::clearExtraDefaultFeeds() {
  bool seen = false, cleared = false;
  for (ZRKConfiguredPF& feed : configuredPFs_) {
    // The first default feed in list order stays default. With defaults at positions 1 and 3,
    // position 3 is cleared and the function returns true.
    if (!feed.isDefault()) continue;
    if (seen) {
      feed.setIsDefault(false);
      cleared = true;
    }
    seen = true;
  }
  return cleared;
}

// ---- Save -----------------------------------------------------------------

SaveResult ZRKConfiguration::saveConfig(bool reload, bool markBackup) {
  SaveResult result;
  // Before initComplete_ nothing is built, pushed or written, and performed stays false.
  if (!initComplete_) return result;
  // With reload, the engine receives forceNewLoginInfo_ during this call. That is why the flag is
  // cleared only after the dictionary is built.
  const ConfigurationDictionary dictionary = createSaveDictionary(false, reload);
  // Stamped before the writes, so lastConfigurationSave moves even when the store write later
  // fails.
  lastConfigurationSave_.store(clock_.nowSeconds());
  if (markBackup) setDirtyFlagForKavor();
  forceNewLoginInfo_ = false;
  store_.setValue(kPreferencesKey, *dictionary.prefData);
  store_.setValue(kConfiguredUsersKey, *dictionary.userData);
  store_.setValue(kConfiguredChannelsKey, *dictionary.chanData);
  store_.setValue(kConfiguredGroupsKey, *dictionary.groupData);
  store_.setValue(kConfiguredProgramFeedsKey, *dictionary.pfData);
  result.performed = true;
  // The five values are written first and then flushed in one synchronize; its outcome is the save
  // result.
  result.file = store_.synchronize();
  return result;
}

SaveResult ZRKConfiguration::saveUserPreferencesOnly(bool markBackup, bool updateLastSave) {
  // Unlike saveConfig, this does not check initComplete_ and pushes nothing to the engine.
  SaveResult result;
  result.performed = true;
  result.file = saveUserPreference(store_, userPreference_);
  if (updateLastSave) lastConfigurationSave_.store(clock_.nowSeconds());
  if (markBackup) setDirtyFlagForKavor();
  return result;
}

void ZRKConfiguration::setDirtyFlagForKavor() {
  kavorBackupNeeded_.store(true);
  setBackupIndicator();
}

void ZRKConfiguration::clearKavorBackupNeeded() {
  kavorBackupNeeded_.store(false);
  setBackupIndicator();
}

void ZRKConfiguration::setBackupIndicator() {
  // A pending backup shows as in progress, ahead of a configured online backup; otherwise the lamp
  // shows none.
  auto draw = [this] {
    BackupIndicator indicator = BackupIndicator::none;
    if (kavorBackupNeeded_.load())
      indicator = BackupIndicator::inProgress;
    else if (userPreference_.enableOnlineBackup)
      indicator = BackupIndicator::connected;
    if (backupIndicatorObserver_) backupIndicatorObserver_(indicator);
  };
  // The preference record belongs to the main thread.
  if (mainExecutor_)
    mainExecutor_->runOnMainThread(draw);
  else
    draw();
}

// ---- Session start --------------------------------------------------------

bool ZRKConfiguration::createDefaultProgramFeedsIfNeeded() {
  // Creates feeds only into an empty list. The save waits for finishInit, because saveConfig
  // refuses before initComplete_.
  if (!configuredPFs_.empty()) return false;
  createDefaultPF(configuredPFs_, userPreference_, inputArray_, nullptr);
  saveAfterInit_ = true;
  return true;
}

void ZRKConfiguration::pushInitialConfiguration() {
  // Without an engine nothing is sent. Unlike pushToEngine, this sends the unfiltered lists in
  // list order, and never forces new login information.
  if (!engine_) return;
  engine_->setNewGroups(configuredGroups_);
  engine_->setNewPossibleUsers(configuredUsers_, false);
  engine_->setNewChannels(configuredChannels_);
  engine_->setUsedGPIO(configuredUsers_, configuredChannels_);
  engine_->setNewPFs(configuredPFs_);
  engine_->generateUserJSON();
}

SaveResult ZRKConfiguration::finishInit() {
  // Set first: saveConfig would otherwise return without saving.
  initComplete_ = true;
  if (!saveAfterInit_) return {};
  // Cleared before saving, so a second finishInit saves nothing. When no save was pending, the
  // result has performed false.
  saveAfterInit_ = false;
  return saveConfig(true, true);
}

// ---- Upkeep ---------------------------------------------------------------

bool ZRKConfiguration::createNewUserIDForUser(ZRKConfiguredUser& user) const {
  // Identifiers outside 0..kMaxUsers-1 are ignored. A user already in the list marks its own
  // identifier as taken. With users holding 0, 1 and 3, the user gets 2.
  std::array<bool, kMaxUsers> taken{};
  for (const ZRKConfiguredUser& other : configuredUsers_) {
    const int id = other.userID();
    if (id >= 0 && id < kMaxUsers) taken[static_cast<std::size_t>(id)] = true;
  }
  auto freeID = std::find(taken.begin(), taken.end(), false);
  if (freeID == taken.end()) return false;
  user.setUserID(static_cast<int>(freeID - taken.begin()));
  return true;
}

bool ZRKConfiguration::verifyUserContainsAllGroups(ZRKConfiguredUser& user) const {
  // Works on a copy and writes it back only when something was added.
  std::vector<ZRKConfiguredUserGroup> memberships = user.groups();
  bool added = false;
  for (const ZRKConfiguredGroup& group : configuredGroups_) {
    if (!group.isValid()) continue;
    const int number = group.groupNumber();
    const bool present = std::any_of(memberships.begin(), memberships.end(),
                                     [&](const ZRKConfiguredUserGroup& m) { return m.groupNumber() == number; });
    if (present) continue;
    ZRKConfiguredUserGroup membership(number);
    // Only the selected group's new membership takes the user's current talk and listen flags; the
    // others start as constructed.
    if (number == userPreference_.selectedGroup) user.copyTalkAndListenToGroup(membership);
    memberships.push_back(membership);
    added = true;
  }
  if (added) user.setGroups(std::move(memberships));
  return added;
}

bool ZRKConfiguration::removeUnnecessaryGroups(ZRKConfiguredUser& user) const {
  // A repeated membership (a damaged file or store) is dropped as well: the
  // first one is the one the users table shows, and the repeats would carry
  // the user past the memberships a file may hold once the missing groups
  // are added, so that the import would refuse the configuration's export.
  std::vector<ZRKConfiguredUserGroup> kept;
  std::set<int> seen;
  // Memberships [3, 5, 3, 9], with groups 3 and 5 valid, become [3, 5]: the repeated 3 and the
  // missing 9 are dropped.
  for (const ZRKConfiguredUserGroup& membership : user.groups()) {
    const int number = membership.groupNumber();
    const bool groupExists =
        std::any_of(configuredGroups_.begin(), configuredGroups_.end(),
                    [&](const ZRKConfiguredGroup& g) { return g.isValid() && g.groupNumber() == number; });
    if (groupExists && seen.insert(number).second) kept.push_back(membership);
  }
  // An equal size means nothing was dropped, so the user is left untouched.
  if (kept.size() == user.groups().size()) return false;
  user.setGroups(std::move(kept));
  return true;
}

int ZRKConfiguration::getDefaultProgramFeed() const {
  auto it = std::find_if(configuredPFs_.begin(), configuredPFs_.end(),
                         [](const ZRKConfiguredPF& f) { return f.isDefault(); });
  // 0 also names "no default feed", so a feed numbered 0 cannot be told apart from none here.
  return it == configuredPFs_.end() ? 0 : it->pfNumber();
}

void ZRKConfiguration::setUserProgramFeedStrings() {
  const int defaultFeed = getDefaultProgramFeed();
  for (ZRKConfiguredUser& user : configuredUsers_) user.setPFString(defaultFeed);
}

int ZRKConfiguration::channelIndexForLabel(std::string_view label) const {
  // An empty slot ("N/A") must never resolve to a channel, even one that an
  // older configuration labelled so.
  if (isReservedChannelLabel(label)) return -1;
  auto it = std::find_if(configuredChannels_.begin(), configuredChannels_.end(),
                         [&](const ZRKConfiguredChannel& c) { return compareIgnoringCase(c.fullLabel(), label) == 0; });
  // Returns the channel's number, not its position in the list.
  return it == configuredChannels_.end() ? -1 : it->channelNumber();
}

void ZRKConfiguration::changeUsersToActiveGroup() {
  const int selected = userPreference_.selectedGroup;
  for (ZRKConfiguredUser& user : configuredUsers_) {
    const auto& memberships = user.groups();
    auto it = std::find_if(memberships.begin(), memberships.end(),
                           [&](const ZRKConfiguredUserGroup& m) { return m.groupNumber() == selected; });
    // Users without a membership of the selected group keep their current flags.
    if (it != memberships.end()) user.copyGroupToTalkAndListen(*it);
  }
}

CommandResult ZRKConfiguration::changeGroup(std::string_view groupName) {
  auto it = std::find_if(configuredGroups_.begin(), configuredGroups_.end(), [&](const ZRKConfiguredGroup& g) {
    return compareIgnoringCase(g.groupName(), groupName) == 0;
  });
  // An unknown name is ignored, without a save. A known name always saves, even when that group
  // was already selected.
  if (it == configuredGroups_.end()) return CommandResult::ignored();
  userPreference_.selectedGroup = it->groupNumber();
  changeUsersToActiveGroup();
  return saved();
}

CommandResult ZRKConfiguration::saved(CommandResult result) {
  // Saves with a push and a pending backup. The status passed in, applied by default, is kept.
  result.save = saveConfig(true, true);
  return result;
}

// ---- Dictionary and push --------------------------------------------------

ConfigurationDictionary ZRKConfiguration::createSaveDictionary(bool forFile, bool reloadActiveConfig) {
  // The records as the tables show them: after a sort, the next save
  // stores (and the engine and a backup receive) the sorted order.
  std::vector<ZRKConfiguredUser> users = validOnly(configuredUsers_, arrangedPositions(RecordTable::users));
  // Validity filtering and arrangement come first, so a file sees only the rows shown, in the
  // order shown.
  std::vector<ZRKConfiguredChannel> channels = validOnly(configuredChannels_, arrangedPositions(RecordTable::channels));
  // A copy: label changes made for a file never reach the live preference.
  ZRKUserPreference preference = userPreference_;
  if (forFile) {
    // The file's users carry the flags of their main (lowest) group in their
    // own six slots; the live users keep showing the selected group.
    for (ZRKConfiguredUser& user : users) {
      // Changes only the copies in users, so the live users keep the selected group's flags.
      if (const ZRKConfiguredUserGroup* lowest = lowestMembership(user)) user.copyGroupToTalkAndListen(*lowest);
    }
    // Sorted after filtering. Equal numbers keep the arranged order, since the sort is stable.
    channels = sortedByNumber(std::move(channels));
    // Stops at the shorter of the two. With fewer channels than legacy labels, the remaining
    // labels keep their old text.
    for (std::size_t i = 0; i < preference.channelLabel.size() && i < channels.size(); ++i) {
      preference.channelLabel[i] = channels[i].fullLabel();
    }
  }
  std::vector<ZRKConfiguredGroup> groups = validOnly(configuredGroups_, arrangedPositions(RecordTable::groups));
  std::vector<ZRKConfiguredPF> feeds = validOnly(configuredPFs_, arrangedPositions(RecordTable::programFeeds));

  ConfigurationDictionary dictionary;
  dictionary.userData = archiveRootArray(users);
  dictionary.prefData = archiveRootObject(preference);
  dictionary.chanData = archiveRootArray(channels);
  dictionary.groupData = archiveRootArray(groups);
  dictionary.pfData = archiveRootArray(feeds);
  // The engine receives exactly the filtered, arranged vectors that are archived.
  if (reloadActiveConfig) pushToEngine(users, channels, groups, feeds);
  return dictionary;
}

void ZRKConfiguration::pushToEngine(const std::vector<ZRKConfiguredUser>& users,
                                    const std::vector<ZRKConfiguredChannel>& channels,
                                    const std::vector<ZRKConfiguredGroup>& groups,
                                    const std::vector<ZRKConfiguredPF>& feeds) {
  // Unlike the initial push, this sends the server name and honours forceNewLoginInfo_.
  if (!engine_) return;
  engine_->newServerName(userPreference_.serverName);
  engine_->setNewGroups(groups);
  engine_->setNewPossibleUsers(users, forceNewLoginInfo_);
  engine_->setNewChannels(channels);
  engine_->setUsedGPIO(users, channels);
  engine_->setNewPFs(feeds);
  engine_->generateUserJSON();
}

// ---- Configuration file ---------------------------------------------------

FileOperationResult ZRKConfiguration::exportConfigurationFile(const std::filesystem::path& path) {
  FileOperationResult result;
  // A file dictionary, without a push to the engine.
  const ConfigurationDictionary dictionary = createSaveDictionary(true, false);
  const std::string text = configurationFileText(dictionary);
  // A file the import would refuse is no backup: say so instead of writing it.
  if (auto refusal = configurationReadBackRefusal(dictionary, text)) {
    result.title = "Configuration Export Failed";
    result.text = std::move(*refusal);
    return result;
  }
  // The file holds passwords.
  const FileResult written = writeFileAtomically(path, text, 0600);
  if (!written) {
    result.title = "Configuration Export Failed";
    result.text = written.error;
    return result;
  }
  // Rebuilds the same channel order the file used, and updates the live legacy labels only after a
  // successful write. These labels are not saved here.
  const std::vector<ZRKConfiguredChannel> channels =
      sortedByNumber(validOnly(configuredChannels_, arrangedPositions(RecordTable::channels)));
  for (std::size_t i = 0; i < userPreference_.channelLabel.size() && i < channels.size(); ++i) {
    userPreference_.channelLabel[i] = channels[i].fullLabel();
  }
  result.ok = true;
  result.title = "Configuration Export Complete";
  result.text = "The configuration was saved to '" + path.string() + "'";
  return result;
}

RestoreReport ZRKConfiguration::importConfigurationFile(const std::filesystem::path& path, bool restoreHardwareConfig) {
  RestoreReport report;
  // Reading stops at kMaxConfigurationFileBytes. A read error and a missing file are reported
  // separately, with different messages.
  const FileContents contents = readWholeFile(path, kMaxConfigurationFileBytes);
  if (!contents.ok || !contents.exists) {
    report.error = contents.ok ? "The file '" + path.string() + "' does not exist" : contents.error;
    return report;
  }
  std::string error;
  // A text that does not parse is reported with the parser's reason and the path, and nothing
  // changes.
  const std::optional<ConfigurationDictionary> dictionary = configurationDictionaryFromText(contents.data, &error);
  if (!dictionary) {
    report.error = "'" + path.string() + "': " + error;
    return report;
  }
  // The restore itself decides what is replaced, saved and pushed.
  return restoreConfigurationDictionary(*dictionary, restoreHardwareConfig, RestoreSource::localFile);
}

}  // namespace talvo
