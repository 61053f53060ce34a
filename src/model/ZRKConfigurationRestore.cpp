// Restoring a whole configuration from a dictionary, and the CSV user lists.

#include <algorithm>

#include "model/CSVUserList.h"
#include "model/FirstRunDefaults.h"
#include "model/KeyedArchive.h"
#include "model/RecordFields.h"
#include "model/StringHelpers.h"
#include "model/ZRKConfiguration.h"
#include "platform/Clock.h"
#include "platform/PreferencesStore.h"

namespace talvo {

namespace {

constexpr const char* kCSVImportErrorTitle = "User CSV File Import Error";

// What every restore takes over, with or without the computer's settings:
// what describes the server and its people rather than this computer.
void takeSharedSettings(ZRKUserPreference& to, const ZRKUserPreference& from) {
  to.channelLabel = from.channelLabel;
  to.serverName = from.serverName;
  to.startTime = from.startTime;
  to.stopTime = from.stopTime;
  to.enableEncryption = from.enableEncryption;
  to.enableOnlineBackup = from.enableOnlineBackup;
  to.enableMonitoring = from.enableMonitoring;
  to.blackout = from.blackout;
  to.kavorTextType = from.kavorTextType;
  to.kavorRepeat = from.kavorRepeat;
  to.kavorRepeatTimes = from.kavorRepeatTimes;
  to.kavorSubjectLost = from.kavorSubjectLost;
  to.kavorContentLost = from.kavorContentLost;
  to.kavorSubjectError = from.kavorSubjectError;
  to.kavorContentError = from.kavorContentError;
  to.kavorSubjectRecovered = from.kavorSubjectRecovered;
  to.kavorContentRecovered = from.kavorContentRecovered;
  to.emailArray = from.emailArray;
  to.phoneArray = from.phoneArray;
}

std::string countOf(std::size_t count, const std::string& singular) {
  return std::to_string(count) + " " + singular + (count == 1 ? "" : "s");
}

template <class T>
std::size_t validCount(const std::vector<T>& records) {
  return static_cast<std::size_t>(
      std::count_if(records.begin(), records.end(), [](const T& record) { return record.isValid(); }));
}

std::string storedCount(const std::string& what, std::size_t stored, std::size_t before) {
  return what + ": " + std::to_string(stored) + " stored (were " + std::to_string(before) + ")";
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Why a user is not valid, in the words of the person who made the file.
std::string userNotValidReason(const ZRKConfiguredUser& user, const std::vector<std::string>& fieldsNotText) {
  auto notText = [&](const char* key) {
    return std::find(fieldsNotText.begin(), fieldsNotText.end(), key) != fieldsNotText.end();
  };
  std::vector<std::string> reasons;
  if (notText("userName")) {
    reasons.emplace_back("its user name is not stored as text");
  } else if (codePointCount(user.userName()) < 2) {
    reasons.emplace_back("its user name has fewer than 2 characters");
  }
  if (notText("password")) {
    reasons.emplace_back("its password is not stored as text");
  } else if (codePointCount(user.password()) < 4) {
    reasons.emplace_back("its password has fewer than 4 characters");
  }
  std::string joined;
  for (const std::string& reason : reasons) joined += (joined.empty() ? "" : "; ") + reason;
  return joined;
}

std::string channelNotValidReason(const ZRKConfiguredChannel& channel) {
  if (channel.fullLabel().empty() && channel.abbreviation().empty())
    return "it has neither a label nor an abbreviation";
  return channel.fullLabel().empty() ? "it has no label" : "it has no abbreviation";
}

// The label under which a restore keeps the store it replaces.
std::string_view replacedCopyLabel(RestoreSource source) {
  return source == RestoreSource::localFile ? "before-import" : "before-online-restore";
}

FileOperationResult csvFailure(std::string text) {
  FileOperationResult result;
  result.title = kCSVImportErrorTitle;
  result.text = std::move(text);
  return result;
}

}  // namespace

std::string NotStoredRecord::describe() const {
  std::string what;
  switch (table) {
    case RecordTable::users:
      what = (name.empty() ? std::string("A user without a name") : "User " + quoted(name)) + " (identifier " +
             std::to_string(identifier) + ")";
      break;
    case RecordTable::channels:
      what = "Channel " + std::to_string(identifier) + (name.empty() ? "" : " " + quoted(name));
      break;
    case RecordTable::groups:
      what = "Group " + std::to_string(identifier);
      break;
    case RecordTable::programFeeds:
      what = "Program feed " + std::to_string(identifier);
      break;
  }
  return what + " was not stored: " + reason;
}

// ---- Restore --------------------------------------------------------------

RestoreReport ZRKConfiguration::restoreConfigurationDictionary(const ConfigurationDictionary& dictionary,
                                                               bool restoreHardwareConfig, RestoreSource source) {
  RestoreReport report;
  if (!dictionary.userData) {
    report.error = "The configuration holds no user list; nothing was restored";
    return report;
  }
  // Everything is decoded and checked before anything changes.
  std::string error;
  std::optional<DecodedConfiguration> decoded = decodeConfiguration(dictionary, &error);
  if (!decoded) {
    report.error = error + "; nothing was restored";
    return report;
  }
  // What is replaced stays on disk under a dated name, so that a wrong file
  // or a wrong backup never costs the configuration it replaced.
  const PreferencesStore::DatedCopy kept = store_.keepDatedCopy(replacedCopyLabel(source), clock_.wallNow());
  if (!kept.ok) {
    report.error = "The current configuration could not be kept aside (" + kept.error + "); nothing was restored";
    return report;
  }
  report.replacedConfigurationCopy = kept.path;
  if (kept.path) report.changes.push_back("The configuration it replaced was kept as " + kept.path->string());

  const std::size_t usersBefore = validCount(configuredUsers_);
  const std::size_t channelsBefore = validCount(configuredChannels_);
  const std::size_t groupsBefore = validCount(configuredGroups_);

  if (decoded->preference) {
    const ZRKUserPreference before = userPreference_;
    takeSharedSettings(userPreference_, *decoded->preference);
    if (restoreHardwareConfig) {
      ZRKUserPreference replacement = *decoded->preference;
      // Set from the store's "ResetInterval", never archived.
      replacement.forceResetInterval = userPreference_.forceResetInterval;
      userPreference_ = std::move(replacement);
      report.computerSettingsRestored = true;
      report.changes.push_back("All settings were restored, those of this computer too");
      if (engine_) engine_->newAudioDeviceInfo(userPreference_);
    } else {
      report.changes.push_back(
          "The server name, schedule, alert settings, contacts and switches were restored; this computer's audio, "
          "network, tally and GPIO settings were kept");
    }
    handPreferenceToEngine(before, restoreHardwareConfig);
  } else {
    report.changes.push_back("The configuration holds no settings; the current settings were kept");
  }

  // An empty list gets the same starting point as an empty store would, so
  // a restore never leaves the server without channels, groups or feeds.
  if (decoded->channels && !decoded->channels->empty()) {
    configuredChannels_ = std::move(*decoded->channels);
  } else {
    configuredChannels_.clear();
    createDefaultChannels(configuredChannels_, userPreference_);
    report.channelsDefaulted = true;
  }
  report.changes.push_back(storedCount("Channels", validCount(configuredChannels_), channelsBefore) +
                           (report.channelsDefaulted ? ", the default channels" : ""));
  for (const ZRKConfiguredChannel& channel : configuredChannels_) {
    if (!channel.isValid()) {
      report.notStored.push_back(NotStoredRecord{RecordTable::channels, channel.channelNumber(), channel.fullLabel(),
                                                 channelNotValidReason(channel)});
    }
  }

  const int selectedBefore = userPreference_.selectedGroup;
  if (decoded->groups && !decoded->groups->empty()) {
    configuredGroups_ = std::move(*decoded->groups);
    int lowest = ZRKConfiguredGroup::kMaxGroups;
    bool selectedExists = false;
    for (const ZRKConfiguredGroup& group : configuredGroups_) {
      lowest = std::min(lowest, group.groupNumber());
      selectedExists = selectedExists || group.groupNumber() == userPreference_.selectedGroup;
    }
    if (!selectedExists) userPreference_.selectedGroup = lowest < ZRKConfiguredGroup::kMaxGroups ? lowest : 0;
  } else {
    userPreference_.selectedGroup = 0;
    configuredGroups_.clear();
    createDefaultGroup(configuredGroups_, configuredChannels_);
    report.groupDefaulted = true;
  }
  report.changes.push_back(storedCount("Groups", validCount(configuredGroups_), groupsBefore) +
                           (report.groupDefaulted ? ", the default group" : ""));
  for (const ZRKConfiguredGroup& group : configuredGroups_) {
    if (!group.isValid()) {
      report.notStored.push_back(
          NotStoredRecord{RecordTable::groups, group.groupNumber(), group.groupName(), "it has no name"});
    }
  }
  for (std::string& line : renameReservedChannelLabels()) report.changes.push_back(std::move(line));
  if (userPreference_.selectedGroup != selectedBefore) {
    report.changes.push_back("The users table now shows group " + std::to_string(userPreference_.selectedGroup));
  }

  if (decoded->feeds && !decoded->feeds->empty()) {
    configuredPFs_ = std::move(*decoded->feeds);
    if (clearExtraDefaultFeeds()) report.changes.push_back("Only the first of several default program feeds is kept");
  } else {
    if (decoded->preference) userPreference_.programFeed = decoded->preference->programFeed;
    createDefaultPF(configuredPFs_, userPreference_, inputArray_, nullptr);
    report.feedsDefaulted = true;
    report.changes.push_back("Program feeds: the 64 default feeds");
  }

  std::vector<std::string> userReasons;
  for (std::size_t i = 0; i < decoded->users->size(); ++i) {
    const ZRKConfiguredUser& user = (*decoded->users)[i];
    userReasons.push_back(user.isValid() ? std::string()
                                         : userNotValidReason(user, i < decoded->userFieldsNotText.size()
                                                                        ? decoded->userFieldsNotText[i]
                                                                        : std::vector<std::string>{}));
  }
  restoreUsers(std::move(*decoded->users), report);
  // The feed text is derived, not trusted from the file: it follows the
  // restored feeds' default at once, as the users table shows it.
  setUserProgramFeedStrings();
  report.changes.push_back(storedCount("Users", validCount(configuredUsers_), usersBefore));
  for (std::size_t i = 0; i < configuredUsers_.size() && i < userReasons.size(); ++i) {
    if (userReasons[i].empty()) continue;
    const ZRKConfiguredUser& user = configuredUsers_[i];
    report.notStored.push_back(NotStoredRecord{RecordTable::users, user.userID(), user.userName(), userReasons[i]});
  }
  if (report.identifiersAssigned > 0) {
    report.changes.push_back(countOf(static_cast<std::size_t>(report.identifiersAssigned), "user") +
                             " received a new identifier");
  }
  changeUsersToActiveGroup();
  // Rows held on replaced records would store them in a stale order.
  recordsReplaced();
  for (const NotStoredRecord& record : report.notStored) report.changes.push_back(record.describe());

  // A restore ends with nothing pending, from a file as from the online
  // backup: the change that waited to be uploaded is replaced, and the
  // restored configuration is uploaded only with the next edit.
  clearKavorBackupNeeded();
  report.save = saveConfig(true, false);
  if (!report.save.performed) {
    saveAfterInit_ = true;
    report.changes.push_back("The restored configuration is stored once the server has started");
  } else if (!report.save.file) {
    // In use but not stored: the next start would bring back the old
    // configuration. That is a failed restore, and is reported as one.
    report.error = "The restored configuration is in use but could not be stored (" + report.save.file.error +
                   "); the server would start again with the previous one";
    return report;
  }
  report.ok = true;
  return report;
}

void ZRKConfiguration::handPreferenceToEngine(const ZRKUserPreference& before, bool computerSettings) {
  if (!engine_) return;
  const ZRKUserPreference& now = userPreference_;
  // The calls the settings window makes for each of these settings, so that
  // the running engine follows a restored record without a restart.
  if (computerSettings) {
    if (now.sampleRateInt != before.sampleRateInt) engine_->newSampleRate(now.sampleRateInt);
    if (now.interface != before.interface) engine_->newNetworkInterface(now);
    if (now.udpPort != before.udpPort) {
      const bool isPort = now.udpPort > 0 && now.udpPort <= 0xFFFF;
      engine_->newPort(static_cast<std::uint16_t>(isPort ? now.udpPort : kDefaultUdpPort));
    }
    if (now.anonymousListAccess != before.anonymousListAccess) engine_->newAnonymousListAccess(now);
    if (now.tallyIPAddress != before.tallyIPAddress || now.tallyPort != before.tallyPort ||
        now.tallyType != before.tallyType) {
      engine_->newTallyIPAddress(now);
    }
    if (now.gpioIPAddress != before.gpioIPAddress || now.gpioPort != before.gpioPort ||
        now.gpioType != before.gpioType || now.includeFeed != before.includeFeed) {
      engine_->newGPIOIPAddress(now);
    }
  }
  // As after every restore in the settings window: the controls that depend
  // on the settings are refreshed, which hands the engine the server name,
  // encryption and leave-TCP-open switches.
  engine_->newFeatureSettings(now);
}

void ZRKConfiguration::restoreUsers(std::vector<ZRKConfiguredUser> users, RestoreReport& report) {
  configuredUsers_.clear();
  for (ZRKConfiguredUser& user : users) {
    const bool hadNoMemberships = user.groups().empty();
    verifyUserContainsAllGroups(user);
    removeUnnecessaryGroups(user);
    if (hadNoMemberships) user.setTransmitReceiveMasks(configuredGroups_);
    configuredUsers_.push_back(std::move(user));
  }
  std::vector<int> before;
  for (const ZRKConfiguredUser& user : configuredUsers_) before.push_back(user.userID());
  repairUserIdentifiers(configuredUsers_);
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] != configuredUsers_[i].userID()) ++report.identifiersAssigned;
  }
}

