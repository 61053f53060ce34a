#pragma once

// The engine's object for one client address: from the first key exchange or
// login attempt of that address until the session is dropped. It carries the
// account settings copied at login, what the client last told the server in
// its packets (each choice limited to what the account allows), the key link
// of the encrypted channel, and, once logged in, the session's audio: its
// serial queue, Opus coders, receive ring and mix buffers.
//
// Before a login succeeds the object holds no codec and no audio buffer, so
// that sessions that never log in stay small. A logged-in object never goes
// back to being anonymous: a logout replaces it at its address with a fresh
// object (sharing only the key link), so nothing of one account's state can
// reach the next login from that address.
//
// Where the fields of a connected user live:
//   here                 identity and account, client choices, times, flags
//   SessionCrypto        client_pk, server_rx, server_tx, nonce, hasPublicKey,
//                        isEncrypted (shared with the address's replacement)
//   UserAudio::receive   decoder, audioBuffer ring with head/tail and its
//   (JitterBuffer)       mutex, pre-buffering, draining, history, frame
//                        buffers, savedPacketID, lastTimeStamp, this/lastTime
//   UserAudio::mix       holding, merged and feed buffers, segment counters,
//   (ListenerMix)        hasData... flags, activityMask, virtualActivity-
//                        MaskArray, sendPrivateUsers, lastPFMultiplier,
//                        lastTalkUserID, tallyOn
//   UserAudio::encoder   encoder and pfEncoder, clippedBuffer, outputBuffer,
//   (MixEncoder)         sequence, encodeSize, sendAudioOffset, firstData,
//                        lastSend, lastKeepaliveSent, lastTalkUserIDLastTime
//   UserAudio::private-  privateUser and privateAudio under privateUserLock
//   Call
//
// Threads and ownership of the fields:
//   - Account fields are written by the login handler (socket delegate
//     queue) and the configuration intake (main thread), both while holding
//     the engine's criticalLock, and read anywhere.
//   - Client choices are written by the keepalive handler (socket delegate
//     queue) and the audio receive path (the user's queue); the tick reads
//     them. Every number, flag and mask byte is its own atomic value, so a
//     tick may see a mask array half updated, never a torn value.
//   - Texts and the address are replaced whole under `textMutex_` (a leaf
//     lock) and read as copies; the names the tick compares against are
//     fixed at login (mixUserName, mixUserNameUpper) and read without a lock.
//   - The audio block is installed once, before the object is published to
//     the tick, and lives as long as the object.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "engine/EngineTables.h"
#include "engine/audio/JitterBuffer.h"
#include "engine/audio/ListenerMix.h"
#include "engine/audio/MixEncoder.h"
#include "engine/audio/PrivateCallTarget.h"
#include "engine/net/ClientPackets.h"
#include "engine/net/PeerAddress.h"
#include "engine/net/SessionCrypto.h"
#include "engine/session/AudioBacklog.h"
#include "model/ZRKConfiguredUser.h"
#include "platform/SerialQueue.h"

namespace talvo {

inline constexpr int kDuckLevelNone = 10;
inline constexpr std::uint8_t kUnityVolume = 32;

// What a logged-in session needs to hear, speak and be heard. Built outside
// every lock (the ring alone is a megabyte) and installed at login.
struct UserAudio {
  // `label` names the user's serial queue; `userCount` staggers its frames;
  // `mixCoder` codes the mix (null: the default Opus coder).
  UserAudio(boost::asio::io_context& context, std::string label, std::uint64_t userCount, double now,
            std::unique_ptr<FrameEncoder> mixCoder = nullptr);

  SerialQueue dispatchQueue;  // decodes this user's audio, one packet at a time
  AudioBacklog backlog;       // packets waiting for dispatchQueue, bounded
  JitterBuffer receive;
  ListenerMix mix;
  MixEncoder encoder;
  PrivateCallTarget privateCall;
};

class ZRKUser {
 public:
  using GroupMasks = std::array<std::atomic<std::uint8_t>, kGroupCount>;
  using ChannelMaskBytes = std::array<std::atomic<std::uint8_t>, sizeof(ChannelMask)>;

  // A session object for `address`, offline. `count` is the engine-wide
  // creation number; `crypto` is the key link to keep (a replacement at the
  // same address), or null for a new one with a fresh random nonce.
  ZRKUser(const PeerAddress& address, std::uint64_t count, double now, std::shared_ptr<SessionCrypto> crypto = nullptr);
  ZRKUser(const ZRKUser&) = delete;
  ZRKUser& operator=(const ZRKUser&) = delete;

