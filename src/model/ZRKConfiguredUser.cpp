/*
 * Holds one configured user account and moves it to and from a keyed archive, including the group
 * memberships, which are archived as JSON text inside a data field. The user's six talk and six
 * listen slot flags are the editing view of one membership: copyTalkAndListenTo… and
 * copyGroupToTalkAndListen move them between the user and its membership records.
 * setTransmitReceiveMasks turns the memberships and the server's group list into per-group and
 * per-channel bit masks. Setters that stamp take the next value of one process-wide atomic
 * counter. repairUserIdentifiers gives every user in a list a distinct identifier in 0..1023.
 */
#include "model/ZRKConfiguredUser.h"

#include <algorithm>
#include <cmath>

#include "model/RecordFields.h"
#include "model/StringHelpers.h"

namespace talvo {

namespace {

// Group numbers 0..63 index the 64 bytes of GroupMaskArray.
constexpr int kMaxGroupNumber = 63;
// Channels 0..127 fill the 16 bytes times 8 bits of ChannelMaskArray.
constexpr int kMaxChannelNumber = 127;
// Feeds 1..64, one per bit of the 64-bit allowedProgramFeeds mask.
constexpr int kFeedCount = 64;
// Gains above this are no microphone setting; keeping the factor far below
// the float range keeps every mix that sums such audio finite.
constexpr double kMaxMicGainDb = 200.0;

// Slot 0 gives "channel1". Talk and listen share this one key and are stored together as the
// intForChannelBool code.
std::string slotKey(std::size_t slot) { return "channel" + std::to_string(slot + 1); }

// Tally and GPIO numbers are stored as ints but read as unsigned, so every
// negative number falls above the bound as well.
int boundedAssignment(std::int32_t stored, int maxNumber) {
  const auto value = static_cast<std::uint32_t>(stored);
  // For example, a stored -1 reads as 4294967295, which is above 128, so the result is 0; a stored
  // 129 also gives 0.
  return value <= static_cast<std::uint32_t>(maxNumber) ? static_cast<int>(value) : 0;
}

// The mask is unsigned but archived as a 64-bit int: feed 64 makes it
// negative. Accept either form.
std::uint64_t decodeFeedMask(const KeyedUnarchiver& coder) {
  // A mask with only bit 63 set is archived as the most negative int64, so it is reinterpreted
  // here. A non-negative value is read again through the unsigned decoder.
  const std::int64_t asSigned = coder.decodeInt64("programFeedsAllowed");
  if (asSigned < 0) return static_cast<std::uint64_t>(asSigned);
  return coder.decodeUInt64("programFeedsAllowed");
}

// The membership list becomes one root-array archive, written as JSON text and stored as raw
// bytes.
Bytes encodeGroups(const std::vector<ZRKConfiguredUserGroup>& groups) {
  const std::string text = toJsonText(archiveRootArray(groups));
  return Bytes(text.begin(), text.end());
}

// A missing blob, text that does not parse, or a failed unarchive each give an empty list, so a
// damaged blob drops the memberships rather than failing the whole user.
std::vector<ZRKConfiguredUserGroup> decodeGroups(const KeyedUnarchiver& coder) {
  const std::optional<Bytes> data = coder.decodeData("groups");
  if (!data) return {};
  const std::optional<nlohmann::json> archive =
      parseJsonText(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!archive) return {};
  return unarchiveRootArray<ZRKConfiguredUserGroup>(*archive).value_or(std::vector<ZRKConfiguredUserGroup>{});
}

// An empty field gives an empty hash, not the hash of an empty text.
std::string credentialHashOrEmpty(const std::string& text) {
  return text.empty() ? std::string() : credentialHash(text);
}

}  // namespace

// One counter is shared by every user in the process; because it is atomic, stamps made from
// different threads stay distinct.
std::atomic<std::int64_t> ZRKConfiguredUser::globalEditCounter_{0};

// The slot flags start from the member initialisers: talk and listen on slot 1 only.
ZRKConfiguredUser::ZRKConfiguredUser()
    : micGainString_(kZeroDbText),
      tallyID_(kNotAssignedText),
      gpioID_(kNotAssignedText),
      onlineStatusImage_(kUserOfflineImage) {}

// fetch_add returns the old value, so the first call returns 1, and an editCounter_ of 0 means the
// record was never stamped.
std::int64_t ZRKConfiguredUser::getNextGlobalEditCounter() { return globalEditCounter_.fetch_add(1) + 1; }

// ---- Coding ----

void ZRKConfiguredUser::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeString("userName", userName_);
  // enabled, admin and talentTally are stored as integers and read back with != 0.
  coder.encodeInt32("enabled", enabled_ ? 1 : 0);
  coder.encodeBool("lockSettings", lockSettings_);
  coder.encodeBool("lockChannels", lockChannels_);
  coder.encodeString("password", password_);
  coder.encodeInt32("admin", admin_ ? 1 : 0);
  coder.encodeString("displayName", displayName_);
  coder.encodeInt32("talentTally", talentTally_ ? 1 : 0);
  coder.encodeString("pushNotificationToken", pushNotificationToken_);
  coder.encodeString("userLocale", userLocale_);
  coder.encodeInt32("deviceType", deviceType_);
  coder.encodeInt32("userID", userID_);
  coder.encodeString("programFeedsAllowedString", allowedProgramFeedsString_);
  coder.encodeString("micGain", micGainString_);
  // The texts are what the table edits, so the archived numbers follow them.
  coder.encodeInt32("tallyID", assignmentNumberFromText(tallyID_, kMaxTallyID));
  coder.encodeInt32("gpioID", assignmentNumberFromText(gpioID_, kMaxGpioOutput));
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    coder.encodeInt32(slotKey(slot), intForChannelBool(channelTalk_[slot], channelListen_[slot]));
  }
  // Bit 63 lands in the sign bit here; decodeFeedMask undoes this on reading.
  coder.encodeInt64("programFeedsAllowed", static_cast<std::int64_t>(allowedProgramFeeds_));
  coder.encodeData("groups", encodeGroups(groups_));
}

