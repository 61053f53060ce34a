#pragma once

// The engine's client sessions and the configuration they are checked
// against: the session tables, login (plain and sealed), roaming, keepalives,
// the user list over UDP, the key-exchange side of sessions, and the
// configuration intake that builds the engine tables and refreshes or ends
// sessions when accounts change. The engine owns one and installs it as its
// session handler.
//
// Tables and locks (the engine's criticalLock guards all of these):
//   userDictionaryByAddress  every session object by client address, logged
//                            in or not
//   userDictionaryByHashes   logged-in sessions by hashedUserName followed
//                            directly by hashedPassword
//   userArray                logged-in sessions in login order
//   configured*              the engine's deep copies of the configuration
// The mixing tick never takes criticalLock: it reads `loggedInUsers()`, an
// immutable copy of userArray republished on every change (an old copy lives
// until its last reader lets go), and the engine-table snapshot.
//
// Threads:
//   socket delegate queue  handle*, sessionCrypto, sessionForKeyExchange
//   any thread             isLoggedInAddress (lock-free)
//   main thread            the configuration intake (set*, generateUserJSON)
//   engine queue (tick)    loggedInUsers, sendLogin, sendLoginInfoIfNeeded,
//                          removeSession, sweepAddressTable (the last two
//                          take criticalLock: call them from the tick's
//                          session phase on the engine queue, never from the
//                          worker pool's passes)
// Reports of online states are queued for the main thread while
// criticalLock is held, so they reach the application in the order the
// sessions changed.
//
// Safety rules built in:
//   - talk, listen, priority, active-group and program-feed choices of a
//     client are limited to what its account allows;
//   - a new client key from a logged-in address replaces the session's keys
//     and keeps its login and the server's nonce; like the key of an
//     address without a session, it is derived when a sealed packet to or
//     from the address first needs it, so a stream of key packets costs one
//     key agreement; a key the derivation would refuse is dropped by the
//     packet layer when it arrives and changes nothing (not even a key that
//     waits), so a session that has had keys stays sealed, whoever sent the
//     key packet;
//   - the user list over UDP follows the same restricted-list rule as the
//     HTTP one: restricted, only a host with a logged-in session receives
//     it; open, any address with a session object;
//   - a key packet from an address without a session costs an entry of the
//     compact key table (PendingKeyTable) and no key agreement; the session
//     object is made and the keys derived when that address first sends a
//     packet that needs a session (sealed data, a login, a keepalive, a
//     list request), and the keys when a sealed packet to or from it first
//     needs them; a key packet without the key's length bytes leaves a
//     recorded key as it is;
//   - sessions that have not logged in are capped per host and overall, and
//     hold no codec or audio buffer; a login without name or password gets
//     no reply. A full table makes room by dropping its oldest session that
//     has not logged in (a real client logs in within milliseconds of its
//     key exchange, a forged one never does), so a flood cannot lock real
//     clients out; the key table does the same with its least recently
//     refreshed entry; refused and dropped sessions and failed logins are
//     logged as rate-limited summaries (counts and hosts only);
//   - a logged-in user's audio waiting to be decoded is bounded
//     (AudioBacklog): the oldest waiting packet is dropped and counted;
//   - a logout (another login) replaces the session object at
//     its address with a fresh one that keeps only the key link, so no
//     account state carries over into the next login.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/GPIOClient.h"
#include "engine/net/ClientPackets.h"
#include "engine/net/PeerAddress.h"
#include "engine/session/ClientSessionHandler.h"
#include "engine/session/FloodReport.h"
#include "engine/session/IntakeTables.h"
#include "engine/session/LoginXML.h"
#include "engine/session/PendingKeyTable.h"
#include "engine/session/ZRKUser.h"
#include "model/ZRKConfiguredChannel.h"
#include "model/ZRKConfiguredGroup.h"
#include "model/ZRKConfiguredPF.h"
#include "model/ZRKConfiguredUser.h"