  // ---- Identity and account (copied at login) ----
  PeerAddress userAddress() const;
  void setUserAddress(const PeerAddress& address);
  std::string userName() const;
  std::string password() const;
  std::string hashedUserName() const;
  std::string hashedPassword() const;
  // hashedUserName followed directly by hashedPassword: the by-hashes key.
  std::string hashKey() const;
  std::string displayName() const;
  std::string pushNotificationToken() const;
  std::string userLocale() const;
  int deviceType() const { return deviceType_.load(std::memory_order_relaxed); }
  int userID() const { return userID_.load(std::memory_order_relaxed); }
  // 0 offline (not logged in), 1 online, 2 not responding.
  int onlineStatus() const { return onlineStatus_.load(std::memory_order_acquire); }
  void setOnlineStatus(int status) { onlineStatus_.store(status, std::memory_order_release); }
  bool admin() const { return admin_.load(std::memory_order_relaxed); }
  std::uint8_t allowedTransmitMask() const { return allowedTransmitMask_.load(std::memory_order_relaxed); }
  std::uint8_t allowedReceiveMask() const { return allowedReceiveMask_.load(std::memory_order_relaxed); }
  // Slots of group g (0..63) the account may talk on / listen to; 0 outside.
  std::uint8_t allowedTransmitMaskOf(int group) const;
  std::uint8_t allowedReceiveMaskOf(int group) const;
  // Channels the account may hear / talk on (bit c of byte c / 8).
  ChannelMask virtualAllowedReceiveMaskArray() const { return load(virtualAllowedReceive_); }
  ChannelMask virtualAllowedTransmitMaskArray() const { return load(virtualAllowedTransmit_); }
  std::uint64_t allowedProgramFeeds() const { return allowedProgramFeeds_.load(std::memory_order_relaxed); }
  int tallyIDNumber() const { return tallyIDNumber_.load(std::memory_order_relaxed); }
  bool talentTally() const { return talentTally_.load(std::memory_order_relaxed); }
  int gpioIDNumber() const { return gpioIDNumber_.load(std::memory_order_relaxed); }
  void setGpioIDNumber(int output) { gpioIDNumber_.store(output, std::memory_order_relaxed); }
  float micGain() const { return micGain_.load(std::memory_order_relaxed); }
  // The user's name as at login, and its Unicode upper-case form (private
  // calls find their target by it). Fixed from login on; empty before.
  const std::string& mixUserName() const { return mixUserName_; }
  const std::string& mixUserNameUpper() const { return mixUserNameUpper_; }

  // ---- Client choices ----
  int activeGroup() const { return activeGroup_.load(std::memory_order_relaxed); }
  std::uint8_t transmitMask() const { return transmitMask_.load(std::memory_order_relaxed); }
  std::uint8_t receiveMask() const { return receiveMask_.load(std::memory_order_relaxed); }
  std::uint8_t priorityMask() const { return priorityMask_.load(std::memory_order_relaxed); }
  std::uint8_t flagMask() const { return flagMask_.load(std::memory_order_relaxed); }
  void setFlagMask(std::uint8_t mask) { flagMask_.store(mask, std::memory_order_relaxed); }
  int programVolume() const { return programVolume_.load(std::memory_order_relaxed); }
  int currentLatency() const { return currentLatency_.load(std::memory_order_relaxed); }
  bool pfSpecified() const { return pfSpecified_.load(std::memory_order_relaxed); }
  int pfDuck() const { return pfDuck_.load(std::memory_order_relaxed); }
  int pfNumber() const { return pfNumber_.load(std::memory_order_relaxed); }
  bool splitPF() const { return splitPF_.load(std::memory_order_relaxed); }
  bool privateDuckSpecified() const { return privateDuckSpecified_.load(std::memory_order_relaxed); }
  int privateDuck() const { return privateDuck_.load(std::memory_order_relaxed); }
  int priorityDuck() const { return priorityDuck_.load(std::memory_order_relaxed); }
  std::uint8_t channelVolume(int channel) const;
  // Every channel's volume at once, for the tick's copy of the settings.
  void copyChannelVolumes(std::span<std::int32_t, kChannelCount> out) const {
    for (std::size_t c = 0; c < out.size(); ++c) out[c] = channelVolumes_[c].load(std::memory_order_relaxed);
  }
  ChannelMask virtualTransmitMaskArray() const { return load(virtualTransmit_); }
  ChannelMask virtualReceiveMaskArray() const { return load(virtualReceive_); }
  ChannelMask virtualPriorityMaskArray() const { return load(virtualPriority_); }
  bool supportsTalvoVell() const { return supportsTalvoVell_.load(std::memory_order_acquire); }
  double lastRequestUnlatch() const { return lastRequestUnlatch_.load(std::memory_order_relaxed); }
  void setLastRequestUnlatch(double when) { lastRequestUnlatch_.store(when, std::memory_order_relaxed); }

