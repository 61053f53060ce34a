// Creating and deleting users, channels and groups: the structural limits,
// the lowest free numbers, and the refusals that change nothing.

#include "config_test_support.h"

namespace talvo::config_test {
namespace {

// Fixture for the create and delete tests; its two helpers read identifiers in the configuration's
// current list order, so a test can compare whole lists in one check.
class CreateDelete : public ConfigFixture {
 protected:
  std::vector<int> channelNumbers() {
    std::vector<int> out;
    for (const auto& c : config().configuredChannels()) out.push_back(c.channelNumber());
    return out;
  }
  std::vector<int> userIDs() {
    std::vector<int> out;
    for (const auto& u : config().configuredUsers()) out.push_back(u.userID());
    return out;
  }
};

// Channels 0, 1, 2, 4, 5 and 6 are stored, so 3 is the lowest free number. The new channel is
// neither saved nor pushed, and a second create is refused while channel 3 is incomplete. It
// reaches the store only once it has both a label and an abbreviation, so the stored count goes
// from 6 to 7 only after the second edit.
TEST_F(CreateDelete, NewChannelTakesTheLowestFreeNumberAndIsNotSavedUntilValid) {
  std::vector<ZRKConfiguredChannel> channels;
  for (int n : {0, 1, 2, 4, 5, 6}) channels.push_back(makeChannel(n, "Chan " + std::to_string(n)));
  storeChannels(channels);
  start();
  const CommandResult created = config().createChannel();
  ASSERT_TRUE(created.applied());
  EXPECT_EQ(created.identifier, 3);
  EXPECT_FALSE(created.save.performed);
  EXPECT_EQ(engine_.pushes(), 0);

  // Channel 3 still has no label or abbreviation, so this create is refused with the
  // incomplete-entry message.
  const CommandResult second = config().createChannel();
  EXPECT_EQ(second.title, "Invalid Entry");
  EXPECT_EQ(second.text, "You must complete the current entry before adding a new entry");

  config().setChannelLabel(3, "Talkback");
  // reloaded() reads the store anew, so 6 here means channel 3 was kept only in memory after the
  // label alone was set.
  EXPECT_EQ(reloaded()->configuredChannels().size(), 6u) << "no abbreviation yet: not valid, not saved";
  config().setChannelAbbreviation(3, "TB");
  EXPECT_EQ(reloaded()->configuredChannels().size(), 7u);
}

// Every structural limit is filled before start(): 128 channels, 64 groups, and users 0 to 1023.
TEST_F(CreateDelete, LimitsOfChannelsGroupsAndUsers) {
  storeChannels(numberedChannels(128));
  std::vector<ZRKConfiguredGroup> groups;
  for (int n = 0; n < 64; ++n) groups.push_back(makeGroup(n, "Group " + std::to_string(n)));
  storeGroups(groups);
  std::vector<ZRKConfiguredUser> users;
  for (int id = 0; id < 1024; ++id) users.push_back(makeUser("user" + std::to_string(id), id));
  storeUsers(users);
  start();

  struct Case {
    CommandResult result;
    std::string title;
    std::string text;
  };
  // The three create calls run while the braced list is built, in the order written and before the
  // loop starts. Each one therefore meets a configuration that is already full.
  for (const Case& c : {
           Case{config().createChannel(), "Virtual Channel Limit Reached",
                "You cannot configure more than 128 virtual channels in Talvo"},
           Case{config().createGroup(), "Group Limit Reached", "You cannot configure more than 64 groups in Talvo"},
           Case{config().createUser(), "User Limit Reached", "You cannot configure more than 1024 users in Talvo"},
       }) {
    EXPECT_EQ(c.result.status, CommandStatus::refused);
    EXPECT_EQ(c.result.title, c.title);
    EXPECT_EQ(c.result.text, c.text);
  }
  // The refusals added nothing: every list still holds exactly its limit.
  EXPECT_EQ(config().configuredChannels().size(), 128u);
  EXPECT_EQ(config().configuredGroups().size(), 64u);
  EXPECT_EQ(config().configuredUsers().size(), 1024u);
}

// Groups 0 and 5 exist and users 0, 1 and 3 are stored, so 2 is the lowest free identifier. The
// new user gets one membership per stored group. Only the first membership carries talk on channel
// 0, and nothing is pushed while the user is incomplete.
TEST_F(CreateDelete, NewUserGetsTheLowestFreeIdentifierAndEveryMembership) {
  storeGroups({makeGroup(0, "Crew"), makeGroup(5, "Stage")});
  storeUsers({makeUser("ann", 0), makeUser("bob", 1), makeUser("cat", 3)});
  start();
  const CommandResult created = config().createUser();
  ASSERT_TRUE(created.applied());
  EXPECT_EQ(created.identifier, 2);
  const ZRKConfiguredUser* user = config().user(2);
  ASSERT_NE(user, nullptr);
  ASSERT_EQ(user->groups().size(), 2u);
  EXPECT_TRUE(user->groups()[0].channelTalk(0)) << "the selected group takes the new user's own flags";
  EXPECT_FALSE(user->groups()[1].channelTalk(0));
  EXPECT_EQ(engine_.pushes(), 0);

  // A second create is refused until user 2 has a name and a password. After that, identifiers 0
  // to 3 are taken, so the next create gets 4.
  EXPECT_EQ(config().createUser().title, "Invalid Entry") << "finish the first one first";
  config().setUserName(2, "dan");
  config().setUserPassword(2, "pass1");
  EXPECT_EQ(config().createUser().identifier, 4);
}

// Identifier 0 is as good as any: a fresh server's first user gets it, and
// a list that holds every other identifier gives it out last.
TEST_F(CreateDelete, CreatedAndPastedUsersTakeIdentifierZeroWhenItIsFree) {
  // Fills identifiers 1 to kMaxUserID, leaving 0 as the only free one.
  std::vector<int> allButZero;
  for (int id = 1; id <= ZRKConfiguredUser::kMaxUserID; ++id) allButZero.push_back(id);
  struct Case {
    const char* name;
    std::vector<int> stored;
    int expected;
  };
  // The expected identifier is the lowest free one. An empty list gives 0; a list holding every
  // identifier but 0 gives 0; and {1, 0} gives 2, since the stored order does not matter.
  const Case cases[] = {
      {"no users", {}, 0},
      {"every identifier but 0 taken", allButZero, 0},
      {"0 and 1 taken", {1, 0}, 2},
  };
  for (const Case& c : cases) {
    // Each case is run twice, once by create and once by paste. The pasted record carries
    // identifier 700, but it gets the lowest free identifier just as a created one does.
    for (const bool paste : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (paste ? ", pasted" : ", created"));
      std::vector<ZRKConfiguredUser> users;
      for (int id : c.stored) users.push_back(makeUser("user" + std::to_string(id), id));
      storeUsers(users);
      // The users are stored and start() is called on each pass, so every pass begins from the
      // case's stored list. The size check then expects exactly one more user than was stored.
      start();
      const CommandResult added = paste ? config().insertUser(makeUser("pasted", 700), 0) : config().createUser();
      EXPECT_TRUE(added.applied()) << added.title;
      EXPECT_EQ(added.identifier, c.expected);
      EXPECT_NE(config().user(c.expected), nullptr);
      EXPECT_EQ(config().configuredUsers().size(), c.stored.size() + 1);
    }
  }
}

// Groups 0, 1 and 3 exist, so the new group takes number 2. Ann's membership count stays at 3
// until the group is named. Naming it adds the membership and stores the group, for 4 of each.
TEST_F(CreateDelete, NewGroupTakesTheLowestFreeNumberAndItsNameGivesMemberships) {
  storeGroups({makeGroup(0, "Crew"), makeGroup(1, "Stage"), makeGroup(3, "Band")});
  storeUsers({makeUser("ann", 0)});
  start();
  const CommandResult created = config().createGroup();
  ASSERT_TRUE(created.applied());
  EXPECT_EQ(created.identifier, 2);
  EXPECT_EQ(config().user(0)->groups().size(), 3u) << "an unnamed group is not valid yet";
  ASSERT_TRUE(config().setGroupName(2, "Lights").applied());
  EXPECT_EQ(config().user(0)->groups().size(), 4u);
  EXPECT_EQ(reloaded()->configuredGroups().size(), 4u);
}

// The two stored names differ only in letter case. Creation then stops with the ignored status, no
// title and no new group.
TEST_F(CreateDelete, GroupNamesThatClashStopCreationSilently) {
  storeGroups({makeGroup(0, "Crew"), makeGroup(1, "CREW")});
  start();
  const CommandResult result = config().createGroup();
  EXPECT_EQ(result.status, CommandStatus::ignored);
  EXPECT_TRUE(result.title.empty());
  EXPECT_EQ(config().configuredGroups().size(), 2u);
}

// Bob is enabled and valid. User 7 is enabled too, but it is the user this test's name calls not
// valid. Deleting {0, 1, 2} is refused as a whole, and the message names bob; the list, the stored
// text and the push count are all unchanged. Deleting {0, 2, 7} then removes user 7 despite its
// enabled flag, and the batch costs a single push. An empty list is ignored.
TEST_F(CreateDelete, AnEnabledValidUserStopsTheWholeDeletion) {
  ZRKConfiguredUser enabled = makeUser("bob", 1);
  enabled.setEnabled(true);
  ZRKConfiguredUser enabledInvalid = makeUser("x", 7);
  enabledInvalid.setEnabled(true);
  storeUsers({makeUser("ann", 0), enabled, makeUser("cat", 2), enabledInvalid});
  start();
  const std::string before = storeText();

  const CommandResult refused = config().deleteUsers({0, 1, 2});
  EXPECT_EQ(refused.status, CommandStatus::refused);
  EXPECT_EQ(refused.title, "Remove User Error");
  EXPECT_EQ(refused.text,
            "You cannot delete user 'bob' because they are still enabled.\n\nPlease disable this user before deleting");
  EXPECT_EQ(userIDs(), (std::vector<int>{0, 1, 2, 7}));
  EXPECT_EQ(storeText(), before);
  EXPECT_EQ(engine_.pushes(), 0);

  const CommandResult removed = config().deleteUsers({0, 2, 7});
  EXPECT_TRUE(removed.applied());
  EXPECT_EQ(userIDs(), (std::vector<int>{1}));
  EXPECT_EQ(engine_.pushes(), 1);
  EXPECT_EQ(config().deleteUsers({}).status, CommandStatus::ignored);
}

// Seven channels (0 to 6) exist. The group holds channels 0 and 1 from makeGroup, channel 2 in
// slot index 2 and channel 5 in slot index 6. Feed 1 draws from "Chan 5"; feed 2 draws from a
// device input.
TEST_F(CreateDelete, ChannelDeletionNeedsSevenChannelsAndNoGroupSlot) {
  const auto channels = numberedChannels(7);
  // The group holds channel 2 in slot 3 under a label that lags behind.
  ZRKConfiguredGroup group = makeGroup(0, "Crew", {channels[0], channels[1]});
  group.setGroupChannel(2, "Old Name");
  group.setGroupChannelInt(2, 2);
  group.setGroupChannel(6, "Chan 5");
  group.setGroupChannelInt(6, 5);
  storeChannels(channels);
  storeGroups({group});
  std::vector<ZRKConfiguredPF> feeds{makeFeed(1, "Chan 5"), makeFeed(2, "Audio Input 2")};
  storeFeeds(feeds);
  start();

  // Channel 2 is refused even though its slot's label reads "Old Name", not "Chan 2", so use is
  // found by the slot's number.
  const CommandResult inUse = config().deleteChannel(2);
  EXPECT_EQ(inUse.title, "Channel Currently in Use");
  EXPECT_EQ(inUse.text,
            "This channel is currently being used by group 'Crew'. This channel must be removed from all groups before "
            "it can be deleted.");

  // Slot 7 does not hold a channel in use; the feed loses its source.
  const CommandResult deleted = config().deleteChannel(5);
  ASSERT_TRUE(deleted.applied()) << deleted.text;
  // Deleting channel 5 clears its slot to "N/A" and -1, and turns feed 1 to "OFF" and -1. Feed 2's
  // device source is kept, and the whole deletion is one push.
  EXPECT_EQ(channelNumbers(), (std::vector<int>{0, 1, 2, 3, 4, 6}));
  EXPECT_EQ(config().group(0)->groupChannel(6), "N/A");
  EXPECT_EQ(config().group(0)->groupChannelInt(6), -1);
  EXPECT_EQ(config().programFeed(1)->feedSource(), "OFF");
  EXPECT_EQ(config().programFeed(1)->feedSourceIndex(), -1);
  EXPECT_EQ(config().programFeed(2)->feedSource(), "Audio Input 2");
  EXPECT_EQ(engine_.pushes(), 1);

  // Six channels remain, which is the minimum, so any further delete is refused and the count
  // stays at 6.
  const CommandResult minimum = config().deleteChannel(6);
  EXPECT_EQ(minimum.title, "Minimum Number of Channels Required");
  EXPECT_EQ(minimum.text, "You must have at least 6 channels configured in Talvo");
  EXPECT_EQ(config().configuredChannels().size(), 6u);
}

// Ann listens on channel 3 in group 2, bob talks on channel 0 there, and cat holds no flags in it.
// The confirmation text lists only ann and bob, in that order.
TEST_F(CreateDelete, GroupInUseIsDeletedOnlyAfterConfirmation) {
  storeGroups({makeGroup(0, "Crew"), makeGroup(2, "Stage"), makeGroup(4, "Band")});
  ZRKConfiguredUser ann = makeUser("ann", 0);
  ZRKConfiguredUserGroup stage(2);
  stage.setChannelListen(3, true);
  ann.setGroups({ZRKConfiguredUserGroup(0), stage});
  ZRKConfiguredUser bob = makeUser("bob", 1);
  ZRKConfiguredUserGroup bobStage(2);
  bobStage.setChannelTalk(0, true);
  bob.setGroups({bobStage});
  storeUsers({ann, bob, makeUser("cat", 2)});
  start();

  // Passing false only asks: the group is kept and nothing is pushed.
  const CommandResult asked = config().deleteGroup(2, false);
  EXPECT_EQ(asked.status, CommandStatus::needsConfirmation);
  EXPECT_EQ(asked.title, "Group Currently in Use");
  EXPECT_EQ(asked.text, "This group is currently being used by the following users 'ann, bob'\n\nDelete group anyway?");
  EXPECT_NE(config().group(2), nullptr);
  EXPECT_EQ(engine_.pushes(), 0);

  // A confirmed delete removes the group together with every user's membership of it.
  ASSERT_TRUE(config().deleteGroup(2, true).applied());
  EXPECT_EQ(config().group(2), nullptr);
  for (const auto& user : config().configuredUsers()) {
    for (const auto& m : user.groups()) EXPECT_NE(m.groupNumber(), 2);
  }
  // Group 4 goes without confirmation, because no stored user has flags in it. The two deletions
  // account for the two pushes.
  EXPECT_TRUE(config().deleteGroup(4, false).applied()) << "nobody talks or listens in it";
  EXPECT_EQ(engine_.pushes(), 2);

  // Group 0 is the last one left, and it is refused even with confirmation.
  const CommandResult last = config().deleteGroup(0, true);
  EXPECT_EQ(last.title, "This group cannot be deleted");
  EXPECT_EQ(last.text, "You must have at least 1 group configured in Talvo");
}

// The stored order is 5, 1, 3 and group 1 is selected. Ann's group 3 membership talks and listens
// on channel 4, so the flags she shows depend on which group is selected.
TEST_F(CreateDelete, DeletingTheSelectedGroupShowsTheLowestRemainingOne) {
  ZRKUserPreference preference;
  preference.selectedGroup = 1;
  storePreference(preference);
  storeGroups({makeGroup(5, "Five"), makeGroup(1, "One"), makeGroup(3, "Three")});
  ZRKConfiguredUser ann = makeUser("ann", 0);
  ZRKConfiguredUserGroup three(3);
  three.setChannelTalk(4, true);
  three.setChannelListen(4, true);
  ann.setGroups({ZRKConfiguredUserGroup(1), three, ZRKConfiguredUserGroup(5)});
  storeUsers({ann});
  start();
  // Loads group 1's flags into the users' shown flags, so talk on channel 4 reads false.
  config().changeUsersToActiveGroup();
  EXPECT_FALSE(config().user(0)->channelTalk(4));

  // After deleting group 1, the selection becomes 3: the lowest remaining number, not the first
  // stored one (5).
  ASSERT_TRUE(config().deleteGroup(1, true).applied());
  EXPECT_EQ(config().userPreference().selectedGroup, 3);
  EXPECT_TRUE(config().user(0)->channelTalk(4)) << "the users show the new group's flags";
  // The next edit writes into the new group without carrying the old flags.
  ASSERT_TRUE(config().setUserListen(0, 5, true).applied());
  // Group 1's membership is gone, so two memberships remain. The first one now carries both the
  // old talk flag on channel 4 and the new listen flag on channel 5, and the selection of 3 was
  // stored.
  auto again = reloaded();
  EXPECT_EQ(again->userPreference().selectedGroup, 3);
  const auto& memberships = again->user(0)->groups();
  ASSERT_EQ(memberships.size(), 2u);
  EXPECT_TRUE(memberships[0].channelTalk(4));
  EXPECT_TRUE(memberships[0].channelListen(5));
}

// Only "on" is enabled. Without confirmation the call only asks and removes nothing; once
// confirmed, only user 0 is left, in memory and in the store.
TEST_F(CreateDelete, NonEnabledUsersAreDeletedAfterConfirmation) {
  ZRKConfiguredUser on = makeUser("on", 0);
  on.setEnabled(true);
  storeUsers({on, makeUser("off", 1), makeUser("y", 2)});
  start();
  const CommandResult asked = config().deleteNonEnabledUsers(false);
  EXPECT_EQ(asked.status, CommandStatus::needsConfirmation);
  EXPECT_EQ(asked.title, "Delete Non-Enabled Users");
  EXPECT_EQ(config().configuredUsers().size(), 3u);
  ASSERT_TRUE(config().deleteNonEnabledUsers(true).applied());
  EXPECT_EQ(userIDs(), (std::vector<int>{0}));
  EXPECT_EQ(reloaded()->configuredUsers().size(), 1u);
}

}  // namespace
}  // namespace talvo::config_test