namespace talvo {

class ZRKAudioHandler;
class DatagramBatch;

// Caps on session objects that have not logged in (created by a login attempt
// or a failed login and kept until the tick's address sweep), and on entries
// of the key table (key packets from addresses without a session). The key
// table holds several seconds of a flood of 25,000 forged key packets a
// second from ever new sources (about 150 bytes an entry, under 20 MB when
// full), so that a real client's key survives until its login arrives.
struct SessionLimits {
  std::size_t pendingPerHost = 64;
  std::size_t pendingOverall = 1024;
  std::size_t keyEntriesOverall = 131072;
};

// Where a logged-in user's audio packets go: the receive path decodes them
// into the user's jitter buffer. Called on the user's own serial queue, one
// packet at a time in arrival order, with the engine's sample rate; calls for
// different users may run at once.
class AudioPacketSink {
 public:
  virtual ~AudioPacketSink() = default;
  virtual void processAudioPacket(ZRKUser& user, ByteSpan packet, int sampleRate) = 0;
};

class ClientSessions final : public ClientSessionHandler {
 public:
  using UserList = std::vector<std::shared_ptr<ZRKUser>>;

  ClientSessions(ZRKAudioHandler& engine, SessionLimits limits);
  // Waits for every user's queue to finish what it runs.
  ~ClientSessions() override;
  ClientSessions(const ClientSessions&) = delete;
  ClientSessions& operator=(const ClientSessions&) = delete;

  // ---- Dispatched packets (socket delegate queue) ----
  std::shared_ptr<SessionCrypto> sessionCrypto(const PeerAddress& address) override;
  std::shared_ptr<SessionCrypto> sessionForKeyExchange(const PeerAddress& address,
                                                       const PublicKey* offeredKey) override;
  bool isLoggedInAddress(const PeerAddress& address) const override;
  void handleLogin(ByteSpan packet, const PeerAddress& address) override;
  void handleKeepalive(ByteSpan packet, const PeerAddress& address) override;
  // The seam of the audio receive path: a packet from a logged-in session is
  // copied and queued on the user's serial queue for the AudioPacketSink;
  // without a sink, or from a session that has not logged in (no decoder),
  // it only counts as a sign of life.
  void handleAudioPacket(ByteSpan packet, const PeerAddress& address) override;
  void handleUserListRequestOverUDP(const PeerAddress& address) override;

  // ---- Configuration intake (main thread, in the push order) ----
  void setNewGroups(const std::vector<ZRKConfiguredGroup>& groups);
  void setNewPossibleUsers(const std::vector<ZRKConfiguredUser>& users, bool sendLogin);
  void setNewChannels(const std::vector<ZRKConfiguredChannel>& channels);
  void setUsedGPIO(const std::vector<ZRKConfiguredUser>& users, const std::vector<ZRKConfiguredChannel>& channels);
  void setNewPFs(const std::vector<ZRKConfiguredPF>& feeds);
  // Rebuilds the user list and steps the engine's user-change counter.
  void generateUserJSON();

  // ---- User list ----
  std::shared_ptr<const std::string> userJSON() const { return userJSON_.load(); }
  // The list for a requester's host, or null when the list is restricted
  // (anonymousListAccess, unless leaveTCPOpen and enableEncryption are both
  // on) and no logged-in session has that host.
  std::shared_ptr<const std::string> getUserJSON(const std::string& requesterHost) const;
  bool isUserLoggedInFromAddressIP(const std::string& hostText) const;

  // ---- Lookups (take criticalLock) ----
  std::shared_ptr<ZRKUser> getUserLockedByAddress(const PeerAddress& address) const;
  std::shared_ptr<ZRKUser> getUserLockedByNamePasswordHashes(const std::string& hashedName,
                                                             const std::string& hashedPassword) const;
  // The first configured user whose name equals `name` ignoring case.
  std::optional<ZRKConfiguredUser> getConfiguredUserLockedByNameOnly(const std::string& name) const;

