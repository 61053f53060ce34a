#pragma once

// One configured user account: login name and password with their credential
// hashes, display name, the flags passed on to clients, tally and GPIO
// assignment, allowed program feeds, the group memberships with their talk
// and listen flags, the masks derived from them, and what the client last
// reported about itself.
//
// The users table shows and edits the talk and listen flags of one group at
// a time (the selected group) through the user's own twelve slot flags,
// which are copied into and out of the membership records.
//
// The setters of the slot flags, enabled, lockSettings, lockChannels, admin
// and micGainString stamp the record with the next value of one process-wide
// edit counter, so that the editing rules can tell which user was edited
// last. The masks and hashes are derived: they change only through
// setTransmitReceiveMasks, setHashValues and copyInfoFromOtherConfiguredUser.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/KeyedArchive.h"
#include "model/RecordError.h"
#include "model/ZRKConfiguredGroup.h"
#include "model/ZRKConfiguredUserGroup.h"

namespace talvo {

class ZRKConfiguredUser {
 public:
  static constexpr const char* kArchiveClass = "ZRKConfiguredUser";
  static constexpr std::size_t kSlotCount = 6;
  static constexpr int kMaxTallyID = 128;
  static constexpr int kMaxGpioOutput = 127;
  static constexpr int kMaxUserID = 1023;

  using GroupMaskArray = std::array<std::uint8_t, 64>;    // index = group number
  using ChannelMaskArray = std::array<std::uint8_t, 16>;  // bit c % 8 of byte c / 8

  ZRKConfiguredUser();

  void encodeWithCoder(KeyedArchiver& coder) const;
  static ZRKConfiguredUser initWithCoder(const KeyedUnarchiver& coder);

  // Adds 1 to the class-wide edit counter and returns the new value.
  static std::int64_t getNextGlobalEditCounter();

  // hashedUserName and hashedPassword from userName and password; an empty
  // field gives an empty hash, which no login matches.
  void setHashValues();

  // At least 2 characters of user name and 4 of password.
  bool isValid() const;
  // Validation of a proposed table edit; an error refuses the edit.
  std::optional<RecordError> validateUserName(std::string_view proposed) const;
  std::optional<RecordError> validatePassword(std::string_view proposed) const;
  std::optional<RecordError> validateEnabled(bool proposed) const;
  // Never refuses; an absent value becomes "".
  std::optional<RecordError> validateDisplayName(std::optional<std::string>& proposed) const;

  // Gain factor of micGainString: 10^(dB/20), 1.0 for an empty text or one
  // that does not start with a number.
  float micGainDbToMultiplier() const;

  // allowedProgramFeedsString from allowedProgramFeeds and the default feed
  // number (0 = none): runs of feeds such as "1-3,5", or "No Program Feed".
  void setPFString(int defaultPF);

  // Case-insensitive order of the user names: negative, zero or positive.
  static int userSorter(const ZRKConfiguredUser& a, const ZRKConfiguredUser& b);

  // Starts this user from another one: everything but enabled,
  // micGainString, userID and onlineStatusImage. The slot flags go through
  // their setters, so the edit counter moves.
  void copyInfoFromOtherConfiguredUser(const ZRKConfiguredUser& other);

  // ---- Group memberships and masks ----

  // Writes the twelve slot flags into the first membership of that group
  // number; nothing when there is none.
  void copyTalkAndListenToGroupNumber(int groupNumber);
  // Writes the twelve slot flags into the given membership record.
  void copyTalkAndListenToGroup(ZRKConfiguredUserGroup& group) const;
  // Loads the twelve slot flags from the membership record, without
  // stamping the edit counter.
  void copyGroupToTalkAndListen(const ZRKConfiguredUserGroup& group);
  // Rebuilds every mask from the memberships and the group list.
  void setTransmitReceiveMasks(const std::vector<ZRKConfiguredGroup>& groups);
  // Copies the channel listen set into a connected session's set.
  void copyVirtualAllowedReceiveMaskArrayTo(ChannelMaskArray& target) const;
  // The archived slot code: 2 talk and listen, 1 listen only, else 0.
  static int intForChannelBool(bool talk, bool listen);

  const GroupMaskArray& allowedTransmitMaskArray() const { return allowedTransmitMaskArray_; }
  const GroupMaskArray& allowedReceiveMaskArray() const { return allowedReceiveMaskArray_; }
  const ChannelMaskArray& virtualAllowedReceiveMaskArray() const { return virtualAllowedReceiveMaskArray_; }
  std::uint8_t allowedTransmitMask() const { return allowedTransmitMask_; }
  std::uint8_t allowedReceiveMask() const { return allowedReceiveMask_; }

  // ---- Fields ----

  // Slot index 0..5 stands for channel1Talk .. channel6Talk (and Listen).
  bool channelTalk(std::size_t slot) const { return channelTalk_.at(slot); }
  void setChannelTalk(std::size_t slot, bool talk);
  bool channelListen(std::size_t slot) const { return channelListen_.at(slot); }
  void setChannelListen(std::size_t slot, bool listen);

  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled);
  bool lockSettings() const { return lockSettings_; }
  void setLockSettings(bool locked);
  bool lockChannels() const { return lockChannels_; }
  void setLockChannels(bool locked);
  bool admin() const { return admin_; }
  void setAdmin(bool admin);
  const std::string& micGainString() const { return micGainString_; }
  void setMicGainString(std::string text);

