#pragma once

// The configuration the server runs with: the preference record and the four
// record lists that the settings tables show (users, channels, groups,
// program feeds), their load from and save to the preferences store, the
// configuration dictionary and its push to the engine, the configuration
// file, restore, CSV user lists, and the editing rules as commands.
//
// Commands. Every change the settings window makes goes through one command
// here. A command names the records it changes by their identifiers (users
// by userID, channels by channelNumber, groups by groupNumber, program feeds
// by pfNumber; "first match" in list order where an identifier is held
// twice), applies the editing rules, and returns its outcome: applied,
// refused (with the alert's message and informative text, or the record's
// validation error), ignored (nothing to do, nothing said) or waiting for a
// confirmation (with the question to ask). An applied command saves the
// configuration once (which pushes it to the engine once and marks an online
// backup as pending), unless the rule says it saves nothing; a refused one
// changes nothing.
//
// Order. The settings tables show each list in an arrangement of their own
// (a header sort arranges rows without moving records). What the user sees
// is what counts: every rule that walks records to name one (the refused
// deletion, the duplicate-name alerts), the paste position, the engine's
// reports by user name and every save, export, push and backup read the
// records in the order shown (RecordArrangement). So a sort alone saves
// nothing, and the next save stores the order shown. Without an
// arrangement the lists show as they are. Dragging rows moves the records
// themselves and saves at once.
//
// Threads: everything runs on the main thread, except kavorBackupNeeded()
// and lastConfigurationSave(), which the housekeeping tick reads from its own
// queue, and setBackupIndicator(), which may be called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ConfigurationDictionary.h"
#include "model/ConfigurationEngine.h"
#include "model/RecordError.h"
#include "model/ZRKConfiguredChannel.h"
#include "model/ZRKConfiguredGroup.h"
#include "model/ZRKConfiguredPF.h"
#include "model/ZRKConfiguredUser.h"
#include "model/ZRKUserPreference.h"
#include "platform/AtomicFile.h"

namespace talvo {

class Clock;
class MainExecutor;
class PreferencesStore;

// Preferences-store keys of the four record lists ("Preferences" and
// "ResetInterval" are in PreferenceRecordStore.h).
inline constexpr const char* kConfiguredUsersKey = "ConfiguredUsers";
inline constexpr const char* kConfiguredChannelsKey = "ConfiguredChannels";
inline constexpr const char* kConfiguredGroupsKey = "ConfiguredGroups";
inline constexpr const char* kConfiguredProgramFeedsKey = "ConfiguredProgramFeeds";

inline constexpr int kMinChannels = 6;
inline constexpr int kMaxUsers = ZRKConfiguredUser::kMaxUserID + 1;
// The client protocol's port where the preference holds none.
inline constexpr int kDefaultUdpPort = 20101;

// The online-backup status lamp.
enum class BackupIndicator { inProgress, connected, none };
// "server_status_inprogress", "server_status_connected", "server_status_none".
std::string_view backupIndicatorImage(BackupIndicator indicator);

// Texts that name something else than a channel where a channel label is
// expected: an empty group slot, a program feed without source, a feed's
// device input. They cannot be channel labels.
bool isReservedChannelLabel(std::string_view label);

enum class RecordTable { users, channels, groups, programFeeds };

// How the settings tables show the record lists; main thread only.
class RecordArrangement {
 public:
  virtual ~RecordArrangement() = default;
  // For each row shown, the position in the list of the record shown there.
  virtual std::vector<std::size_t> arrangedPositions(RecordTable table) = 0;
  // A record was put into the list at `position`, to be shown at `row`.
  virtual void recordInserted(RecordTable table, std::size_t position, std::size_t row) = 0;
  // Every list was replaced as a whole (a load, a restore).
  virtual void recordsReplaced() = 0;
};

struct SaveResult {
  bool performed = false;  // false before the session start has finished
  FileResult file;         // the store write, when performed
};

enum class CommandStatus { applied, refused, ignored, needsConfirmation };

struct CommandResult {
  CommandStatus status = CommandStatus::applied;
  // The alert: message text and informative text (a refusal, or the
  // question of a confirmation). A record's validation error gives its
  // description as the message text.
  std::string title;
  std::string text;
  std::optional<RecordError> recordError;
  // The identifier of a created record.
  int identifier = -1;
  SaveResult save;
  // Writes of the store that the command made (a drag writes once for each
  // record it moves).
  int saveCount = 0;

  bool applied() const { return status == CommandStatus::applied; }