// ---- CSV user lists -------------------------------------------------------

FileOperationResult ZRKConfiguration::exportUsersToCSVFile(const std::filesystem::path& path) const {
  FileOperationResult result;
  const FileResult written = writeFileAtomically(path, usersCSVText(configuredUsers_), 0644);
  if (!written) {
    result.title = "CSV File Export Failed";
    result.text = written.error;
    return result;
  }
  result.ok = true;
  result.updated = static_cast<int>(configuredUsers_.size());
  result.title = "CSV File Export Complete";
  result.text =
      "Successfully exported " + countOf(configuredUsers_.size(), "user") + " to file '" + path.string() + "'";
  return result;
}

FileOperationResult ZRKConfiguration::openCSVFileByPath(const std::filesystem::path& path, int referenceUserID,
                                                        bool forceUpdate) {
  const ZRKConfiguredUser* found = findUser(referenceUserID);
  if (!found) {
    return csvFailure(
        "You must select an existing user as the reference user.  All imported users will have the same settings as "
        "the reference user except for the User Name, Display Name and Password");
  }
  // A copy: adding users below moves the list.
  return openCSVFileWithReference(path, ZRKConfiguredUser(*found), forceUpdate);
}

ZRKConfiguredUser ZRKConfiguration::newUserTemplate() const {
  ZRKConfiguredUser user;
  verifyUserContainsAllGroups(user);
  return user;
}