  // ---- Taking a client's choices, limited to the account ----
  // The header-borne choices of a keepalive or audio packet: masks of the
  // active group ANDed with the allowed masks, a feed outside the allowed set
  // taken as no feed, duck levels as parsed (0..10).
  void takeClientChoices(const ClientHeader& header, int defaultFeedIndex);
  // Only the feed choice and duck levels of a header (a login packet's).
  void takeFeedChoice(const ClientHeader& header, int defaultFeedIndex);
  // Latency setting; the receive ring follows without being emptied.
  void setCurrentLatency(int latency);
  // A group the account has no slot in, or 64 and above, is no change.
  // Returns true when the active group changed.
  bool chooseActiveGroup(int group);
  // Group and the six slot volumes of a keepalive: volume k (1..126) goes to
  // the channel of slot k of the active group; 0 and above 126 keep the
  // stored volume; the seventh and eighth are not used.
  void setGroupAndChannelVolumes(int group, const std::array<std::uint8_t, 8>& volumes, const EngineTables& tables);
  void setPriority(int duck, std::uint8_t mask);
  // The extension of an extended keepalive: per-channel masks (limited to
  // the account's channels) and volumes; marks the extended protocol.
  void processKeepaliveVellPacket(const KeepaliveExtension& extension, const EngineTables& tables);
  // A talker's channel mask from an extended audio packet, limited to the
  // channels the account may talk on; the first `bytes` bytes are given.
  void setVirtualTransmitFromAudio(const ChannelMask& mask, std::size_t bytes);
  // The session's first extended packet (type 8 or 9) switches it to the
  // per-channel masks for good. They start from what the six slot masks of
  // the basic protocol gave on the active group, so that the channels the
  // switching packet does not name (a type-9 packet names only talk) stay as
  // they were until the client sends its own.
  void markExtendedProtocol(const EngineTables& tables);
  // Whether a feed index is one the account may choose (allowed, or the
  // default feed).
  bool feedAllowed(int feedIndex, int defaultFeedIndex) const;
  bool groupAllowed(int group) const;

  // ---- Login and configuration ----
  // Copies the account at login: everything the session takes from it, the
  // credential hashes it logged in with, and the mix names. Moves the active
  // group to the lowest group with an allowed slot when the current one has
  // none.
  void takeAccount(const ZRKConfiguredUser& account, const std::string& hashedName, const std::string& hashedPass,
                   const EngineTables& tables);
  // What a configuration push changed for the session.
  struct AccountRefresh {
    bool feedsChanged = false;
    bool displayNameChanged = false;
    int oldGpio = 0;
    int newGpio = 0;
  };
  // Takes the refreshed account (same hashes) and limits the stored client
  // choices to its new rights.
  AccountRefresh refreshAccount(const ZRKConfiguredUser& account, const EngineTables& tables, int defaultFeedIndex);
  // Stamp of what the last login reply told the client (the active group's
  // channels and allowed masks); a push that changes it owes the client a
  // fresh reply.
  std::uint64_t loginInfoStamp(const EngineTables& tables) const;
  std::uint64_t sentLoginInfoStamp() const { return sentLoginInfo_.load(std::memory_order_relaxed); }
  void setSentLoginInfoStamp(std::uint64_t stamp) { sentLoginInfo_.store(stamp, std::memory_order_relaxed); }

  // The status bytes of outgoing packets that come from the session
  // (allowed masks of the active group, admin, talent tally); the tick adds
  // the mix's flags.
  OutputFlags baseOutputFlags() const;

  // ---- Times ----
  double lastReceive() const { return lastReceive_.load(std::memory_order_relaxed); }
  void setLastReceive(double when) { lastReceive_.store(when, std::memory_order_relaxed); }
  double lastAudio() const { return lastAudio_.load(std::memory_order_relaxed); }
  void setLastAudio(double when) { lastAudio_.store(when, std::memory_order_relaxed); }

  // ---- Encryption ----
  // The key link of this address. Replaced only when the session roams; a
  // new key packet changes the keys inside it, not the link.
  std::shared_ptr<SessionCrypto> crypto() const { return crypto_.load(std::memory_order_acquire); }
  void setCrypto(std::shared_ptr<SessionCrypto> crypto) { crypto_.store(std::move(crypto), std::memory_order_release); }