// Decoding starts from a default-constructed user and calls no stamping setter, so a decoded
// record keeps editCounter_ 0.
ZRKConfiguredUser ZRKConfiguredUser::initWithCoder(const KeyedUnarchiver& coder) {
  ZRKConfiguredUser user;
  // Control and format characters are stripped from both names, but not from the password, token
  // or locale.
  user.userName_ = stripControlAndFormat(coder.decodeString("userName").value_or(""));
  user.enabled_ = coder.decodeInt32("enabled") != 0;
  user.lockSettings_ = coder.decodeBool("lockSettings");
  user.lockChannels_ = coder.decodeBool("lockChannels");
  user.password_ = coder.decodeString("password").value_or("");
  user.admin_ = coder.decodeInt32("admin") != 0;
  user.displayName_ = stripControlAndFormat(coder.decodeString("displayName").value_or(""));
  user.pushNotificationToken_ = coder.decodeString("pushNotificationToken").value_or("");
  user.userLocale_ = coder.decodeString("userLocale").value_or("");
  user.deviceType_ = coder.decodeInt32("deviceType");
  // The stored number is bounded first, and the setter then rebuilds the text from it, so text and
  // number agree.
  user.setTallyIDNumber(boundedAssignment(coder.decodeInt32("tallyID"), kMaxTallyID));
  user.talentTally_ = coder.decodeInt32("talentTally") != 0;
  user.setGpioIDNumber(boundedAssignment(coder.decodeInt32("gpioID"), kMaxGpioOutput));
  user.groups_ = decodeGroups(coder);
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    const std::int32_t code = coder.decodeInt32(slotKey(slot));
    // Code 2 sets talk and listen, 1 sets listen only, and 0 or any other code, such as 3 or -1,
    // sets neither.
    user.channelTalk_[slot] = code == 2;
    user.channelListen_[slot] = code == 2 || code == 1;
  }
  user.allowedProgramFeeds_ = decodeFeedMask(coder);
  user.allowedProgramFeedsString_ = coder.decodeString("programFeedsAllowedString").value_or("");
  // A missing userID gives -1, which repairUserIdentifiers later replaces.
  user.userID_ = coder.decodeIntegerIfPresent("userID") ? coder.decodeInt32("userID") : -1;
  user.micGainString_ = coder.decodeString("micGain").value_or(std::string(kZeroDbText));
  // Must follow the userName and password assignments; the hashes are not archived, only
  // recomputed.
  user.setHashValues();
  return user;
}