  const std::string& userName() const { return userName_; }
  void setUserName(std::string name) { userName_ = std::move(name); }
  const std::string& hashedUserName() const { return hashedUserName_; }
  const std::string& password() const { return password_; }
  void setPassword(std::string password) { password_ = std::move(password); }
  const std::string& hashedPassword() const { return hashedPassword_; }
  const std::string& displayName() const { return displayName_; }
  void setDisplayName(std::string name) { displayName_ = std::move(name); }

  const std::string& pushNotificationToken() const { return pushNotificationToken_; }
  void setPushNotificationToken(std::string token) { pushNotificationToken_ = std::move(token); }
  const std::string& userLocale() const { return userLocale_; }
  void setUserLocale(std::string locale) { userLocale_ = std::move(locale); }
  int deviceType() const { return deviceType_; }
  void setDeviceType(int type) { deviceType_ = type; }
  // 0 offline, 1 online, 2 not responding.
  int onlineStatus() const { return onlineStatus_; }
  void setOnlineStatus(int status) { onlineStatus_ = status; }
  // Name of the users table's status picture ("userOffline", "userOnline",
  // "userStale").
  const std::string& onlineStatusImage() const { return onlineStatusImage_; }
  void setOnlineStatusImage(std::string image) { onlineStatusImage_ = std::move(image); }

  // Tally number as the table edits it ("N/A" or 1..128) and as a number
  // (0 = none). Setting either keeps the other in step: a text that is not a
  // number in 0..128 gives 0.
  const std::string& tallyID() const { return tallyID_; }
  void setTallyID(std::string text);
  int tallyIDNumber() const { return tallyIDNumber_; }
  void setTallyIDNumber(int number);
  bool talentTally() const { return talentTally_; }
  void setTalentTally(bool talent) { talentTally_ = talent; }
  // GPIO output, the same way with the bound 127.
  const std::string& gpioID() const { return gpioID_; }
  void setGpioID(std::string text);
  int gpioIDNumber() const { return gpioIDNumber_; }
  void setGpioIDNumber(int number);

  // 0..1023, -1 until one is given.
  int userID() const { return userID_; }
  void setUserID(int id) { userID_ = id; }

  // Bit i set = feed i + 1 may be selected.
  std::uint64_t allowedProgramFeeds() const { return allowedProgramFeeds_; }
  void setAllowedProgramFeeds(std::uint64_t feeds) { allowedProgramFeeds_ = feeds; }
  const std::string& allowedProgramFeedsString() const { return allowedProgramFeedsString_; }
  void setAllowedProgramFeedsString(std::string text) { allowedProgramFeedsString_ = std::move(text); }

  const std::vector<ZRKConfiguredUserGroup>& groups() const { return groups_; }
  void setGroups(std::vector<ZRKConfiguredUserGroup> groups) { groups_ = std::move(groups); }

  std::int64_t editCounter() const { return editCounter_; }

  bool operator==(const ZRKConfiguredUser&) const = default;

 private:
  void stamp() { editCounter_ = getNextGlobalEditCounter(); }

  static std::atomic<std::int64_t> globalEditCounter_;

  GroupMaskArray allowedTransmitMaskArray_{};
  GroupMaskArray allowedReceiveMaskArray_{};
  ChannelMaskArray virtualAllowedReceiveMaskArray_{};
  std::array<bool, kSlotCount> channelTalk_{true, false, false, false, false, false};
  std::array<bool, kSlotCount> channelListen_{true, false, false, false, false, false};
  bool enabled_ = false;
  bool lockSettings_ = false;
  bool lockChannels_ = false;
  bool admin_ = false;
  std::string micGainString_;
  std::string userName_;
  std::string hashedUserName_;
  std::string pushNotificationToken_;
  std::string userLocale_;
  int deviceType_ = 0;
  int onlineStatus_ = 0;
  std::string password_;
  std::string hashedPassword_;
  std::string displayName_;
  std::string tallyID_;
  int tallyIDNumber_ = 0;
  bool talentTally_ = false;
  std::string gpioID_;
  int gpioIDNumber_ = 0;
  int userID_ = -1;
  std::uint8_t allowedTransmitMask_ = 0;
  std::uint8_t allowedReceiveMask_ = 0;
  std::uint64_t allowedProgramFeeds_ = 0;
  std::string allowedProgramFeedsString_;
  std::string onlineStatusImage_;
  std::vector<ZRKConfiguredUserGroup> groups_;
  std::int64_t editCounter_ = 0;
};

// Gives every user whose identifier lies outside 0..1023, or repeats one
// that an earlier user in the list holds, the lowest identifier that no
// other user holds, in list order. When none is free the user keeps its
// identifier. Returns true when any identifier changed.
bool repairUserIdentifiers(std::vector<ZRKConfiguredUser>& users);

}  // namespace talvo