  static CommandResult refused(std::string title, std::string text = {});
  static CommandResult refusedBy(RecordError error);
  static CommandResult ignored();
  static CommandResult confirm(std::string title, std::string text);
};

struct LoadReport {
  std::vector<std::string> logLines;             // what the log receives, the reset interval line included
  std::vector<std::filesystem::path> keptAside;  // copies of a store with a damaged value
  bool preferenceDefaulted = false;
  bool channelsDefaulted = false;
  bool groupDefaulted = false;
  int identifiersAssigned = 0;  // users given a new identifier
  int membershipsRepaired = 0;  // users whose memberships were completed or pruned
  bool extraDefaultFeedsCleared = false;
};

enum class RestoreSource { localFile, onlineBackup };

// A record that a restore took in but that is not stored (nor backed up,
// exported or given to the engine) because it is not valid.
struct NotStoredRecord {
  RecordTable table = RecordTable::users;
  int identifier = -1;  // userID, channelNumber, groupNumber or pfNumber
  std::string name;     // user name, channel label or group name as read
  std::string reason;
  // "User \"ab\" (identifier 7) was not stored: its password has fewer than 4 characters"
  std::string describe() const;
};

struct RestoreReport {
  bool ok = false;
  std::string error;  // why nothing was restored
  // What changed, one line each, for the user or the log; the counts are of
  // the records stored, and every record not stored has its own line.
  std::vector<std::string> changes;
  std::vector<NotStoredRecord> notStored;
  // The copy of the store as it was before the restore replaced it (absent
  // when nothing was stored yet).
  std::optional<std::filesystem::path> replacedConfigurationCopy;
  bool computerSettingsRestored = false;  // the whole preference record was replaced
  bool channelsDefaulted = false;
  bool groupDefaulted = false;
  bool feedsDefaulted = false;
  int identifiersAssigned = 0;
  SaveResult save;
};

// The outcome of an export or import, with the alert to show.
struct FileOperationResult {
  bool ok = false;
  std::string title;
  std::string text;
  int added = 0;    // CSV import: new users
  int updated = 0;  // CSV import: existing users changed; CSV export: users written
  SaveResult save;
};

class ZRKConfiguration {
 public:
  // `store` must already be open; `clock` stamps lastConfigurationSave.
  // With a main executor the backup indicator is computed and reported on
  // the main thread; without one, on the calling thread.
  ZRKConfiguration(PreferencesStore& store, const Clock& clock, MainExecutor* mainExecutor = nullptr);
  ZRKConfiguration(const ZRKConfiguration&) = delete;
  ZRKConfiguration& operator=(const ZRKConfiguration&) = delete;

  // The engine, once the session start has created it.
  void setEngine(ConfigurationEngine* engine) { engine_ = engine; }
  // Told whenever the lamp changes; replaces the status lamp's picture.
  void setBackupIndicatorObserver(std::function<void(BackupIndicator)> observer);
  // "N/A" followed by "1", "2", ... for the chosen input device: the
  // sources of the default program feeds.
  void setInputArray(std::vector<std::string> inputArray) { inputArray_ = std::move(inputArray); }
  // The tables' arrangement of the lists, none to show them as they are.
  void setRecordArrangement(RecordArrangement* arrangement) { arrangement_ = arrangement; }
  RecordArrangement* recordArrangement() const { return arrangement_; }
  // For each row shown, the position of its record in the list: the order
  // of every rule over the records as shown.
  std::vector<std::size_t> arrangedPositions(RecordTable table) const;

  // ---- State ----
  ZRKUserPreference& userPreference() { return userPreference_; }
  const ZRKUserPreference& userPreference() const { return userPreference_; }
  const std::vector<ZRKConfiguredUser>& configuredUsers() const { return configuredUsers_; }
  const std::vector<ZRKConfiguredChannel>& configuredChannels() const { return configuredChannels_; }
  const std::vector<ZRKConfiguredGroup>& configuredGroups() const { return configuredGroups_; }
  const std::vector<ZRKConfiguredPF>& configuredPFs() const { return configuredPFs_; }
  const ZRKConfiguredUser* user(int userID) const;
  const ZRKConfiguredChannel* channel(int channelNumber) const;
  const ZRKConfiguredGroup* group(int groupNumber) const;
  const ZRKConfiguredPF* programFeed(int pfNumber) const;

  bool initComplete() const { return initComplete_; }
  void setInitComplete(bool complete) { initComplete_ = complete; }
  bool kavorBackupNeeded() const { return kavorBackupNeeded_.load(); }
  // Seconds of the monotonic clock at the last save; 0 before any.
  double lastConfigurationSave() const { return lastConfigurationSave_.load(); }
  bool forceNewLoginInfo() const { return forceNewLoginInfo_; }
  void setForceNewLoginInfo(bool force) { forceNewLoginInfo_ = force; }
  bool saveAfterInit() const { return saveAfterInit_; }
  int enabledUserCount() const;

