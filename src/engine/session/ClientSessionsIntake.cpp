// Configuration intake: the engine's own copies of the configured records,
// the engine tables built from them, the refresh of connected sessions when
// accounts change, and the user list.

#include <algorithm>
#include <unordered_set>

#include "engine/ZRKAudioHandler.h"
#include "engine/session/ClientSessions.h"
#include "engine/session/UserListJSON.h"
#include "model/KeyedArchive.h"

namespace talvo {

void ClientSessions::setNewGroups(const std::vector<ZRKConfiguredGroup>& groups) {
  std::vector<ZRKConfiguredGroup> copy = deepCopy(groups);
  auto tables = std::make_shared<EngineTables>(*engine_.tables());
  applyGroups(*tables, copy);
  {
    std::lock_guard lock(engine_.criticalLock);
    configuredGroups_ = std::move(copy);
  }
  engine_.publishTables(std::move(tables));
}

void ClientSessions::setNewChannels(const std::vector<ZRKConfiguredChannel>& channels) {
  std::vector<ZRKConfiguredChannel> copy = deepCopy(channels);
  auto tables = std::make_shared<EngineTables>(*engine_.tables());
  applyChannels(*tables, copy);
  auto labels = std::make_shared<const ChannelLabelTable>(channelLabelTable(copy));
  {
    std::lock_guard lock(engine_.criticalLock);
    configuredChannels_ = std::move(copy);
  }
  engine_.publishTables(std::move(tables));
  // Clients hold the labels of their group from their login reply; a push
  // that renames a channel owes them fresh ones. The new labels are in
  // place before the request is raised, so that no tick answers it with the
  // old ones.
  const bool renamed = *labels != *channelLabels_.load();
  channelLabels_.store(std::move(labels));
  if (renamed && !loggedInUsers()->empty()) setNewChannelLabels(true);
}

void ClientSessions::setNewPFs(const std::vector<ZRKConfiguredPF>& feeds) {
  std::vector<ZRKConfiguredPF> copy = deepCopy(feeds);
  std::vector<ZRKConfiguredChannel> channels;
  {
    std::lock_guard lock(engine_.criticalLock);
    configuredPFs_ = copy;
    channels = configuredChannels_;
  }
  auto tables = std::make_shared<EngineTables>(*engine_.tables());
  applyFeeds(*tables, copy, channels);
  engine_.publishTables(std::move(tables));
}

void ClientSessions::setUsedGPIO(const std::vector<ZRKConfiguredUser>& users,
                                 const std::vector<ZRKConfiguredChannel>& channels) {
  const GPIOAssignments assignments = gpioAssignments(users, channels);
  GPIOClient* relay = relayGPIO_.load();
  GPIOClient* display = displayGPIO_.load();
  if (display) {
    for (const auto& [output, label] : assignments.labels) display->setGPIOLabel(output, label);
  }
  if (relay) relay->setUsedGPIO(assignments.inUse);
  if (display) display->setUsedGPIO(assignments.inUse);
}

void ClientSessions::refreshSessionLocked(ZRKUser& session, const ZRKConfiguredUser& account,
                                          const EngineTables& tables, bool sendLogin) {
  const ZRKUser::AccountRefresh refresh = session.refreshAccount(account, tables, tables.defaultFeedIndex);
  // A request still pending from a keepalive's group change stays pending.
  bool owesLoginInfo = sendLogin || session.needsNewLoginInfo();
  if (refresh.feedsChanged || refresh.displayNameChanged) owesLoginInfo = true;
  // The reply states the active group's channels and the allowed masks.
  if (session.loginInfoStamp(tables) != session.sentLoginInfoStamp()) owesLoginInfo = true;
  session.setNeedsNewLoginInfo(owesLoginInfo);
  if (refresh.oldGpio != refresh.newGpio) {
    releaseGPIO(refresh.oldGpio);
    takeGPIO(refresh.newGpio, account.displayName());
  }
}

void ClientSessions::setNewPossibleUsers(const std::vector<ZRKConfiguredUser>& users, bool sendLogin) {
  std::vector<ZRKConfiguredUser> copy = deepCopy(users);
  std::stable_sort(copy.begin(), copy.end(), [](const ZRKConfiguredUser& a, const ZRKConfiguredUser& b) {
    return ZRKConfiguredUser::userSorter(a, b) < 0;
  });
  std::vector<ZRKConfiguredGroup> groups;
  {
    std::lock_guard lock(engine_.criticalLock);
    groups = configuredGroups_;
  }
  for (ZRKConfiguredUser& user : copy) {
    user.setHashValues();
    user.setTransmitReceiveMasks(groups);
    user.setOnlineStatus(0);
  }
  const std::shared_ptr<const EngineTables> tables = engine_.tables();

  {
    std::lock_guard lock(engine_.criticalLock);
    configuredUsers_ = std::move(copy);
    for (const auto& session : userArray) session->needsRemoval = true;
    // As at login, the first account with a pair of hashes decides.
    std::unordered_set<std::string> seen;
    for (ZRKConfiguredUser& account : configuredUsers_) {
      if (account.hashedUserName().empty() || account.hashedPassword().empty()) continue;
      const std::string key = account.hashedUserName() + account.hashedPassword();
      if (!seen.insert(key).second) continue;
      const auto it = userDictionaryByHashes.find(key);
      if (it == userDictionaryByHashes.end() || !account.enabled()) continue;
      ZRKUser& session = *it->second;
      account.setOnlineStatus(session.onlineStatus());
      session.needsRemoval = false;
      refreshSessionLocked(session, account, *tables, sendLogin);
    }
    // A deleted or disabled account, or one whose name or password changed,
    // ends its session: the client is told it is not active at its next
    // packet and must log in again.
    const UserList sessions = userArray;
    for (const auto& session : sessions) {
      if (!session->needsRemoval) continue;
      session->setOnlineStatus(0);
      leaveLoggedInTablesLocked(session);
      eraseAddressLocked(session->userAddress(), *session);
    }
  }
  generateUserJSON();
}

void ClientSessions::generateUserJSON() {
  const std::shared_ptr<const EngineTables> tables = engine_.tables();
  std::lock_guard lock(engine_.criticalLock);
  const UserListSources sources{
      .channels = configuredChannels_,
      .groups = configuredGroups_,
      .users = configuredUsers_,
      .feeds = configuredPFs_,
      .tables = *tables,
      .onlineStatus =
          [&](const ZRKConfiguredUser& user) {
            const auto it = userDictionaryByHashes.find(user.hashedUserName() + user.hashedPassword());
            return it == userDictionaryByHashes.end() ? 0 : it->second->onlineStatus();
          },
  };
  userJSON_.store(std::make_shared<const std::string>(buildUserJSON(sources)));
  // Stepped under the lock so that two rebuilds never step it once.
  engine_.setUserChange(nextUserChange(engine_.userChange()));
}

std::vector<ZRKConfiguredUser> ClientSessions::configuredUsers() const {
  std::lock_guard lock(engine_.criticalLock);
  return configuredUsers_;
}

std::vector<ZRKConfiguredChannel> ClientSessions::configuredChannels() const {
  std::lock_guard lock(engine_.criticalLock);
  return configuredChannels_;
}

std::vector<ZRKConfiguredGroup> ClientSessions::configuredGroups() const {
  std::lock_guard lock(engine_.criticalLock);
  return configuredGroups_;
}

std::vector<ZRKConfiguredPF> ClientSessions::configuredPFs() const {
  std::lock_guard lock(engine_.criticalLock);
  return configuredPFs_;
}

}  // namespace talvo