// ---- Edit counter and stamped setters ----

void ZRKConfiguredUser::setChannelTalk(std::size_t slot, bool talk) {
  // slot must be 0..5; at() throws std::out_of_range otherwise, but only after the counter has
  // already moved.
  stamp();
  channelTalk_.at(slot) = talk;
}

void ZRKConfiguredUser::setChannelListen(std::size_t slot, bool listen) {
  stamp();
  channelListen_.at(slot) = listen;
}

void ZRKConfiguredUser::setEnabled(bool enabled) {
  stamp();
  enabled_ = enabled;
}

void ZRKConfiguredUser::setLockSettings(bool locked) {
  stamp();
  lockSettings_ = locked;
}

void ZRKConfiguredUser::setLockChannels(bool locked) {
  stamp();
  lockChannels_ = locked;
}

void ZRKConfiguredUser::setAdmin(bool admin) {
  stamp();
  admin_ = admin;
}

void ZRKConfiguredUser::setMicGainString(std::string text) {
  stamp();
  micGainString_ = std::move(text);
}

// ---- Twin tally and GPIO fields ----

void ZRKConfiguredUser::setTallyID(std::string text) {
  // The number is taken from the text before the text is moved into the field.
  tallyIDNumber_ = assignmentNumberFromText(text, kMaxTallyID);
  tallyID_ = std::move(text);
}

void ZRKConfiguredUser::setTallyIDNumber(int number) {
  // For example, -1 or 129 both become 0, and the text is then rebuilt from that 0.
  tallyIDNumber_ = number >= 0 && number <= kMaxTallyID ? number : 0;
  tallyID_ = assignmentText(tallyIDNumber_);
}

void ZRKConfiguredUser::setGpioID(std::string text) {
  gpioIDNumber_ = assignmentNumberFromText(text, kMaxGpioOutput);
  gpioID_ = std::move(text);
}

void ZRKConfiguredUser::setGpioIDNumber(int number) {
  gpioIDNumber_ = number >= 0 && number <= kMaxGpioOutput ? number : 0;
  gpioID_ = assignmentText(gpioIDNumber_);
}

// ---- Credentials and validation ----

void ZRKConfiguredUser::setHashValues() {
  hashedUserName_ = credentialHashOrEmpty(userName_);
  hashedPassword_ = credentialHashOrEmpty(password_);
}

bool ZRKConfiguredUser::isValid() const { return codePointCount(userName_) >= 2 && codePointCount(password_) >= 4; }

std::optional<RecordError> ZRKConfiguredUser::validateUserName(std::string_view proposed) const {
  if (codePointCount(proposed) >= 2) return std::nullopt;
  return makeRecordError(100, "User names must be at least two characters long");
}

std::optional<RecordError> ZRKConfiguredUser::validatePassword(std::string_view proposed) const {
  if (codePointCount(proposed) >= 4) return std::nullopt;
  return makeRecordError(101, "Passwords must be at least four characters long");
}

std::optional<RecordError> ZRKConfiguredUser::validateEnabled(bool proposed) const {
  // Turning a user off is always allowed; turning one on checks the name and password currently
  // stored, not a pending edit.
  if (!proposed || isValid()) return std::nullopt;
  return makeRecordError(102, "Entry must have a valid user name and password before it can be enabled");
}

std::optional<RecordError> ZRKConfiguredUser::validateDisplayName(std::optional<std::string>& proposed) const {
  if (!proposed) proposed = std::string();
  return std::nullopt;
}

// ---- Derived texts and values ----

float ZRKConfiguredUser::micGainDbToMultiplier() const {
  // For a text read as 6 the factor is 10^0.3, about 1.995; for -6 it is about 0.501. Anything
  // above 200 is capped at 10^10.
  const double decibels = std::min(leadingDecimal(micGainString_).value_or(0.0), kMaxMicGainDb);
  return static_cast<float>(std::pow(10.0, decibels / 20.0));
}

