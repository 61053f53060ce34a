/*
 * Holds one client session: text fields under `textMutex_`, and everything else in relaxed atomics
 * that readers load without a lock. Account data comes in through `takeAccount` at login and
 * `refreshAccount` on a configuration change; both copy the rights and then pull the active group
 * and the client's choices back inside what the account allows. Client packets arrive through
 * `takeClientChoices`, `setGroupAndChannelVolumes`, `setPriority` and the keepalive extension,
 * each masking what the client asks for with the allowed masks. `markExtendedProtocol` switches
 * once from group-slot masks to channel masks, seeding those masks before publishing the flag;
 * audio is installed once and published through an atomic pointer.
 */
#include "engine/session/ZRKUser.h"

#include <algorithm>

#include "engine/audio/ChannelMerge.h"
#include "model/StringHelpers.h"

namespace talvo {

namespace {

// Slot volumes of 0 or above this value are ignored by `setGroupAndChannelVolumes`.
constexpr int kMaxSlotVolume = 126;

bool validGroup(int group) { return group >= 0 && group < kGroupCount; }

// FNV-1a over the values a login reply states.
void mix(std::uint64_t& stamp, std::uint64_t value) {
  // The value's 8 bytes go in lowest first; example: 0x0102 mixes byte 02, then 01, then six zero
  // bytes.
  for (int i = 0; i < 8; ++i) {
    stamp ^= (value >> (8 * i)) & 0xFF;
    stamp *= 0x100000001b3ull;
  }
}

}  // namespace

UserAudio::UserAudio(boost::asio::io_context& context, std::string label, std::uint64_t userCount, double now,
                     std::unique_ptr<FrameEncoder> mixCoder)
    : dispatchQueue(context, std::move(label)), receive(now), mix(userCount), encoder(now, std::move(mixCoder)) {}

ZRKUser::ZRKUser(const PeerAddress& address, std::uint64_t count, double now, std::shared_ptr<SessionCrypto> crypto)
    : userCount_(count), userAddress_(address), lastReceive_(now) {
  // Every channel starts at unity volume until the client or the extension sets it.
  for (auto& volume : channelVolumes_) volume.store(kUnityVolume, std::memory_order_relaxed);
  // A null `crypto` is replaced by a fresh `SessionCrypto`, so the session starts with a crypto
  // object either way.
  crypto_.store(crypto ? std::move(crypto) : std::make_shared<SessionCrypto>());
}

// ---- Identity and account -------------------------------------------------

PeerAddress ZRKUser::userAddress() const {
  std::lock_guard lock(textMutex_);
  // Returned by value under the lock, so the caller holds no reference into a field another thread
  // may replace.
  return userAddress_;
}

void ZRKUser::setUserAddress(const PeerAddress& address) {
  std::lock_guard lock(textMutex_);
  userAddress_ = address;
}

std::string ZRKUser::userName() const {
  std::lock_guard lock(textMutex_);
  return userName_;
}

std::string ZRKUser::password() const {
  std::lock_guard lock(textMutex_);
  return password_;
}

std::string ZRKUser::hashedUserName() const {
  std::lock_guard lock(textMutex_);
  return hashedUserName_;
}

std::string ZRKUser::hashedPassword() const {
  std::lock_guard lock(textMutex_);
  return hashedPassword_;
}

std::string ZRKUser::hashKey() const {
  std::lock_guard lock(textMutex_);
  // Both halves are read under one lock, so they come from the same `takeAccount` call.
  return hashedUserName_ + hashedPassword_;
}

std::string ZRKUser::displayName() const {
  std::lock_guard lock(textMutex_);
  return displayName_;
}

std::string ZRKUser::pushNotificationToken() const {
  std::lock_guard lock(textMutex_);
  return pushToken_;
}

std::string ZRKUser::userLocale() const {
  std::lock_guard lock(textMutex_);
  return userLocale_;
}

std::uint8_t ZRKUser::allowedTransmitMaskOf(int group) const {
  // An out-of-range group reads as 0: no rights.
  return validGroup(group) ? allowedTransmitMaskArray_[static_cast<std::size_t>(group)].load(std::memory_order_relaxed)
                           : 0;
}

std::uint8_t ZRKUser::allowedReceiveMaskOf(int group) const {
  return validGroup(group) ? allowedReceiveMaskArray_[static_cast<std::size_t>(group)].load(std::memory_order_relaxed)
                           : 0;
}

ChannelMask ZRKUser::load(const ChannelMaskBytes& bytes) {
  ChannelMask mask{};
  // Each byte is atomic but the mask as a whole is not: a reader running during `store` may see a
  // mix of old and new bytes.
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = bytes[i].load(std::memory_order_relaxed);
  return mask;
}

void ZRKUser::store(ChannelMaskBytes& bytes, const ChannelMask& mask) {
  for (std::size_t i = 0; i < mask.size(); ++i) bytes[i].store(mask[i], std::memory_order_relaxed);
}

// ---- Client choices -------------------------------------------------------

std::uint8_t ZRKUser::channelVolume(int channel) const {
  // An out-of-range channel reads as unity volume.
  if (channel < 0 || channel >= kChannelCount) return kUnityVolume;
  return channelVolumes_[static_cast<std::size_t>(channel)].load(std::memory_order_relaxed);
}

bool ZRKUser::groupAllowed(int group) const {
  return (allowedTransmitMaskOf(group) | allowedReceiveMaskOf(group)) != 0;
}

bool ZRKUser::feedAllowed(int feedIndex, int defaultFeedIndex) const {
  if (feedIndex < 0 || feedIndex >= kFeedCount) return false;
  // The default feed is allowed whatever the bits say; bit i allows feed index i. Example: bits
  // 0b101 with default 1 allow feeds 0, 1 and 2 but not 3.
  return feedIndex == defaultFeedIndex || ((allowedProgramFeeds() >> feedIndex) & 1u) != 0;
}

void ZRKUser::takeClientChoices(const ClientHeader& header, int defaultFeedIndex) {
  const int group = activeGroup();
  // Example: a requested receive mask of 0b1111 with allowed 0b0101 keeps 0b0101.
  receiveMask_.store(header.receiveMask & allowedReceiveMaskOf(group), std::memory_order_relaxed);
  transmitMask_.store(header.transmitMask & allowedTransmitMaskOf(group), std::memory_order_relaxed);
  programVolume_.store(header.programVolume, std::memory_order_relaxed);
  flagMask_.store(header.flagMask, std::memory_order_relaxed);
  takeFeedChoice(header, defaultFeedIndex);
}

void ZRKUser::takeFeedChoice(const ClientHeader& header, int defaultFeedIndex) {
  pfSpecified_.store(header.pfSpecified, std::memory_order_relaxed);
  pfDuck_.store(header.pfDuck, std::memory_order_relaxed);
  // A feed the account may not use becomes -1 (no feed).
  pfNumber_.store(feedAllowed(header.pfNumber, defaultFeedIndex) ? header.pfNumber : -1, std::memory_order_relaxed);
  splitPF_.store(header.splitPF, std::memory_order_relaxed);
  privateDuckSpecified_.store(header.privateDuckSpecified, std::memory_order_relaxed);
  privateDuck_.store(header.privateDuck, std::memory_order_relaxed);
}

void ZRKUser::setCurrentLatency(int latency) {
  currentLatency_.store(latency, std::memory_order_relaxed);
  // Audio installed later takes the stored latency in `installAudio`.
  if (UserAudio* a = audio()) a->receive.setCurrentLatency(latency);
}

bool ZRKUser::chooseActiveGroup(int group) {
  // Also returns false when the group is already the active one.
  if (!validGroup(group) || group == activeGroup() || !groupAllowed(group)) return false;
  activeGroup_.store(group, std::memory_order_relaxed);
  return true;
}

void ZRKUser::setGroupAndChannelVolumes(int group, const std::array<std::uint8_t, 8>& volumes,
                                        const EngineTables& tables) {
  // The result is ignored; the test below compares the active group afterwards.
  chooseActiveGroup(group);
  // The volumes belong to the group the client asked for: when it may not
  // use that group, they are not put on the channels of the one it stays on.
  if (validGroup(group) && group != activeGroup()) return;
  // An out-of-range group does not stop the volumes: they go on the channels of the group that
  // stays active.
  const auto& slots = tables.groupChannels[static_cast<std::size_t>(activeGroup())];
  for (std::size_t k = 0; k < kGroupSlots; ++k) {
    const int volume = volumes[k];
    const int channel = slots[k];
    // Empty slots (-1) and volumes of 0 or above 126 are skipped, leaving that channel's volume as
    // it was.
    if (volume < 1 || volume > kMaxSlotVolume || channel < 0 || channel >= kChannelCount) continue;
    channelVolumes_[static_cast<std::size_t>(channel)].store(static_cast<std::uint8_t>(volume),
                                                             std::memory_order_relaxed);
  }
}

void ZRKUser::setPriority(int duck, std::uint8_t mask) {
  // The duck level is capped at `kDuckLevelNone`; lower values are kept as they are.
  priorityDuck_.store(std::min(duck, kDuckLevelNone), std::memory_order_relaxed);
  // Priority is a listening choice: only slots the account may hear.
  priorityMask_.store(mask & allowedReceiveMaskOf(activeGroup()), std::memory_order_relaxed);
}

void ZRKUser::markExtendedProtocol(const EngineTables& tables) {
  // Only the first call seeds the channel masks; later calls leave what the extension has set.
  if (supportsTalvoVell()) return;
  // Clamped so the table index stays in range.
  const auto group = static_cast<std::size_t>(std::clamp(activeGroup(), 0, kGroupCount - 1));
  const ChannelMasks masks =
      channelMasksFromSlots(transmitMask(), receiveMask(), priorityMask(), tables.groupChannels[group]);
  store(virtualTransmit_, masks.transmit);
  store(virtualReceive_, masks.receive);
  store(virtualPriority_, masks.priority);
  // Set after the masks: the tick reads them as soon as it sees the flag.
  supportsTalvoVell_.store(true, std::memory_order_release);
}

void ZRKUser::processKeepaliveVellPacket(const KeepaliveExtension& extension, const EngineTables& tables) {
  markExtendedProtocol(tables);
  // Example: a group count of 2 updates mask bytes 0 and 1 and the volumes of channels 0 to 15;
  // later bytes keep their values.
  const std::size_t n = std::min(extension.groupCount, sizeof(ChannelMask));
  const ChannelMask hear = virtualAllowedReceiveMaskArray();
  const ChannelMask talk = virtualAllowedTransmitMaskArray();
  for (std::size_t i = 0; i < n; ++i) {
    virtualTransmit_[i].store(extension.transmitMasks[i] & talk[i], std::memory_order_relaxed);
    virtualReceive_[i].store(extension.receiveMasks[i] & hear[i], std::memory_order_relaxed);
    // Priority is masked by receive rights, as in `setPriority`.
    virtualPriority_[i].store(extension.priorityMasks[i] & hear[i], std::memory_order_relaxed);
  }
  // Every byte indexes the 256-entry volume table, so each is in range.
  for (std::size_t c = 0; c < 8 * n; ++c) {
    channelVolumes_[c].store(extension.channelVolumes[c], std::memory_order_relaxed);
  }
}

void ZRKUser::setVirtualTransmitFromAudio(const ChannelMask& mask, std::size_t bytes) {
  const ChannelMask talk = virtualAllowedTransmitMaskArray();
  // Bytes past `n` keep their values.
  const std::size_t n = std::min(bytes, mask.size());
  for (std::size_t i = 0; i < n; ++i) virtualTransmit_[i].store(mask[i] & talk[i], std::memory_order_relaxed);
}

// ---- Login and configuration ----------------------------------------------

void ZRKUser::copyAccountRights(const ZRKConfiguredUser& account, const EngineTables& tables) {
  admin_.store(account.admin(), std::memory_order_relaxed);
  allowedReceiveMask_.store(account.allowedReceiveMask(), std::memory_order_relaxed);
  allowedTransmitMask_.store(account.allowedTransmitMask(), std::memory_order_relaxed);
  tallyIDNumber_.store(account.tallyIDNumber(), std::memory_order_relaxed);
  talentTally_.store(account.talentTally(), std::memory_order_relaxed);
  userID_.store(account.userID(), std::memory_order_relaxed);
  micGain_.store(account.micGainDbToMultiplier(), std::memory_order_relaxed);
  // Installed audio takes the new gain at once; `installAudio` applies it to audio that comes
  // later.
  if (UserAudio* a = audio()) a->receive.setMicGain(micGain());

  ChannelMask talk{};
  for (std::size_t g = 0; g < kGroupCount; ++g) {
    const std::uint8_t transmit = account.allowedTransmitMaskArray()[g];
    allowedTransmitMaskArray_[g].store(transmit, std::memory_order_relaxed);
    allowedReceiveMaskArray_[g].store(account.allowedReceiveMaskArray()[g], std::memory_order_relaxed);
    // Talk rights are per group and slot; the extended protocol names
    // channels, so they are resolved through the group table here.
    for (std::size_t k = 0; k < kGroupSlots; ++k) {
      const int channel = tables.groupChannels[g][k];
      if ((transmit >> k & 1u) != 0 && channel >= 0 && channel < kChannelCount) {
        // Example: transmit bit k set on a slot that maps to channel 37 sets bit 5 of byte 4 of
        // the talk mask.
        talk[static_cast<std::size_t>(channel) / 8] |= static_cast<std::uint8_t>(1u << (channel % 8));
      }
    }
  }
  ZRKConfiguredUser::ChannelMaskArray hear{};
  // Listen rights come from the account's own channel mask, not from the group slots.
  account.copyVirtualAllowedReceiveMaskArrayTo(hear);
  store(virtualAllowedReceive_, hear);
  store(virtualAllowedTransmit_, talk);
}

void ZRKUser::moveToAllowedGroup() {
  // Keeps the active group when allowed, otherwise takes the lowest-numbered allowed group; with
  // none allowed the group is unchanged.
  if (groupAllowed(activeGroup())) return;
  for (int group = 0; group < kGroupCount; ++group) {
    if (groupAllowed(group)) {
      activeGroup_.store(group, std::memory_order_relaxed);
      return;
    }
  }
}

void ZRKUser::takeAccount(const ZRKConfiguredUser& account, const std::string& hashedName,
                          const std::string& hashedPass, const EngineTables& tables) {
  {
    std::lock_guard lock(textMutex_);
    displayName_ = account.displayName();
    userName_ = account.userName();
    password_ = account.password();
    hashedUserName_ = hashedName;
    hashedPassword_ = hashedPass;
    pushToken_ = account.pushNotificationToken();
    userLocale_ = account.userLocale();
  }
  mixUserName_ = account.userName();
  mixUserNameUpper_ = unicodeUpper(account.userName());
  deviceType_.store(account.deviceType(), std::memory_order_relaxed);
  gpioIDNumber_.store(account.gpioIDNumber(), std::memory_order_relaxed);
  allowedProgramFeeds_.store(account.allowedProgramFeeds(), std::memory_order_relaxed);
  // Rights are copied first, because `moveToAllowedGroup` reads them.
  copyAccountRights(account, tables);
  moveToAllowedGroup();
}

void ZRKUser::limitChoicesToAccount(int defaultFeedIndex) {
  const int previousGroup = activeGroup();
  moveToAllowedGroup();
  const int group = activeGroup();
  if (group != previousGroup) {
    // The slot masks were chosen for the other group's channels.
    transmitMask_.store(0, std::memory_order_relaxed);
    receiveMask_.store(0, std::memory_order_relaxed);
    priorityMask_.store(0, std::memory_order_relaxed);
  }
  // Slot masks are then cut to the rights of the group now active; with a changed group they are
  // already 0.
  transmitMask_.store(transmitMask() & allowedTransmitMaskOf(group), std::memory_order_relaxed);
  receiveMask_.store(receiveMask() & allowedReceiveMaskOf(group), std::memory_order_relaxed);
  priorityMask_.store(priorityMask() & allowedReceiveMaskOf(group), std::memory_order_relaxed);
  const ChannelMask hear = virtualAllowedReceiveMaskArray();
  const ChannelMask talk = virtualAllowedTransmitMaskArray();
  for (std::size_t i = 0; i < sizeof(ChannelMask); ++i) {
    // Channel masks are cut to the channel rights the same way; priority follows receive rights.
    virtualTransmit_[i].store(virtualTransmit_[i].load(std::memory_order_relaxed) & talk[i], std::memory_order_relaxed);
    virtualReceive_[i].store(virtualReceive_[i].load(std::memory_order_relaxed) & hear[i], std::memory_order_relaxed);
    virtualPriority_[i].store(virtualPriority_[i].load(std::memory_order_relaxed) & hear[i], std::memory_order_relaxed);
  }
  // A chosen feed that is no longer allowed becomes -1.
  if (pfNumber() != -1 && !feedAllowed(pfNumber(), defaultFeedIndex)) pfNumber_.store(-1, std::memory_order_relaxed);
}

ZRKUser::AccountRefresh ZRKUser::refreshAccount(const ZRKConfiguredUser& account, const EngineTables& tables,
                                                int defaultFeedIndex) {
  // Hashed credentials, push token and locale are not touched here; only the display name and the
  // feed bits report a change, and both GPIO numbers are always returned.
  AccountRefresh refresh;
  {
    std::lock_guard lock(textMutex_);
    userName_ = account.userName();
    password_ = account.password();
    if (displayName_ != account.displayName()) {
      displayName_ = account.displayName();
      refresh.displayNameChanged = true;
    }
  }
  copyAccountRights(account, tables);
  if (allowedProgramFeeds() != account.allowedProgramFeeds()) {
    allowedProgramFeeds_.store(account.allowedProgramFeeds(), std::memory_order_relaxed);
    refresh.feedsChanged = true;
  }
  refresh.oldGpio = gpioIDNumber();
  refresh.newGpio = account.gpioIDNumber();
  gpioIDNumber_.store(refresh.newGpio, std::memory_order_relaxed);
  // Runs last, so the choices are cut to the rights just copied.
  limitChoicesToAccount(defaultFeedIndex);
  return refresh;
}

std::uint64_t ZRKUser::loginInfoStamp(const EngineTables& tables) const {
  // Covers the active group, its channels, the rights for it and the admin flag; a change to any
  // of these changes the stamp, barring hash collisions.
  std::uint64_t stamp = 0xcbf29ce484222325ull;
  const int group = activeGroup();
  mix(stamp, static_cast<std::uint64_t>(group));
  if (validGroup(group)) {
    for (std::int32_t channel : tables.groupChannels[static_cast<std::size_t>(group)]) {
      // Cast through `uint32_t`, so an empty slot (-1) mixes as 0xFFFFFFFF.
      mix(stamp, static_cast<std::uint32_t>(channel));
    }
  }
  // For an out-of-range group no channels are mixed and both masks read as 0.
  mix(stamp, allowedReceiveMaskOf(group));
  mix(stamp, allowedTransmitMaskOf(group));
  mix(stamp, admin() ? 1 : 0);
  return stamp;
}

OutputFlags ZRKUser::baseOutputFlags() const {
  OutputFlags flags;
  const int group = activeGroup();
  flags.allowedReceiveMask = allowedReceiveMaskOf(group);
  flags.allowedTransmitMask = allowedTransmitMaskOf(group);
  flags.talentTally = talentTally();
  flags.admin = admin();
  return flags;
}

// ---- Audio ----------------------------------------------------------------

void ZRKUser::installAudio(std::unique_ptr<UserAudio> audio) {
  // A null audio or a second install is ignored; the object passed in is then destroyed with its
  // `unique_ptr`.
  if (!audio || audio_.load(std::memory_order_acquire)) return;
  audio->receive.setMicGain(micGain());
  audio->receive.setCurrentLatency(currentLatency());
  ownedAudio_ = std::move(audio);
  // Gain and latency are set before the release store, so a reader that loads the pointer with
  // acquire sees configured audio. `ownedAudio_` keeps ownership; `audio_` is the pointer readers
  // load.
  audio_.store(ownedAudio_.get(), std::memory_order_release);
}

std::string ZRKUser::queueLabel(const PeerAddress& address) {
  return "com.brenwick.deraruzever.user." + address.hostText() + "." + std::to_string(address.port());
}

}  // namespace talvo
