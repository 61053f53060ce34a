/*
 * Keeps every client session and answers the packets the socket layer hands over: key exchange,
 * login, keepalives, audio and user-list requests. A client address first gets an entry in the
 * compact key table, then a session object made when it sends a packet that needs one, then a
 * login that moves that object into the logged-in tables. All tables sit under the engine's
 * criticalLock. Immutable snapshots of the logged-in list, its addresses, the channel labels and
 * the user JSON are republished for lock-free readers. Audio is decoded on each user's own queue
 * through a sink slot that those queued tasks share.
 */
#include "engine/session/ClientSessions.h"

#include <algorithm>
#include <exception>

#include "engine/ZRKAudioHandler.h"
#include "engine/net/CryptoWrapper.h"
#include "model/RecordFields.h"

namespace talvo {

namespace {

// Status codes written into the login reply. handleLogin starts from kStatusNoAccount, and only
// kStatusNoAccount and kStatusDisabled count as failed logins.
constexpr int kStatusLoggedIn = 0;
constexpr int kStatusNoAccount = 3;
constexpr int kStatusTakenElsewhere = 4;
constexpr int kStatusDisabled = 5;

// The largest login reply: the header and the longest XML.
constexpr std::size_t kLoginReplyCapacity = kHeaderLength + kMaxLoginReplyXml;

// Returns a copy of the mapped shared_ptr, or null when the key is absent, so callers never hold a
// map iterator past the lock.
template <class Map, class Key>
std::shared_ptr<ZRKUser> lookup(const Map& map, const Key& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

}  // namespace

// Every snapshot starts as an empty, non-null object, so loads such as loggedInUsers() and
// isLoggedInAddress can dereference without checking.
ClientSessions::ClientSessions(ZRKAudioHandler& engine, SessionLimits limits)
    : engine_(engine), limits_(limits), keyTable_(limits.pendingPerHost, limits.keyEntriesOverall) {
  loggedInSnapshot_.store(std::make_shared<const UserList>());
  loggedInAddresses_.store(std::make_shared<const AddressSet>());
  channelLabels_.store(std::make_shared<const ChannelLabelTable>());
  userJSON_.store(std::make_shared<const std::string>("{}"));
}

// The sink is cleared first, so tasks that run later find no sink. The users are copied under
// criticalLock, and each queue's empty sync task then runs with that lock released.
ClientSessions::~ClientSessions() {
  setAudioPacketSink(nullptr);
  std::vector<std::shared_ptr<ZRKUser>> users;
  {
    std::lock_guard lock(engine_.criticalLock);
    for (const auto& [address, user] : userDictionaryByAddress) users.push_back(user);
  }
  for (const auto& user : users) {
    if (UserAudio* audio = user->audio()) audio->dispatchQueue.sync([] {});
  }
}

double ClientSessions::now() const { return engine_.clock().nowSeconds(); }

std::uint64_t ClientSessions::keyAgreements() const { return engine_.keyAgreements(); }

// ---- Tables ---------------------------------------------------------------

std::shared_ptr<ZRKUser> ClientSessions::findByAddressLocked(const PeerAddress& address) const {
  return lookup(userDictionaryByAddress, address);
}

// Keeps pendingByHost_, pendingCount_ and pendingOrder_ in step, and returns early when the flag
// already matches, so repeated calls never count twice. A host's entry is erased when its count
// reaches zero, so the map holds only hosts that still have pending sessions.
void ClientSessions::setPendingLocked(ZRKUser& user, bool pending) {
  if (user.countedAsPending == pending) return;
  user.countedAsPending = pending;
  const std::string host = user.userAddress().hostText();
  if (pending) {
    ++pendingByHost_[host];
    ++pendingCount_;
    pendingOrder_.emplace(user.userCount(), user.userAddress());
    return;
  }
  pendingOrder_.erase(user.userCount());
  --pendingCount_;
  if (auto it = pendingByHost_.find(host); it != pendingByHost_.end() && --it->second == 0) pendingByHost_.erase(it);
}

// The creation number comes from sessionCounter_ and orders pendingOrder_. A previous session at
// the address is erased through eraseAddressLocked first, which also takes it out of the pending
// counts. `crypto` is null for a brand-new session and the old link after a logout.
std::shared_ptr<ZRKUser> ClientSessions::newSessionLocked(const PeerAddress& address, double now,
                                                          std::shared_ptr<SessionCrypto> crypto) {
  auto user = std::make_shared<ZRKUser>(address, sessionCounter_.fetch_add(1), now, std::move(crypto));
  if (auto previous = findByAddressLocked(address)) eraseAddressLocked(address, *previous);
  userDictionaryByAddress[address] = user;
  setPendingLocked(*user, true);
  return user;
}

// The entry is acted on only when the address still maps to a pending session with the same
// creation number. Otherwise it is discarded and the next oldest is tried. The erase goes through
// setPendingLocked, which also removes this pendingOrder_ entry.
bool ClientSessions::dropOldestPendingLocked() {
  while (!pendingOrder_.empty()) {
    const auto oldest = pendingOrder_.begin();
    const PeerAddress address = oldest->second;
    const auto user = findByAddressLocked(address);
    if (user && user->countedAsPending && user->userCount() == oldest->first) {
      eraseAddressLocked(address, *user);
      return true;
    }
    pendingOrder_.erase(oldest);  // stale: nothing counts it any more
  }
  return false;
}

// The FloodReport calls return a line only when a summary is due; otherwise nothing is logged.
void ClientSessions::report(std::optional<std::string> line) {
  if (line) engine_.reportMessage(*line);
}

// With the default limits (64 per host, 1024 overall), a host with 64 pending sessions is refused.
// A new host arriving when 1024 are pending overall gets its session only after the oldest pending
// one is dropped, and the drop is also recorded in the flood summary.
std::shared_ptr<ZRKUser> ClientSessions::createSessionLocked(const PeerAddress& address, double now) {
  const std::string host = address.hostText();
  if (auto it = pendingByHost_.find(host); it != pendingByHost_.end() && it->second >= limits_.pendingPerHost) {
    report(sessionFlood_.record(host, now));
    return nullptr;
  }
  if (pendingCount_ >= limits_.pendingOverall) {
    if (!dropOldestPendingLocked()) return nullptr;
    report(sessionFlood_.record(host, now));
  }
  return newSessionLocked(address, now, nullptr);
}

// Erases only when the entry is the expected object, so a caller holding an older session cannot
// remove a newer one at the same address.
void ClientSessions::eraseAddressLocked(const PeerAddress& address, const ZRKUser& expected) {
  const auto it = userDictionaryByAddress.find(address);
  if (it == userDictionaryByAddress.end() || it->second.get() != &expected) return;
  setPendingLocked(*it->second, false);
  userDictionaryByAddress.erase(it);
}

// Copies userArray into a fresh immutable vector and rebuilds the address set. Readers that
// already loaded older copies keep them alive until they let go.
void ClientSessions::publishLoggedInLocked() {
  loggedInSnapshot_.store(std::make_shared<const UserList>(userArray), std::memory_order_release);
  auto addresses = std::make_shared<AddressSet>();
  for (const auto& user : userArray) addresses->insert(user->userAddress());
  loggedInAddresses_.store(std::move(addresses), std::memory_order_release);
}

bool ClientSessions::isLoggedInAddress(const PeerAddress& address) const {
  return loggedInAddresses_.load(std::memory_order_acquire)->contains(address);
}

// Both GPIO clients are read atomically and either may be null; only the display is given a label
// when an output is taken.
void ClientSessions::releaseGPIO(int output) {
  if (GPIOClient* relay = relayGPIO_.load()) relay->addRemoveGPIO(output, false);
  if (GPIOClient* display = displayGPIO_.load()) display->addRemoveGPIO(output, false);
}

void ClientSessions::takeGPIO(int output, const std::string& label) {
  if (GPIOClient* relay = relayGPIO_.load()) relay->addRemoveGPIO(output, true);
  if (GPIOClient* display = displayGPIO_.load()) display->addRemoveGPIO(output, true, label);
}

void ClientSessions::setGPIOClients(GPIOClient* relay, GPIOClient* display) {
  relayGPIO_.store(relay);
  displayGPIO_.store(display);
}

// The hash entry is erased only if it still points to this session. The online-status report is
// queued while criticalLock is held, and the configured account, when found, is marked offline
// too.
void ClientSessions::leaveLoggedInTablesLocked(const std::shared_ptr<ZRKUser>& user) {
  if (const auto it = userDictionaryByHashes.find(user->hashKey());
      it != userDictionaryByHashes.end() && it->second == user) {
    userDictionaryByHashes.erase(it);
  }
  std::erase(userArray, user);
  publishLoggedInLocked();
  engine_.queueUIUserStatus(user->userName(), 0);
  releaseGPIO(user->gpioIDNumber());
  if (ZRKConfiguredUser* account = findAccountLocked(user->hashedUserName(), user->hashedPassword())) {
    account->setOnlineStatus(0);
  }
}

// The returned object replaces `user` at its address and is pending again. Callers must go on with
// the returned session, not the old one.
std::shared_ptr<ZRKUser> ClientSessions::logOutLocked(const std::shared_ptr<ZRKUser>& user, double now) {
  user->setOnlineStatus(0);
  leaveLoggedInTablesLocked(user);
  // The address keeps its key link and nothing else of the account that was
  // logged in there.
  const PeerAddress address = user->userAddress();
  return newSessionLocked(address, now, user->crypto());
}

// ---- Lookups --------------------------------------------------------------

std::shared_ptr<ZRKUser> ClientSessions::getUserLockedByAddress(const PeerAddress& address) const {
  std::lock_guard lock(engine_.criticalLock);
  return findByAddressLocked(address);
}

// The key is hashedName followed directly by hashedPassword, the same form handleLogin and
// loginWithAccount use.
std::shared_ptr<ZRKUser> ClientSessions::getUserLockedByNamePasswordHashes(const std::string& hashedName,
                                                                           const std::string& hashedPassword) const {
  std::lock_guard lock(engine_.criticalLock);
  return lookup(userDictionaryByHashes, hashedName + hashedPassword);
}

// Returns a copy, so the result stays valid after the lock is released.
std::optional<ZRKConfiguredUser> ClientSessions::getConfiguredUserLockedByNameOnly(const std::string& name) const {
  std::lock_guard lock(engine_.criticalLock);
  for (const ZRKConfiguredUser& user : configuredUsers_) {
    if (compareIgnoringCase(user.userName(), name) == 0) return user;
  }
  return std::nullopt;
}

// Any non-zero online status counts as logged in. Addresses are gathered under the lock and their
// host text is compared after it is released.
bool ClientSessions::isUserLoggedInFromAddressIP(const std::string& hostText) const {
  std::vector<PeerAddress> addresses;
  {
    std::lock_guard lock(engine_.criticalLock);
    for (const auto& [address, user] : userDictionaryByAddress) {
      if (user->onlineStatus() != 0) addresses.push_back(address);
    }
  }
  return std::any_of(addresses.begin(), addresses.end(),
                     [&](const PeerAddress& address) { return address.hostText() == hostText; });
}

// All five counts are read under one lock hold, so they agree with each other.
ClientSessions::TableCounts ClientSessions::tableCounts() const {
  std::lock_guard lock(engine_.criticalLock);
  return {userDictionaryByAddress.size(), userDictionaryByHashes.size(), userArray.size(), pendingCount_,
          keyTable_.size()};
}

// ---- Key exchange ---------------------------------------------------------

std::shared_ptr<ZRKUser> ClientSessions::sessionForPacket(const PeerAddress& address) {
  // An existing session is returned as it is. Without one, only an address that has a key-table
  // entry gets a session, and only if the pending caps allow it.
  std::lock_guard lock(engine_.criticalLock);
  auto user = findByAddressLocked(address);
  if (user || !keyTable_.contains(address)) return user;
  user = createSessionLocked(address, now());
  if (!user) return nullptr;
  // The key agreement the key packet did not pay for waits, as a re-key
  // does, for the first sealed packet to or from the address.
  if (const auto key = *keyTable_.take(address)) user->crypto()->offerClientKey(*key, engine_.keyAgreement());
  return user;
}

std::shared_ptr<SessionCrypto> ClientSessions::sessionCrypto(const PeerAddress& address) {
  const auto user = sessionForPacket(address);
  return user ? user->crypto() : nullptr;
}

std::shared_ptr<SessionCrypto> ClientSessions::sessionForKeyExchange(const PeerAddress& address,
                                                                     const PublicKey* offeredKey) {
  // The clock is read before the lock is taken. When a session exists, its crypto is returned and
  // nothing is recorded. Otherwise the key goes only into the key table and null is returned, so
  // no session object is made here. Refusals and evictions feed the flood summary, and every
  // outcome except a refusal counts as a recorded key packet.
  const double time = now();
  std::lock_guard lock(engine_.criticalLock);
  const auto user = findByAddressLocked(address);
  if (user) {
    // A logged-in client that sends another key keeps its login: the caller
    // offers the key to the session's link, which derives it when next used.
    return user->crypto();
  }
  const PendingKeyTable::Outcome outcome = keyTable_.record(address, offeredKey, time);
  if (outcome == PendingKeyTable::Outcome::RefusedHostFull ||
      outcome == PendingKeyTable::Outcome::AddedDroppingOldest) {
    report(sessionFlood_.record(address.hostText(), time));
  }
  if (outcome != PendingKeyTable::Outcome::RefusedHostFull) {
    keyPacketsRecorded_.fetch_add(1, std::memory_order_relaxed);
  }
  return nullptr;
}

// ---- Login ----------------------------------------------------------------

ZRKConfiguredUser* ClientSessions::findAccountLocked(const std::string& hashedName, const std::string& hashedPassword) {
  // Empty hashes never match. The returned pointer points into configuredUsers_ and is valid only
  // while the lock is held and that vector is unchanged.
  if (hashedName.empty() || hashedPassword.empty()) return nullptr;
  for (ZRKConfiguredUser& account : configuredUsers_) {
    if (account.hashedUserName() == hashedName && account.hashedPassword() == hashedPassword) return &account;
  }
  return nullptr;
}

ClientSessions::AccountState ClientSessions::accountStateLocked(const std::string& hashedName,
                                                                const std::string& hashedPassword) {
  // Checks run in this order: a disabled account is reported as disabled even when it is also
  // logged in elsewhere.
  const ZRKConfiguredUser* account = findAccountLocked(hashedName, hashedPassword);
  if (!account) return AccountState::None;
  if (!account->enabled()) return AccountState::Disabled;
  if (userDictionaryByHashes.contains(hashedName + hashedPassword)) return AccountState::TakenElsewhere;
  return AccountState::Enabled;
}

void ClientSessions::handleLogin(ByteSpan packet, const PeerAddress& address) {
  // The order is: parse; make the session from a key-table entry; under the lock, pick the
  // session, handle a re-login or logout, and try roaming; then do the account login outside the
  // lock; then accept, reply and count failures.
  const auto xml = loginRequestXml(packet);
  const auto header = parseClientHeader(packet);
  if (!xml || !header) return;
  const LoginRequest request = parseLoginRequest(*xml);
  // Nothing to check without both hashes; answering would only give a
  // flood of forged logins replies to aim elsewhere.
  if (request.name.empty() || request.password.empty()) return;
  const std::string key = request.name + request.password;
  // An address known only by its key packet gets its session (and keys)
  // now, so that the reply goes out sealed, as it would have.
  sessionForPacket(address);
  const double time = now();

  std::shared_ptr<ZRKUser> user;
  int status = kStatusNoAccount;
  bool decided = false;
  bool listChanged = false;
  {
    std::lock_guard lock(engine_.criticalLock);
    user = findByAddressLocked(address);
    if (!user) {
      // While encryption is on a session begins with the key exchange.
      if (engine_.enableEncryption()) return;
      user = createSessionLocked(address, time);
      if (!user) return;
    } else if (user->onlineStatus() != 0) {
      // A logged-in session that sends its own account's hashes again is answered with status 0. A
      // different account first logs the old one out and continues on the fresh session.
      if (user->hashKey() == key) {
        status = kStatusLoggedIn;
        decided = true;
      } else {
        user = logOutLocked(user, time);
        listChanged = true;
      }
    }
    user->setLastReceive(time);
    if (!decided) {
      // The account is logged in at another address. The request is either a roam (status 0,
      // continuing with the moved session) or refused as taken elsewhere.
      if (auto account = lookup(userDictionaryByHashes, key)) {
        status = roamLocked(user, account, request.deviceToken, address);
        if (status == kStatusLoggedIn) user = account;
        decided = true;
      }
    }
  }
  // loginWithAccount takes the lock on its own. A roam or re-login that logged someone out
  // rebuilds the list here instead.
  if (!decided) {
    status = loginWithAccount(user, request, address, time);
  } else if (listChanged) {
    generateUserJSON();
  }
  if (status == kStatusLoggedIn) acceptLogin(*user, *header, listChanged);
  sendLogin(*user, status);
  // The reply goes out for every status that reaches this point; only missing or disabled accounts
  // feed the failed-login summary.
  if (status == kStatusNoAccount || status == kStatusDisabled) report(failedLogins_.record(address.hostText(), time));
}

// Roaming needs a non-empty device token equal to the one the account stored. The logged-in
// session object leaves its old address and takes the new address, the new address's crypto and
// its last-receive time. The pending session that was at the new address is erased.
int ClientSessions::roamLocked(const std::shared_ptr<ZRKUser>& user, const std::shared_ptr<ZRKUser>& account,
                               const std::string& deviceToken, const PeerAddress& address) {
  if (deviceToken.empty() || deviceToken != account->pushNotificationToken()) return kStatusTakenElsewhere;
  eraseAddressLocked(account->userAddress(), *account);
  eraseAddressLocked(address, *user);
  // The new address's key link moves with the session; the old address
  // gets nothing more.
  account->setUserAddress(address);
  account->setCrypto(user->crypto());
  account->setLastReceive(user->lastReceive());
  userDictionaryByAddress[address] = account;
  publishLoggedInLocked();
  return kStatusLoggedIn;
}

int ClientSessions::loginWithAccount(const std::shared_ptr<ZRKUser>& user, const LoginRequest& request,
                                     const PeerAddress& address, double time) {
  // The account state is checked twice. It is checked once so the costly audio is made only for an
  // enabled account, and again under the lock after the audio is made, because the configuration
  // or another login may have changed it in between.
  AccountState state;
  {
    std::lock_guard lock(engine_.criticalLock);
    state = accountStateLocked(request.name, request.password);
  }
  // The codecs and buffers (a megabyte of receive ring) are made outside the
  // lock, only for an account that will take them.
  std::unique_ptr<UserAudio> audio;
  if (state == AccountState::Enabled) {
    try {
      audio = std::make_unique<UserAudio>(engine_.engineQueue().context(), ZRKUser::queueLabel(address),
                                          user->userCount(), time, engine_.makeMixCoder(request.name));
    } catch (const std::exception& error) {
      engine_.reportMessage(std::string("Cannot prepare audio for a login: ") + error.what());
    }
  }

  int status = kStatusNoAccount;
  bool deviceChanged = false;
  std::string accountName;
  // The engine-table snapshot is taken before the lock and passed into takeAccount.
  const std::shared_ptr<const EngineTables> tables = engine_.tables();
  {
    std::lock_guard lock(engine_.criticalLock);
    state = accountStateLocked(request.name, request.password);
    ZRKConfiguredUser* account = findAccountLocked(request.name, request.password);
    if (state == AccountState::Disabled) {
      status = kStatusDisabled;
    } else if (state == AccountState::TakenElsewhere) {
      status = kStatusTakenElsewhere;
    } else if (state == AccountState::Enabled && audio && account) {
      if (account->pushNotificationToken() != request.deviceToken) {
        account->setPushNotificationToken(request.deviceToken);
        deviceChanged = true;
      }
      if (account->deviceType() != request.deviceType) {
        account->setDeviceType(request.deviceType);
        deviceChanged = true;
      }
      if (account->userLocale() != request.locale) {
        account->setUserLocale(request.locale);
        deviceChanged = true;
      }
      accountName = account->userName();
      user->installAudio(std::move(audio));
      user->takeAccount(*account, request.name, request.password, *tables);
      user->setOnlineStatus(1);
      account->setOnlineStatus(1);
      takeGPIO(user->gpioIDNumber(), account->displayName());
      // The address sweep may have dropped the entry while the audio was
      // being made.
      if (findByAddressLocked(address) != user) {
        if (auto other = findByAddressLocked(address)) eraseAddressLocked(address, *other);
        userDictionaryByAddress[address] = user;
      }
      // The session leaves the pending counts before it enters the hash table and userArray, and
      // publishing last lets lock-free readers see it only once all tables hold it.
      setPendingLocked(*user, false);
      userDictionaryByHashes[request.name + request.password] = user;
      userArray.push_back(user);
      publishLoggedInLocked();
      status = kStatusLoggedIn;
    }
  }
  if (deviceChanged) {
    engine_.setUIDeviceInfo(accountName, request.deviceToken, request.deviceType, request.locale);
  }
  // Runs for every outcome, outside the lock.
  generateUserJSON();
  return status;
}

void ClientSessions::acceptLogin(ZRKUser& user, const ClientHeader& header, bool listChanged) {
  int previous = 0;
  {
    std::lock_guard lock(engine_.criticalLock);
    // The intake may have ended the session since the login was decided.
    if (user.onlineStatus() == 0) return;
    previous = user.onlineStatus();
    user.setOnlineStatus(1);
    engine_.queueUIUserStatus(user.userName(), 1);
  }
  user.takeFeedChoice(header, engine_.tables()->defaultFeedIndex);
  if (GPIOClient* display = displayGPIO_.load()) display->setGPIOFeed(user.gpioIDNumber(), user.pfNumber());
  // Back from not responding: the list shows it online again.
  if (previous == 2 && !listChanged) generateUserJSON();
}

bool ClientSessions::sendLogin(ZRKUser& user, int status) {
  // Takes no criticalLock: the tables and labels come from the published snapshots. The display
  // label falls back to the user name when empty.
  const std::shared_ptr<const EngineTables> tables = engine_.tables();
  const std::shared_ptr<const ChannelLabelTable> labels = channelLabels_.load();
  const int group = user.activeGroup();

  LoginReplyContent content;
  content.label = user.displayName();
  if (content.label.empty()) content.label = user.userName();
  content.serverName = engine_.serverName();
  content.channelLabels = groupSlotLabels(*tables, *labels, group);
  content.feedList = feedListText(user.allowedProgramFeeds(), tables->defaultFeedIndex);
  content.version = engine_.programVersionNum();
  content.build = engine_.bundleVersionNum();
  const std::string xml = buildLoginReplyXml(content);

  std::array<std::uint8_t, kLoginReplyCapacity> reply{};
  const std::size_t length =
      buildLoginReply(reply, engine_.userChange(), status, engine_.systemSampleRate(), user.allowedReceiveMaskOf(group),
                      user.allowedTransmitMaskOf(group), user.admin(), xml);
  // A zero length means the reply could not be built, so nothing is sent and the sent-info stamp
  // is left as it was.
  if (length == 0) return false;
  user.setSentLoginInfoStamp(user.loginInfoStamp(*tables));
  const auto crypto = user.crypto();
  return engine_.sendUDPDataToUser(*crypto, user.userAddress(), ByteSpan(reply.data(), length));
}

void ClientSessions::setNewChannelLabels(bool value) {
  // Sessions are marked before the flag is stored.
  if (value) {
    for (const auto& user : *loggedInUsers()) user->setNeedsNewLoginInfo(true);
  }
  newChannelLabels_.store(value);
}

bool ClientSessions::sendLoginInfoIfNeeded(ZRKUser& user, bool channelLabelsChanged) {
  // The session's request is read first, then the reply is sent with status 0 when either the
  // request or the label change calls for it.
  const bool requested = user.takeNeedsNewLoginInfo();
  if (!requested && !channelLabelsChanged) return false;
  return sendLogin(user, kStatusLoggedIn);
}

// ---- Keepalives -----------------------------------------------------------

void ClientSessions::handleKeepalive(ByteSpan packet, const PeerAddress& address) {
  // An address with neither a session nor a key-table entry, or one the caps refuse, is told it is
  // not active.
  const auto user = sessionForPacket(address);
  if (!user) {
    engine_.sendNonActiveUser(address);
    return;
  }
  const auto header = parseClientHeader(packet);
  if (!header) return;
  const double time = now();
  user->setLastReceive(time);
  const std::shared_ptr<const EngineTables> tables = engine_.tables();
  const auto body = parseKeepaliveBody(packet);

  // The masks in the header are those of the group the client is on now.
  if (body && user->chooseActiveGroup(body->activeGroup)) user->setNeedsNewLoginInfo(true);
  user->takeClientChoices(*header, tables->defaultFeedIndex);
  user->setCurrentLatency(header->latency);
  if ((header->flagMask & ClientFlag::UnlatchRequest) != 0) user->setLastRequestUnlatch(time);
  if (GPIOClient* display = displayGPIO_.load()) display->setGPIOFeed(user->gpioIDNumber(), user->pfNumber());
  // A keepalive without a body still updates the client's choices, latency and unlatch request,
  // but not its volumes or priority.
  if (!body) return;

  user->setGroupAndChannelVolumes(body->activeGroup, body->channelVolumes, *tables);
  user->setPriority(body->priorityDuck, body->priorityMask);
  if (header->type == static_cast<std::uint8_t>(PacketType::KeepaliveExtended)) {
    if (const auto extension = parseKeepaliveExtension(packet)) user->processKeepaliveVellPacket(*extension, *tables);
  }
}

bool ClientSessions::sendKeepaliveToUser(ZRKUser& user, std::uint32_t timeStamp, double time, DatagramBatch* batch) {
  // Only a session with audio gets a keepalive. The flags come from the session's current mix, and
  // the unlatch request is expired against the time it was last asked.
  UserAudio* audio = user.audio();
  if (!audio) return false;
  OutputFlags flags = user.baseOutputFlags();
  const ListenerMix& mix = audio->mix;
  flags.activityMask = mix.activityMask();
  flags.activeCall = mix.frameFlags().activeCall;
  flags.tallyOn = mix.tallyOn();
  flags.requestUnlatch = mix.frameFlags().requestUnlatch;
  user.setFlagMask(expireUnlatchRequest(user.flagMask(), time, user.lastRequestUnlatch()));
  const ByteSpan packet = audio->encoder.writeKeepalive(timeStamp, engine_.userChange(), engine_.systemSampleRate(),
                                                        time, flags, mix.lastTalkUserID(), mix.virtualActivityMask());
  const auto crypto = user.crypto();
  if (batch) return engine_.queueUDPDataToUser(*crypto, user.userAddress(), packet, *batch);
  return engine_.sendUDPDataToUser(*crypto, user.userAddress(), packet);
}

// ---- Audio seam -----------------------------------------------------------

void ClientSessions::setAudioPacketSink(AudioPacketSink* sink) {
  // The exclusive lock waits for any drain task that is running the sink under its shared lock.
  std::unique_lock lock(audioSink_->mutex);
  audioSink_->sink = sink;
}

void ClientSessions::handleAudioPacket(ByteSpan packet, const PeerAddress& address) {
  auto user = sessionForPacket(address);
  if (!user) {
    engine_.sendNonActiveUser(address);
    return;
  }
  // Any packet counts as a sign of life, even when it is then ignored.
  user->setLastReceive(now());
  // The display shows the feed as it stood before this packet.
  if (GPIOClient* display = displayGPIO_.load()) display->setGPIOFeed(user->gpioIDNumber(), user->pfNumber());
  UserAudio* audio = user->audio();
  if (!audio || packet.empty()) return;
  // push returning false means a drain already started for this backlog will pick the packet up,
  // so only the push that returns true starts a new drain.
  if (!audio->backlog.push(packet)) return;  // the running drain takes it
  drainAudioBacklog(std::move(user), audioSink_, engine_.systemSampleRate());
}

void ClientSessions::drainAudioBacklog(std::shared_ptr<ZRKUser> user, std::shared_ptr<SinkSlot> slot, int sampleRate) {
  // Static, and captures the user and the shared slot, so the posted task keeps working after this
  // object is destroyed; it then finds the sink cleared.
  UserAudio& audio = *user->audio();
  audio.dispatchQueue.post([user = std::move(user), slot = std::move(slot), sampleRate]() mutable {
    AudioBacklog& backlog = user->audio()->backlog;
    // A backlog's worth per turn, so that a flooding client shares the
    // threads with everyone else's decoding.
    for (std::size_t i = 0; i < backlog.capacity(); ++i) {
      const ByteSpan next = backlog.take();
      if (next.empty()) return;
      // The shared lock is taken per packet, so setAudioPacketSink waits at most for one packet.
      std::shared_lock lock(slot->mutex);
      if (slot->sink) slot->sink->processAudioPacket(*user, next, sampleRate);
    }
    drainAudioBacklog(std::move(user), std::move(slot), sampleRate);
  });
}

// ---- User list over UDP ---------------------------------------------------

std::shared_ptr<const std::string> ClientSessions::getUserJSON(const std::string& requesterHost) const {
  // For example, with anonymousListAccess on, leaveTCPOpen on and enableEncryption off, the list
  // is restricted, so a host without a logged-in session gets null.
  const bool restricted = engine_.anonymousListAccess() && !(engine_.leaveTCPOpen() && engine_.enableEncryption());
  if (restricted && !isUserLoggedInFromAddressIP(requesterHost)) return nullptr;
  return userJSON_.load();
}

void ClientSessions::handleUserListRequestOverUDP(const PeerAddress& address) {
  const auto user = sessionForPacket(address);
  if (!user) {
    engine_.sendNonActiveUser(address);
    return;
  }
  user->setLastReceive(now());
  // The reply goes to the session's stored address and is checked against that address's host.
  const PeerAddress to = user->userAddress();
  const auto json = getUserJSON(to.hostText());
  // Restricted, and no login from this host: nothing at all, as the HTTP
  // service closes such a request unanswered. (A not-active packet would
  // also have to be sealed for a session that has keys, and would tell an
  // anonymous prober no more than silence does.)
  if (!json) return;
  if (json->empty()) return;
  const auto crypto = user->crypto();
  // Each chunk is sent on its own through the session's crypto.
  for (const auto& chunk : buildUserListChunks(*json, engine_.userChange())) {
    engine_.sendUDPDataToUser(*crypto, to, chunk);
  }
}

// ---- Tick -----------------------------------------------------------------

bool ClientSessions::removeSession(const std::shared_ptr<ZRKUser>& user) {
  // A logged-in session leaves the logged-in tables first. The address entry is then erased only
  // if it still holds this object, so a newer session at the address survives.
  std::lock_guard lock(engine_.criticalLock);
  if (user->onlineStatus() != 0) {
    user->setOnlineStatus(0);
    leaveLoggedInTablesLocked(user);
  }
  eraseAddressLocked(user->userAddress(), *user);
  return true;
}

// The summaries and drop counters are flushed before criticalLock is taken.
std::size_t ClientSessions::sweepAddressTable(double time, double idleLimit) {
  // What the summaries counted since their last line comes out once due,
  // even when the flood has stopped.
  report(sessionFlood_.flush(time));
  report(failedLogins_.flush(time));
  engine_.flushReceiveDrops();
  CryptoWrapper::flushOpenFailureLines();
  std::lock_guard lock(engine_.criticalLock);
  std::size_t removed = keyTable_.sweep(time, idleLimit);
  // Only sessions with online status 0 are removed, erased through the iterator. setPendingLocked
  // is called first so the pending counts and order drop them as well.
  for (auto it = userDictionaryByAddress.begin(); it != userDictionaryByAddress.end();) {
    ZRKUser& user = *it->second;
    if (user.onlineStatus() == 0 && time - user.lastReceive() >= idleLimit) {
      setPendingLocked(user, false);
      it = userDictionaryByAddress.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  // The key-table removals and the session removals are summed into one count.
  return removed;
}

}  // namespace talvo
