#pragma once

// A small configuration with a few accounts, groups, channels and feeds, as
// the application pushes it to the engine. Free of the test framework, so the
// fuzz targets build the same server the session tests talk to.

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/ZRKAudioHandler.h"
#include "model/ZRKConfiguredChannel.h"
#include "model/ZRKConfiguredGroup.h"
#include "model/ZRKConfiguredPF.h"
#include "model/ZRKConfiguredUser.h"

namespace talvo::testing {

inline ZRKConfiguredUserGroup membership(int group, std::uint8_t talk, std::uint8_t listen) {
  ZRKConfiguredUserGroup m(group);
  for (std::size_t k = 0; k < 6; ++k) {
    m.setChannelTalk(k, (talk >> k & 1u) != 0);
    m.setChannelListen(k, (listen >> k & 1u) != 0);
  }
  return m;
}

inline ZRKConfiguredUser account(const std::string& name, const std::string& password, int id,
                                 std::vector<ZRKConfiguredUserGroup> groups, bool enabled = true) {
  ZRKConfiguredUser user;
  user.setUserName(name);
  user.setPassword(password);
  user.setUserID(id);
  user.setGroups(std::move(groups));
  user.setEnabled(enabled);
  return user;
}

inline ZRKConfiguredChannel channelRecord(int number, const std::string& label) {
  ZRKConfiguredChannel channel;
  channel.setChannelNumber(number);
  channel.setFullLabel(label);
  channel.setAbbreviation(label.substr(0, 2));
  return channel;
}

inline ZRKConfiguredGroup groupRecord(int number, const std::string& name, std::array<int, 6> slots) {
  ZRKConfiguredGroup group;
  group.setGroupNumber(number);
  group.setGroupName(name);
  for (std::size_t k = 0; k < 6; ++k) group.setGroupChannelInt(k, slots[k]);
  return group;
}

inline ZRKConfiguredPF feedRecord(int number, const std::string& name, bool isDefault) {
  ZRKConfiguredPF feed;
  feed.setPfNumber(number);
  feed.setFeedName(name);
  feed.setIsDefault(isDefault);
  feed.setFeedSource("OFF");
  feed.setFeedSourceIndex(-1);
  return feed;
}

// A configuration as the application pushes it.
struct TestConfiguration {
  std::string serverName = "Studio & \"Stage\"";
  std::vector<ZRKConfiguredGroup> groups;
  std::vector<ZRKConfiguredUser> users;
  std::vector<ZRKConfiguredChannel> channels;
  std::vector<ZRKConfiguredPF> feeds;

  // Channels 0..5 "Talk A".."Talk F"; group 0 "Crew" on channels 0-2, group
  // 1 "Stage" on 3-5, group 2 "Spare" without channels; feed 1 the default,
  // feeds 2 and 3. Accounts:
  //   alice  secret1   display "Alice A.", admin, GPIO 5, feed 3 allowed,
  //                    group 0 talk slot 1 / listen slots 1-2, group 1 listen slot 1
  //   bob    hunter22  group 1 talk and listen slots 1-3
  //   carol  pass3333  disabled
  //   dave   lock4444  settings and channels locked, group 0 listen slot 1
  //   erin   nogroup5  no group at all
  static TestConfiguration standard() {
    TestConfiguration config;
    for (int c = 0; c < 6; ++c) config.channels.push_back(channelRecord(c, std::string("Talk ") + char('A' + c)));
    config.groups = {groupRecord(0, "Crew", {0, 1, 2, -1, -1, -1}), groupRecord(1, "Stage", {3, 4, 5, -1, -1, -1}),
                     groupRecord(2, "Spare", {-1, -1, -1, -1, -1, -1})};
    config.feeds = {feedRecord(1, "Program", true), feedRecord(2, "Audio", false), feedRecord(3, "Backstage", false)};
    ZRKConfiguredUser alice = account("alice", "secret1", 1, {membership(0, 0x01, 0x03), membership(1, 0x00, 0x01)});
    alice.setDisplayName("Alice A.");
    alice.setAdmin(true);
    alice.setGpioIDNumber(5);
    alice.setAllowedProgramFeeds(0b100);
    ZRKConfiguredUser bob = account("bob", "hunter22", 2, {membership(1, 0x07, 0x07)});
    ZRKConfiguredUser carol = account("carol", "pass3333", 3, {membership(0, 0x01, 0x01)}, false);
    ZRKConfiguredUser dave = account("dave", "lock4444", 4, {membership(0, 0x00, 0x01)});
    dave.setLockSettings(true);
    dave.setLockChannels(true);
    ZRKConfiguredUser erin = account("erin", "nogroup5", 5, {});
    config.users = {alice, bob, carol, dave, erin};
    return config;
  }

  ZRKConfiguredUser& user(const std::string& name) {
    for (auto& u : users) {
      if (u.userName() == name) return u;
    }
    throw std::out_of_range(name);
  }

  // The push order of the configuration.
  void pushTo(ZRKAudioHandler& engine, bool sendLogin = false) const {
    engine.newServerName(serverName);
    engine.setNewGroups(groups);
    engine.setNewPossibleUsers(users, sendLogin);
    engine.setNewChannels(channels);
    engine.setUsedGPIO(users, channels);
    engine.setNewPFs(feeds);
    engine.generateUserJSON();
  }
};

}  // namespace talvo::testing
