// The user list text and its change counter.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/session/UserListJSON.h"

namespace talvo {
namespace {

// Holds the four configured lists with engine tables that start from EngineTables::defaults();
// build hands them all to buildUserJSON, so a test fills in only the lists it needs.
struct Lists {
  std::vector<ZRKConfiguredChannel> channels;
  std::vector<ZRKConfiguredGroup> groups;
  std::vector<ZRKConfiguredUser> users;
  std::vector<ZRKConfiguredPF> feeds;
  EngineTables tables = EngineTables::defaults();

  // The optional callback gives each user's "online" value; in the test below ann maps to 2 and
  // shows as "online":"2".
  std::string build(std::function<int(const ZRKConfiguredUser&)> online = nullptr) const {
    return buildUserJSON({channels, groups, users, feeds, tables, std::move(online)});
  }
};

// Six slot entries per group, where -1 marks a slot without a channel; it prints as "-1" in the
// group's "channel N" fields.
ZRKConfiguredGroup group(int number, std::string name, std::array<int, 6> slots) {
  ZRKConfiguredGroup g;
  g.setGroupNumber(number);
  g.setGroupName(std::move(name));
  for (std::size_t k = 0; k < 6; ++k) g.setGroupChannelInt(k, slots[k]);
  return g;
}

// Bit k of talk and listen sets slot k, so membership(1, 0x01, 0x03) gives talk on slot 0 and
// listen on slots 0 and 1.
ZRKConfiguredUserGroup membership(int number, std::uint8_t talk, std::uint8_t listen) {
  ZRKConfiguredUserGroup m(number);
  for (std::size_t k = 0; k < 6; ++k) {
    m.setChannelTalk(k, (talk >> k & 1u) != 0);
    m.setChannelListen(k, (listen >> k & 1u) != 0);
  }
  return m;
}

TEST(SessionUserListJsonTest, EmptyListsGiveFourEmptyArrays) {
  EXPECT_EQ(Lists{}.build(), "{\"channels\":[],\"groups\":[],\"users\":[],\"feeds\":[]}");
}

TEST(SessionUserListJsonTest, ItemsFollowTheTemplatesExactly) {
  Lists lists;
  ZRKConfiguredChannel c;
  c.setChannelNumber(2);
  c.setFullLabel("Talk \"A\"");
  c.setAbbreviation("T/A");
  lists.channels = {c};
  lists.groups = {group(1, "Crew", {2, -1, -1, -1, -1, -1}), group(3, "Empty", {-1, -1, -1, -1, -1, -1})};
  // Copies each group's slots into tables.groupChannels, indexed by group number, so the tables
  // match the group list.
  for (const auto& g : lists.groups) {
    for (std::size_t k = 0; k < 6; ++k) lists.tables.groupChannels[g.groupNumber()][k] = g.groupChannelInt(k);
  }
  ZRKConfiguredUser ann;
  ann.setUserName("ann");
  ann.setPassword("pass1");
  ann.setUserID(7);
  ann.setDisplayName("Ann \\ Lead");
  ann.setEnabled(true);
  ann.setLockSettings(true);
  ann.setPushNotificationToken("tok");
  // Group 1: talk slot 1, listen slots 1-2; group 3 has no channels; group 5
  // has no flags; group 70 does not exist.
  ann.setGroups({membership(1, 0x01, 0x03), membership(3, 0x01, 0x01), membership(5, 0, 0), membership(70, 1, 1)});
  // The masks are derived from the group list; in the expected text only group 1 appears, with
  // transmit 1 and receive 3.
  ann.setTransmitReceiveMasks(lists.groups);
  ZRKConfiguredUser off;
  // A disabled account is absent from the "users" array of the expected text.
  off.setUserName("off");
  off.setEnabled(false);
  lists.users = {ann, off};
  ZRKConfiguredPF feed;
  feed.setPfNumber(4);
  feed.setFeedName("Program");
  lists.feeds = {feed};

  const std::string json = lists.build([](const ZRKConfiguredUser& user) { return user.userName() == "ann" ? 2 : 0; });
  // Quotes come out as \", the slash as \/ and the backslash doubled, all inside hand-written
  // templates with ", " separators.
  const std::string expected =
      "{\"channels\":[{\"channel\":\"2\", \"label\":\"Talk \\\"A\\\"\", \"abbreviation\":\"T\\/A\"}],"
      "\"groups\":[{\"groupno\":\"1\", \"groupname\":\"Crew\", \"channel 1\":\"2\", \"channel 2\":\"-1\", "
      "\"channel 3\":\"-1\", \"channel 4\":\"-1\", \"channel 5\":\"-1\", \"channel 6\":\"-1\"},"
      "{\"groupno\":\"3\", \"groupname\":\"Empty\", \"channel 1\":\"-1\", \"channel 2\":\"-1\", "
      "\"channel 3\":\"-1\", \"channel 4\":\"-1\", \"channel 5\":\"-1\", \"channel 6\":\"-1\"}],"
      "\"users\":[{\"username\":\"ann\", \"userid\":\"7\", \"title\":\"Ann \\\\ Lead\", \"allowedrcv\":\"3\", "
      "\"online\":\"2\", \"notify\":\"yes\", \"locksettings\":\"yes\", \"lockchannels\":\"no\", "
      "\"groups\":[{\"groupNumber\":\"1\", \"transmit\":\"1\", \"receive\":\"3\"}]}],"
      "\"feeds\":[{\"number\":\"4\", \"name\":\"Program\"}]}";
  EXPECT_EQ(json, expected);
  // Parsing with nlohmann checks that the escapes decode back to the original display name.
  const auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["users"][0]["title"], "Ann \\ Lead");
}

// The counter steps by one and wraps from 255 to 1, never 0: from 250, eight steps give 251 to
// 255, then 1, 2, 3; from 0 the next value is 1.
TEST(SessionUserListJsonTest, ChangeCounterStepsAndSkipsZero) {
  std::vector<int> seen;
  std::uint8_t counter = 250;
  for (int i = 0; i < 8; ++i) {
    counter = nextUserChange(counter);
    seen.push_back(counter);
  }
  EXPECT_EQ(seen, (std::vector<int>{251, 252, 253, 254, 255, 1, 2, 3}));
  EXPECT_EQ(nextUserChange(0), 1);
}

}  // namespace
}  // namespace talvo