  // ---- Store ----
  // Loads everything, with every repair; a damaged value is kept aside in a
  // copy of the store and reported, and falls back alone. A list longer than
  // a configuration can hold counts as damaged and keeps its first records.
  LoadReport loadConfig();
  // The full save: nothing before initComplete. Builds the dictionary
  // (pushing it to the engine when `reload`), stamps the time, marks a
  // backup when `markBackup`, clears forceNewLoginInfo, writes the five
  // values and flushes the store.
  SaveResult saveConfig(bool reload, bool markBackup);
  // The preference record alone, at any time.
  SaveResult saveUserPreferencesOnly(bool markBackup, bool updateLastSave);
  void setDirtyFlagForKavor();
  // Clears the flag and redraws the lamp (a restore: nothing is pending).
  void clearKavorBackupNeeded();
  // The flag alone, the lamp left as it is: an upload clears it as it
  // starts and a failed one sets it again, while the lamp follows the
  // upload's result (a failure keeps showing through the retries).
  void setKavorBackupNeeded(bool needed) { kavorBackupNeeded_.store(needed); }
  void setBackupIndicator();

  // ---- Session start ----
  // Makes the 64 default feeds when there are none and notes that the
  // configuration must be saved once the start has finished.
  bool createDefaultProgramFeedsIfNeeded();
  // The first push: the whole lists, valid or not, without the server name.
  void pushInitialConfiguration();
  // initComplete, then the one save that saveAfterInit asks for.
  SaveResult finishInit();

  // ---- Upkeep ----
  // The lowest identifier 0..1023 that no user in the list holds; the user
  // keeps its own when all are taken. Returns whether one was given.
  bool createNewUserIDForUser(ZRKConfiguredUser& user) const;
  // Adds a membership for every valid group the user lacks (with the user's
  // own flags for the selected group). True when it added any.
  bool verifyUserContainsAllGroups(ZRKConfiguredUser& user) const;
  // Drops memberships of groups that no longer exist (or are not valid), and
  // every repeated membership of a group after its first.
  bool removeUnnecessaryGroups(ZRKConfiguredUser& user) const;
  // Every user's allowed-feeds text, with the default feed.
  void setUserProgramFeedStrings();
  // The pfNumber of the first default feed, 0 when none.
  int getDefaultProgramFeed() const;
  // The number of the first channel with that label (any case), -1 when
  // none, and always -1 for a reserved text.
  int channelIndexForLabel(std::string_view label) const;
  // Every user's working flags from its membership of the selected group.
  void changeUsersToActiveGroup();
  // Selects the first group of that name (any case), reloads the users'
  // flags and saves; a name of no group changes nothing.
  CommandResult changeGroup(std::string_view groupName);

  // ---- Configuration dictionary ----
  // The five archives of the valid records. For a file, the channels are
  // sorted by number, the six legacy labels of the archived preference are
  // those of the six lowest-numbered channels, and the users carry the flags
  // of their lowest-numbered group; nothing live changes. With
  // reloadActiveConfig the configuration is pushed to the engine.
  ConfigurationDictionary createSaveDictionary(bool forFile, bool reloadActiveConfig);

  // ---- Configuration file and restore ----
  // Writes the file (temporary file, then rename: a failure leaves an old
  // file as it was) and, on success only, keeps the six legacy labels. A
  // configuration that the import would refuse is not written: the result
  // says why.
  FileOperationResult exportConfigurationFile(const std::filesystem::path& path);
  // Reads, checks and restores; a file that cannot be read or checked
  // changes nothing. Like every restore, it leaves no backup pending.
  RestoreReport importConfigurationFile(const std::filesystem::path& path, bool restoreHardwareConfig);
  // Replaces the configuration from a dictionary, with the same repairs as
  // a load; saves and pushes, leaving no backup pending. The store it replaces is first copied beside
  // itself under a dated name ("preferences.json.before-import-..." or
  // "...before-online-restore-..."). Refused as a whole, changing nothing,
  // when the dictionary has no users archive or does not decode, or when
  // that copy cannot be made.
  RestoreReport restoreConfigurationDictionary(const ConfigurationDictionary& dictionary, bool restoreHardwareConfig,
                                               RestoreSource source);