  // ---- Login replies ----
  // Builds and sends the login reply for `user` with `status`; takes no
  // criticalLock (labels and group slots come from published snapshots).
  bool sendLogin(ZRKUser& user, int status);
  // The tick's fresh login information: sends the reply (status 0) when the
  // session asked for it or the channel labels changed. Returns true when
  // sent.
  bool sendLoginInfoIfNeeded(ZRKUser& user, bool channelLabelsChanged);
  // Raised when channel labels changed (setChannelLabels, or a push that
  // changed a label); the tick clears it after a tick. Raising it also
  // marks every logged-in session as owed fresh login information: the
  // tick only answers the flag for sessions whose frame completes in that
  // tick, and a session that got its reply earlier in a tick during which
  // the labels changed again must get the new ones in its next frame.
  bool newChannelLabels() const { return newChannelLabels_.load(); }
  void setNewChannelLabels(bool value);

  // ---- For the mixing tick ----
  // Logged-in sessions in login order; never null. Lock-free.
  std::shared_ptr<const UserList> loggedInUsers() const { return loggedInSnapshot_.load(std::memory_order_acquire); }
  // A session silent too long: a logged-in one is reported offline, its
  // GPIO use released and it leaves every table; one that never logged in
  // loses its address entry. Returns true when the user list changed.
  bool removeSession(const std::shared_ptr<ZRKUser>& user);
  // Removes address entries of sessions that are not logged in and key-table
  // entries that have been silent for `idleLimit` seconds or more; returns
  // how many.
  std::size_t sweepAddressTable(double now, double idleLimit = 20.0);
  // The server keepalive for a logged-in session, with the tick's timestamp
  // (written into the user's output buffer, sealed when encrypted); with a
  // batch, gathered in it instead of sent at once.
  bool sendKeepaliveToUser(ZRKUser& user, std::uint32_t timeStamp, double now, DatagramBatch* batch = nullptr);

  // ---- Collaborators ----
  // The relay and display GPIO clients (either may be null). Set before
  // clients arrive.
  void setGPIOClients(GPIOClient* relay, GPIOClient* display);
  // Replacing or clearing the sink waits for a packet it is processing;
  // packets still queued then go to the new sink (or nowhere).
  void setAudioPacketSink(AudioPacketSink* sink);

  // ---- Inspection ----
  struct TableCounts {
    std::size_t byAddress = 0;
    std::size_t byHashes = 0;
    std::size_t userArray = 0;
    std::size_t pending = 0;     // sessions that have not logged in
    std::size_t keyEntries = 0;  // key packets of addresses without a session
  };
  TableCounts tableCounts() const;
  // A copy of the engine's configured users (sorted, with hashes and masks).
  std::vector<ZRKConfiguredUser> configuredUsers() const;
  std::vector<ZRKConfiguredChannel> configuredChannels() const;
  std::vector<ZRKConfiguredGroup> configuredGroups() const;
  std::vector<ZRKConfiguredPF> configuredPFs() const;
  const SessionLimits& limits() const { return limits_; }
  // Sessions refused (per-host cap) or dropped to make room (overall cap),
  // and failed logins, since start.
  std::size_t sessionsRefusedOrDropped() const { return sessionFlood_.total(); }
  std::size_t failedLogins() const { return failedLogins_.total(); }
  // Key packets from addresses without a session taken into the key table
  // (added or refreshed), and key agreements run, since start.
  std::uint64_t keyPacketsRecorded() const { return keyPacketsRecorded_.load(std::memory_order_relaxed); }
  std::uint64_t keyAgreements() const;

 private:
  enum class AccountState { None, Disabled, Enabled, TakenElsewhere };