void ZRKConfiguredUser::setPFString(int defaultPF) {
  auto included = [&](int feed) {
    // Feed n is bit n-1 of the mask; the default feed counts as included even when its bit is
    // clear.
    return ((allowedProgramFeeds_ >> (feed - 1)) & 1u) != 0 || (defaultPF >= 1 && feed == defaultPF);
  };
  std::string text;
  // Example: mask 0b110 (feeds 2 and 3) with defaultPF 4 scans 2, extends the run to 4, and gives
  // "2-4"; a lone feed 7 adds ",7".
  for (int feed = 1; feed <= kFeedCount; ++feed) {
    if (!included(feed)) continue;
    int last = feed;
    while (last < kFeedCount && included(last + 1)) ++last;
    if (!text.empty()) text += ',';
    text += std::to_string(feed);
    if (last > feed) text += '-' + std::to_string(last);
    feed = last;
  }
  // With no feed included, the text shown for no program feed is used instead.
  allowedProgramFeedsString_ = text.empty() ? std::string(kNoProgramFeedText) : text;
}

int ZRKConfiguredUser::userSorter(const ZRKConfiguredUser& a, const ZRKConfiguredUser& b) {
  return compareIgnoringCase(a.userName_, b.userName_);
}

void ZRKConfiguredUser::copyInfoFromOtherConfiguredUser(const ZRKConfiguredUser& other) {
  // The masks and hashes are copied as they are, not rebuilt from the copied memberships and
  // names.
  allowedTransmitMaskArray_ = other.allowedTransmitMaskArray_;
  allowedReceiveMaskArray_ = other.allowedReceiveMaskArray_;
  virtualAllowedReceiveMaskArray_ = other.virtualAllowedReceiveMaskArray_;
  allowedTransmitMask_ = other.allowedTransmitMask_;
  allowedReceiveMask_ = other.allowedReceiveMask_;
  hashedUserName_ = other.hashedUserName_;
  hashedPassword_ = other.hashedPassword_;
  userName_ = other.userName_;
  pushNotificationToken_ = other.pushNotificationToken_;
  userLocale_ = other.userLocale_;
  deviceType_ = other.deviceType_;
  setLockSettings(other.lockSettings_);
  setLockChannels(other.lockChannels_);
  onlineStatus_ = other.onlineStatus_;
  password_ = other.password_;
  setAdmin(other.admin_);
  displayName_ = other.displayName_;
  // Both halves of each tally and GPIO pair are copied directly, so they stay paired exactly as
  // they were in other.
  tallyID_ = other.tallyID_;
  tallyIDNumber_ = other.tallyIDNumber_;
  gpioID_ = other.gpioID_;
  gpioIDNumber_ = other.gpioIDNumber_;
  talentTally_ = other.talentTally_;
  allowedProgramFeeds_ = other.allowedProgramFeeds_;
  allowedProgramFeedsString_ = other.allowedProgramFeedsString_;
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) setChannelTalk(slot, other.channelTalk_[slot]);
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) setChannelListen(slot, other.channelListen_[slot]);
  groups_ = other.groups_;
}

// ---- Group memberships and masks ----

void ZRKConfiguredUser::copyTalkAndListenToGroupNumber(int groupNumber) {
  // Only the first membership with that number is written; any later duplicates keep their flags.
  auto it = std::find_if(groups_.begin(), groups_.end(),
                         [&](const ZRKConfiguredUserGroup& group) { return group.groupNumber() == groupNumber; });
  if (it != groups_.end()) copyTalkAndListenToGroup(*it);
}

void ZRKConfiguredUser::copyTalkAndListenToGroup(ZRKConfiguredUserGroup& group) const {
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    group.setChannelTalk(slot, channelTalk_[slot]);
    group.setChannelListen(slot, channelListen_[slot]);
  }
}