FileOperationResult ZRKConfiguration::openCSVFileWithReference(const std::filesystem::path& path,
                                                               const std::optional<ZRKConfiguredUser>& referenceUser,
                                                               bool forceUpdate) {
  const FileContents contents = readWholeFile(path, kMaxCSVFileBytes);
  if (!contents.ok) return csvFailure(contents.error);
  if (!contents.exists) return csvFailure("The file '" + path.string() + "' does not exist");
  if (sanitizeUtf8(contents.data) != contents.data) return csvFailure("The file is not UTF-8 text");

  const std::size_t existingCount = configuredUsers_.size();
  auto existingIndex = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < existingCount; ++i) {
      if (compareIgnoringCase(configuredUsers_[i].userName(), name) == 0) return i;
    }
    return std::nullopt;
  };
  // The template's empty password is no password to give: without a
  // reference user a line without one must name an existing user. The
  // names are distinct, so at most one line more than there are users is
  // matched before the parse ends.
  const ZRKConfiguredUser reference = referenceUser ? *referenceUser : newUserTemplate();
  const CSVUserFile file = parseCSVUserFile(
      contents.data, referenceUser ? std::optional<std::string_view>(reference.password()) : std::nullopt,
      [&](std::string_view name) { return existingIndex(name).has_value(); });
  if (!file.ok) return csvFailure(file.error);
  // The names in a file are distinct, so more of them than a configuration
  // can hold can never be imported; refusing now also spares matching every
  // line of a huge file against every existing user.
  if (file.users.size() > static_cast<std::size_t>(kMaxUsers)) {
    return csvFailure("The file lists " + countOf(file.users.size(), "user") + ", more than the " +
                      std::to_string(kMaxUsers) + " a configuration can hold");
  }
  // Every added user needs an identifier of its own; check before changing
  // anything, so that the import stays all or nothing.
  const std::size_t newUsers = static_cast<std::size_t>(std::count_if(
      file.users.begin(), file.users.end(), [&](const CSVUserLine& line) { return !existingIndex(line.userName); }));
  std::vector<bool> taken(kMaxUsers, false);
  for (const ZRKConfiguredUser& user : configuredUsers_) {
    if (user.userID() >= 0 && user.userID() < kMaxUsers) taken[static_cast<std::size_t>(user.userID())] = true;
  }
  const auto freeIDs = static_cast<std::size_t>(std::count(taken.begin(), taken.end(), false));
  if (newUsers > freeIDs) {
    return csvFailure("The file adds " + countOf(newUsers, "new user") + ", but only " +
                      countOf(freeIDs, "user identifier") + " of " + std::to_string(kMaxUsers) + " are free");
  }

  FileOperationResult result;
  const int defaultFeed = getDefaultProgramFeed();
  for (const CSVUserLine& line : file.users) {
    ZRKConfiguredUser record = deepCopy(reference);
    record.setUserID(-1);
    record.setMicGainString(std::string(kZeroDbText));
    record.setEnabled(false);
    record.setUserName(line.userName);
    record.setDisplayName(line.displayName);
    if (line.password) record.setPassword(*line.password);
    // What a client reported belongs to the reference user's own device.
    record.setPushNotificationToken("");
    record.setDeviceType(0);
    record.setUserLocale("");

    if (const std::optional<std::size_t> index = existingIndex(line.userName)) {
      ZRKConfiguredUser& existing = configuredUsers_[*index];
      if (forceUpdate) {
        const ZRKConfiguredUser before = existing;
        existing.copyInfoFromOtherConfiguredUser(record);
        existing.setPushNotificationToken(before.pushNotificationToken());
        existing.setDeviceType(before.deviceType());
        existing.setUserLocale(before.userLocale());
        existing.setOnlineStatus(before.onlineStatus());
        if (!line.password) existing.setPassword(before.password());
      } else {
        existing.setDisplayName(line.displayName);
        if (line.password) existing.setPassword(*line.password);
      }
      existing.setPFString(defaultFeed);
      existing.setHashValues();
      ++result.updated;
    } else {
      createNewUserIDForUser(record);
      // A reference that never was in the list has no feed text yet.
      record.setPFString(defaultFeed);
      record.setHashValues();
      configuredUsers_.push_back(std::move(record));
      ++result.added;
    }
  }
  result.save = saveConfig(true, true);
  if (result.save.performed && !result.save.file) {
    result.title = "CSV File Import Failed";
    result.text = "The users were changed but could not be stored (" + result.save.file.error +
                  "); the server would start again with the previous users";
    return result;
  }
  result.ok = true;
  result.title = "CSV File Import Complete";
  result.text = "Added " + countOf(static_cast<std::size_t>(result.added), "new user") + " and updated " +
                countOf(static_cast<std::size_t>(result.updated), "existing user");
  return result;
}

CommandResult ZRKConfiguration::deleteNonEnabledUsers(bool confirmed) {
  if (!confirmed) {
    return CommandResult::confirm("Delete Non-Enabled Users",
                                  "This will delete all non-enabled users from your configuration.\n\nDo you wish to "
                                  "continue?");
  }
  std::erase_if(configuredUsers_, [](const ZRKConfiguredUser& user) { return !user.enabled(); });
  return saved();
}

}  // namespace talvo