  // ---- CSV user lists ----
  FileOperationResult exportUsersToCSVFile(const std::filesystem::path& path) const;
  // New users are copies of the reference user (without its identifier,
  // enabled state, microphone gain, push token, device type and locale);
  // existing users (same name, any case) take the file's display name and,
  // with a password column, its password, and with forceUpdate the
  // reference user's settings as well. All or nothing.
  FileOperationResult openCSVFileByPath(const std::filesystem::path& path, int referenceUserID, bool forceUpdate);
  // The same with a reference user that need not be in the list (it is
  // never added, so it takes no identifier). Without one, new users take a
  // new user's defaults (newUserTemplate) and their passwords from the
  // file: without a password column only existing users, who keep theirs,
  // can be imported.
  FileOperationResult openCSVFileWithReference(const std::filesystem::path& path,
                                               const std::optional<ZRKConfiguredUser>& reference, bool forceUpdate);
  // A new user's defaults with a membership of every group: the reference
  // of an import that names none.
  ZRKConfiguredUser newUserTemplate() const;
  CommandResult deleteNonEnabledUsers(bool confirmed);

  // ---- User commands ----
  // `selection`: the userIDs of the selected rows. A flag edit on a user
  // that is part of the selection is copied to every selected user.
  CommandResult setUserName(int userID, std::string name);
  CommandResult setUserPassword(int userID, std::string password);
  CommandResult setUserDisplayName(int userID, std::string displayName);
  CommandResult setUserEnabled(int userID, bool enabled, const std::vector<int>& selection = {});
  CommandResult setUserAdmin(int userID, bool admin, const std::vector<int>& selection = {});
  CommandResult setUserLockSettings(int userID, bool locked, const std::vector<int>& selection = {});
  CommandResult setUserLockChannels(int userID, bool locked, const std::vector<int>& selection = {});
  CommandResult setUserMicGain(int userID, std::string micGain, const std::vector<int>& selection = {});
  // Slot 0..5; talking implies listening.
  CommandResult setUserTalk(int userID, std::size_t slot, bool talk, const std::vector<int>& selection = {});
  CommandResult setUserListen(int userID, std::size_t slot, bool listen, const std::vector<int>& selection = {});
  CommandResult setUserTallyID(int userID, std::string tallyID);
  CommandResult setUserTalentTally(int userID, bool talent);
  CommandResult setUserGpioID(int userID, std::string gpioID);
  // The feeds the user may choose (bit i = feed i + 1); the text follows.
  CommandResult setUserAllowedProgramFeeds(int userID, std::uint64_t feeds);
  // The same mask for several users, saved once; unknown identifiers are
  // skipped, and none known changes nothing.
  CommandResult setUsersAllowedProgramFeeds(const std::vector<int>& userIDs, std::uint64_t feeds);

  // ---- Reports of the engine about connected users ----
  // The first user shown whose name is exactly `userName` (letter case
  // counts: the engine reports the configured name); -1 when none. The online state is
  // not stored.
  int setUserOnlineStatus(const std::string& userName, int status);
  // The device information a client sent at login, stored into that user;
  // saved (and pushed, without a pending backup) only when something
  // differs. Returns whether it saved.
  bool setUserDeviceInfo(const std::string& userName, const std::string& pushNotificationToken, int deviceType,
                         const std::string& locale);

  // ---- Channel commands ----
  enum class ChannelText {
    inputNumber,
    outputNumber,
    ifbInputNumber,
    inputLevel,
    inputGate,
    outputLevel,
    ifbLevel,
    ifbDuckLevel,
    gpioID
  };
  // Unique (any case), not reserved; group slots and feed sources that name
  // the channel follow the new label.
  CommandResult setChannelLabel(int channelNumber, std::string label);
  CommandResult setChannelAbbreviation(int channelNumber, std::string abbreviation);
  CommandResult setChannelText(int channelNumber, ChannelText field, std::string text);
  CommandResult setChannelInputDucksIFB(int channelNumber, bool ducks);
  // Hands every channel's tone flag to the engine; saves nothing.
  CommandResult setChannelTestTone(int channelNumber, bool on);

  // ---- Group commands ----
  // Unique (any case); every user gains a membership of the group.
  CommandResult setGroupName(int groupNumber, std::string name);
  // Slot 0..7; every slot's channel number follows its label.
  CommandResult setGroupChannel(int groupNumber, std::size_t slot, std::string label);

  // ---- Program-feed commands ----
  CommandResult setFeedSource(int pfNumber, std::string source);
  // At most one default feed; clients get fresh login information.
  CommandResult setFeedDefault(int pfNumber, bool isDefault);
  CommandResult setFeedName(int pfNumber, std::string name);
  CommandResult setFeedInputLevel(int pfNumber, std::string level);