void ZRKConfiguredUser::copyGroupToTalkAndListen(const ZRKConfiguredUserGroup& group) {
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    channelTalk_[slot] = group.channelTalk(slot);
    channelListen_[slot] = group.channelListen(slot);
  }
}

void ZRKConfiguredUser::setTransmitReceiveMasks(const std::vector<ZRKConfiguredGroup>& groups) {
  virtualAllowedReceiveMaskArray_.fill(0);
  allowedTransmitMaskArray_.fill(0);
  allowedReceiveMaskArray_.fill(0);
  // 64 serves as the "none found" value; any valid membership lowers it.
  int lowest = kMaxGroupNumber + 1;
  for (const ZRKConfiguredUserGroup& membership : groups_) {
    const int number = membership.groupNumber();
    // Memberships outside 0..63 take no part in any mask.
    if (number < 0 || number > kMaxGroupNumber) continue;
    lowest = std::min(lowest, number);
    // A membership whose group is not in the list still sets its per-group bits below; only the
    // channel set needs the group.
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const ZRKConfiguredGroup& g) { return g.groupNumber() == number; });
    // Only listening is resolved to global channels; talk rights stay per
    // group and slot.
    if (group != groups.end()) {
      for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
        const int channel = group->groupChannelInt(slot);
        // Example: listening on a slot whose channel is 10 sets bit 2 of byte 1; a channel outside
        // 0..127 is ignored.
        if (membership.channelListen(slot) && channel >= 0 && channel <= kMaxChannelNumber) {
          virtualAllowedReceiveMaskArray_[static_cast<std::size_t>(channel / 8)] |=
              static_cast<std::uint8_t>(1u << (channel % 8));
        }
      }
    }
    for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
      const auto bit = static_cast<std::uint8_t>(1u << slot);
      // Slot s sets bit s. Two memberships with the same number OR into the same byte.
      if (membership.channelTalk(slot)) allowedTransmitMaskArray_[static_cast<std::size_t>(number)] |= bit;
      if (membership.channelListen(slot)) allowedReceiveMaskArray_[static_cast<std::size_t>(number)] |= bit;
    }
  }
  // Example: with memberships 5 and 3, lowest is 3, so the single masks are byte 3 of each array;
  // with none, both are 0.
  const bool hasGroup = lowest <= kMaxGroupNumber;
  allowedTransmitMask_ = hasGroup ? allowedTransmitMaskArray_[static_cast<std::size_t>(lowest)] : 0;
  allowedReceiveMask_ = hasGroup ? allowedReceiveMaskArray_[static_cast<std::size_t>(lowest)] : 0;
}

void ZRKConfiguredUser::copyVirtualAllowedReceiveMaskArrayTo(ChannelMaskArray& target) const {
  target = virtualAllowedReceiveMaskArray_;
}

int ZRKConfiguredUser::intForChannelBool(bool talk, bool listen) {
  if (talk && listen) return 2;
  return listen ? 1 : 0;
}

// ---- User list repair ----

bool repairUserIdentifiers(std::vector<ZRKConfiguredUser>& users) {
  // One flag per identifier 0..1023.
  std::array<bool, ZRKConfiguredUser::kMaxUserID + 1> taken{};
  std::vector<std::size_t> needsIdentifier;
  for (std::size_t i = 0; i < users.size(); ++i) {
    const int id = users[i].userID();
    const bool inRange = id >= 0 && id <= ZRKConfiguredUser::kMaxUserID;
    // The first user in the list holding an identifier keeps it; later holders are queued for a
    // new one.
    if (inRange && !taken[static_cast<std::size_t>(id)]) {
      taken[static_cast<std::size_t>(id)] = true;
    } else {
      needsIdentifier.push_back(i);
    }
  }
  bool changed = false;
  std::size_t nextFree = 0;
  for (std::size_t i : needsIdentifier) {
    while (nextFree < taken.size() && taken[nextFree]) ++nextFree;
    // Once all 1024 are taken, the remaining queued users keep their old identifiers.
    if (nextFree == taken.size()) break;
    taken[nextFree] = true;
    users[i].setUserID(static_cast<int>(nextFree));
    changed = true;
  }
  return changed;
}

}  // namespace talvo