  // ---- Audio (after login) ----
  // Null before login. Installed once; stays for the object's life.
  UserAudio* audio() const { return audio_.load(std::memory_order_acquire); }
  void installAudio(std::unique_ptr<UserAudio> audio);
  // The label of a user's serial queue.
  static std::string queueLabel(const PeerAddress& address);

  // ---- Bookkeeping ----
  std::uint64_t userCount() const { return userCount_; }
  bool needsNewLoginInfo() const { return needsNewLoginInfo_.load(std::memory_order_relaxed); }
  void setNeedsNewLoginInfo(bool value) { needsNewLoginInfo_.store(value, std::memory_order_relaxed); }
  // Clears the request and returns whether there was one.
  bool takeNeedsNewLoginInfo() { return needsNewLoginInfo_.exchange(false, std::memory_order_relaxed); }
  // Guarded by the engine's criticalLock.
  bool needsRemoval = false;
  // Guarded by the engine's criticalLock: counted among the sessions that
  // have not logged in (the session caps).
  bool countedAsPending = false;

 private:
  static ChannelMask load(const ChannelMaskBytes& bytes);
  static void store(ChannelMaskBytes& bytes, const ChannelMask& mask);
  void copyAccountRights(const ZRKConfiguredUser& account, const EngineTables& tables);
  void limitChoicesToAccount(int defaultFeedIndex);
  void moveToAllowedGroup();

  const std::uint64_t userCount_;

  mutable std::mutex textMutex_;
  PeerAddress userAddress_;       // guarded by textMutex_
  std::string userName_;          // guarded by textMutex_
  std::string password_;          // guarded by textMutex_
  std::string hashedUserName_;    // guarded by textMutex_
  std::string hashedPassword_;    // guarded by textMutex_
  std::string displayName_;       // guarded by textMutex_
  std::string pushToken_;         // guarded by textMutex_
  std::string userLocale_;        // guarded by textMutex_
  std::string mixUserName_;       // written once at login, before publication
  std::string mixUserNameUpper_;  // written once at login, before publication

  std::atomic<int> userID_{-1};
  std::atomic<int> deviceType_{0};
  std::atomic<int> onlineStatus_{0};
  std::atomic<bool> admin_{false};
  std::atomic<std::uint8_t> allowedTransmitMask_{0};
  std::atomic<std::uint8_t> allowedReceiveMask_{0};
  GroupMasks allowedTransmitMaskArray_{};
  GroupMasks allowedReceiveMaskArray_{};
  ChannelMaskBytes virtualAllowedReceive_{};
  ChannelMaskBytes virtualAllowedTransmit_{};
  std::atomic<std::uint64_t> allowedProgramFeeds_{0};
  std::atomic<int> tallyIDNumber_{0};
  std::atomic<bool> talentTally_{false};
  std::atomic<int> gpioIDNumber_{0};
  std::atomic<float> micGain_{1.0f};

  std::atomic<int> activeGroup_{0};
  std::atomic<std::uint8_t> transmitMask_{0};
  std::atomic<std::uint8_t> receiveMask_{0};
  std::atomic<std::uint8_t> priorityMask_{0};
  std::atomic<std::uint8_t> flagMask_{0};
  std::atomic<int> programVolume_{0};
  std::atomic<int> currentLatency_{3};
  std::atomic<bool> pfSpecified_{false};
  std::atomic<int> pfDuck_{kDuckLevelNone};
  std::atomic<int> pfNumber_{-1};
  std::atomic<bool> splitPF_{false};
  std::atomic<bool> privateDuckSpecified_{false};
  std::atomic<int> privateDuck_{kDuckLevelNone};
  std::atomic<int> priorityDuck_{kDuckLevelNone};
  std::array<std::atomic<std::uint8_t>, kChannelCount> channelVolumes_;
  ChannelMaskBytes virtualTransmit_{};
  ChannelMaskBytes virtualReceive_{};
  ChannelMaskBytes virtualPriority_{};
  std::atomic<bool> supportsTalvoVell_{false};
  std::atomic<double> lastRequestUnlatch_{0};

  std::atomic<double> lastReceive_;
  std::atomic<double> lastAudio_{0};

  std::atomic<std::shared_ptr<SessionCrypto>> crypto_;

  std::unique_ptr<UserAudio> ownedAudio_;
  std::atomic<UserAudio*> audio_{nullptr};

  std::atomic<bool> needsNewLoginInfo_{false};
  std::atomic<std::uint64_t> sentLoginInfo_{0};
};

}  // namespace talvo