  // ---- Order ----
  // newOrder[i] is the list position of the record to stand at position i;
  // a permutation. Applied without a save, a push or a pending backup.
  // Rows below are list positions.
  CommandResult reorderRows(RecordTable table, const std::vector<std::size_t>& newOrder);
  // Drag and drop: the rows (current positions, any order) go to just above
  // `dropRow` (past the end: the end), one record at a time from the last
  // row to the first. After each record the lists are stored and a backup
  // is marked; the engine is not told (the order means nothing to it).
  // `identifier` of the result is the row of the first moved record.
  CommandResult moveRows(RecordTable table, const std::vector<std::size_t>& rows, std::size_t dropRow);

  // ---- Creating and deleting ----
  // New records get the lowest free number and are not saved until they
  // are valid; `identifier` of the result is the new record's number.
  CommandResult createUser();
  // Adds a finished user (a pasted copy) to be shown at that row (the end
  // when past it), with the lowest free identifier, disabled, and
  // without what a client reported about its own device (push token, device
  // type, locale). Refused when the name equals another user's in any case
  // or the user is not valid.
  CommandResult insertUser(ZRKConfiguredUser user, std::size_t row);
  // Refused, naming the first of them shown that is valid and enabled,
  // while any is.
  CommandResult deleteUsers(const std::vector<int>& userIDs);
  CommandResult createChannel();
  CommandResult deleteChannel(int channelNumber);
  CommandResult createGroup();
  // Asks first (needsConfirmation) when users talk or listen in the group.
  CommandResult deleteGroup(int groupNumber, bool confirmed);

 private:
  // Runs `apply` on the record list that `table` names.
  template <typename Apply>
  CommandResult withRecords(RecordTable table, Apply&& apply) {
    switch (table) {
      case RecordTable::users:
        return apply(configuredUsers_);
      case RecordTable::channels:
        return apply(configuredChannels_);
      case RecordTable::groups:
        return apply(configuredGroups_);
      case RecordTable::programFeeds:
        break;
    }
    return apply(configuredPFs_);
  }
  ZRKConfiguredUser* findUser(int userID);
  ZRKConfiguredChannel* findChannel(int channelNumber);
  ZRKConfiguredGroup* findGroup(int groupNumber);
  ZRKConfiguredPF* findFeed(int pfNumber);

  // The list's size, for the arrangement's check.
  std::size_t recordCount(RecordTable table) const;
  void recordsReplaced();
  // The one save that ends every accepted edit.
  CommandResult saved(CommandResult result = {});
  void pushToEngine(const std::vector<ZRKConfiguredUser>& users, const std::vector<ZRKConfiguredChannel>& channels,
                    const std::vector<ZRKConfiguredGroup>& groups, const std::vector<ZRKConfiguredPF>& feeds);
  // A flag edit of one user, copied to the selection when the user is in it.
  template <class Apply>
  void applyToUserAndSelection(ZRKConfiguredUser& edited, const std::vector<int>& selection, Apply apply);
  bool clearExtraDefaultFeeds();
  // A channel labelled with a reserved text (possible in old stores and
  // files) gets a label of its own; the group slots that hold it follow.
  // One line per renamed channel, for the log.
  std::vector<std::string> renameReservedChannelLabels();
  void restoreUsers(std::vector<ZRKConfiguredUser> users, RestoreReport& report);
  // The engine setters for what a restore changed in the preference record.
  void handPreferenceToEngine(const ZRKUserPreference& before, bool computerSettings);

  PreferencesStore& store_;
  const Clock& clock_;
  MainExecutor* mainExecutor_;
  ConfigurationEngine* engine_ = nullptr;
  std::function<void(BackupIndicator)> backupIndicatorObserver_;
  RecordArrangement* arrangement_ = nullptr;
  std::vector<std::string> inputArray_{"N/A"};

  ZRKUserPreference userPreference_;
  std::vector<ZRKConfiguredUser> configuredUsers_;
  std::vector<ZRKConfiguredChannel> configuredChannels_;
  std::vector<ZRKConfiguredGroup> configuredGroups_;
  std::vector<ZRKConfiguredPF> configuredPFs_;

  bool initComplete_ = false;
  std::atomic<bool> kavorBackupNeeded_{false};
  std::atomic<double> lastConfigurationSave_{0.0};
  bool forceNewLoginInfo_ = false;
  bool saveAfterInit_ = false;
};

}  // namespace talvo