  // Every *Locked function needs criticalLock held.
  std::shared_ptr<ZRKUser> findByAddressLocked(const PeerAddress& address) const;
  // The session of `address` for a packet that needs one: the existing
  // session, or one made now from the address's key-table entry (its keys
  // derived here); null when there is neither or the caps refuse.
  std::shared_ptr<ZRKUser> sessionForPacket(const PeerAddress& address);
  std::shared_ptr<ZRKUser> createSessionLocked(const PeerAddress& address, double now);
  std::shared_ptr<ZRKUser> newSessionLocked(const PeerAddress& address, double now,
                                            std::shared_ptr<SessionCrypto> crypto);
  void setPendingLocked(ZRKUser& user, bool pending);
  // Drops the oldest session that has not logged in; false when none.
  bool dropOldestPendingLocked();
  void report(std::optional<std::string> line);
  void eraseAddressLocked(const PeerAddress& address, const ZRKUser& expected);
  void publishLoggedInLocked();
  void leaveLoggedInTablesLocked(const std::shared_ptr<ZRKUser>& user);
  std::shared_ptr<ZRKUser> logOutLocked(const std::shared_ptr<ZRKUser>& user, double now);
  int roamLocked(const std::shared_ptr<ZRKUser>& user, const std::shared_ptr<ZRKUser>& account,
                 const std::string& deviceToken, const PeerAddress& address);
  ZRKConfiguredUser* findAccountLocked(const std::string& hashedName, const std::string& hashedPassword);
  AccountState accountStateLocked(const std::string& hashedName, const std::string& hashedPassword);
  int loginWithAccount(const std::shared_ptr<ZRKUser>& user, const LoginRequest& request, const PeerAddress& address,
                       double now);
  void acceptLogin(ZRKUser& user, const ClientHeader& header, bool listChanged);
  void refreshSessionLocked(ZRKUser& session, const ZRKConfiguredUser& account, const EngineTables& tables,
                            bool sendLogin);
  void releaseGPIO(int output);
  void takeGPIO(int output, const std::string& label);
  double now() const;

  ZRKAudioHandler& engine_;
  const SessionLimits limits_;

  // Guarded by engine_.criticalLock.
  std::unordered_map<PeerAddress, std::shared_ptr<ZRKUser>, PeerAddressHash> userDictionaryByAddress;
  std::unordered_map<std::string, std::shared_ptr<ZRKUser>> userDictionaryByHashes;
  UserList userArray;
  std::unordered_map<std::string, std::size_t> pendingByHost_;
  std::size_t pendingCount_ = 0;
  // Sessions that have not logged in, oldest first (by creation number).
  std::map<std::uint64_t, PeerAddress> pendingOrder_;
  PendingKeyTable keyTable_;
  std::vector<ZRKConfiguredUser> configuredUsers_;
  std::vector<ZRKConfiguredChannel> configuredChannels_;
  std::vector<ZRKConfiguredGroup> configuredGroups_;
  std::vector<ZRKConfiguredPF> configuredPFs_;

  std::atomic<std::shared_ptr<const UserList>> loggedInSnapshot_;
  // The addresses of logged-in sessions, republished with the snapshot and
  // on roaming: the receive path asks it without a lock under overload.
  using AddressSet = std::unordered_set<PeerAddress, PeerAddressHash>;
  std::atomic<std::shared_ptr<const AddressSet>> loggedInAddresses_;
  std::atomic<std::uint64_t> keyPacketsRecorded_{0};
  std::atomic<std::shared_ptr<const ChannelLabelTable>> channelLabels_;
  std::atomic<std::shared_ptr<const std::string>> userJSON_;
  std::atomic<std::uint64_t> sessionCounter_{0};
  std::atomic<bool> newChannelLabels_{false};
  std::atomic<GPIOClient*> relayGPIO_{nullptr};
  std::atomic<GPIOClient*> displayGPIO_{nullptr};
  FloodReport sessionFlood_{"Sessions refused or dropped before login (session table full)"};
  FloodReport failedLogins_{"Failed logins"};
  // Shared with the tasks on the users' queues, which may outlive this
  // object: they run the sink under a shared lock, and clearing it takes the
  // lock exclusively.
  struct SinkSlot {
    std::shared_mutex mutex;
    AudioPacketSink* sink = nullptr;  // guarded by mutex
  };
  const std::shared_ptr<SinkSlot> audioSink_ = std::make_shared<SinkSlot>();
  // Decodes what waits in a user's backlog, on the user's queue.
  static void drainAudioBacklog(std::shared_ptr<ZRKUser> user, std::shared_ptr<SinkSlot> slot, int sampleRate);
};

}  // namespace talvo
