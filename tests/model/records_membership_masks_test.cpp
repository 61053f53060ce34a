/*
 * Tests ZRKConfiguredUserGroup memberships, each holding six talk and six listen flags for one
 * group number. Also tests how ZRKConfiguredUser builds masks from them in
 * setTransmitReceiveMasks. That call fills per-group six-bit talk and listen masks indexed by
 * group number. It sets one allowed pair from the membership with the lowest group number in
 * 0..63, even when no such group exists. It also builds a 128-channel set packed into 16 bytes
 * from the listened slots of groups that do exist. A deep copy starts with no masks, and the call
 * must be repeated after memberships change.
 */
#include <gtest/gtest.h>

#include "model/ZRKConfiguredUser.h"
#include "records_test_support.h"

namespace talvo {
namespace {

using namespace records_test;

// A group whose slots 1..8 hold the given channel numbers (-1 = empty).
ZRKConfiguredGroup group(int number, std::vector<int> slotChannels) {
  ZRKConfiguredGroup g;
  g.setGroupName("G" + std::to_string(number));
  g.setGroupNumber(number);
  for (std::size_t s = 0; s < slotChannels.size(); ++s) g.setGroupChannelInt(s, slotChannels[s]);
  return g;
}

// A membership with talk and listen flags given as slot bit masks.
ZRKConfiguredUserGroup membership(int number, unsigned talkBits, unsigned listenBits) {
  ZRKConfiguredUserGroup m(number);
  for (std::size_t s = 0; s < 6; ++s) {
    m.setChannelTalk(s, (talkBits >> s) & 1u);
    m.setChannelListen(s, (listenBits >> s) & 1u);
  }
  return m;
}

ZRKConfiguredUser userWith(std::vector<ZRKConfiguredUserGroup> memberships) {
  ZRKConfiguredUser u;
  u.setGroups(std::move(memberships));
  return u;
}

// Channel c is bit c%8 of byte c/8, so channel 9 is bit 1 of byte 1.
bool hears(const ZRKConfiguredUser& u, int channel) {
  return (u.virtualAllowedReceiveMaskArray()[static_cast<std::size_t>(channel / 8)] >> (channel % 8)) & 1u;
}

int heardCount(const ZRKConfiguredUser& u) {
  int n = 0;
  for (int c = 0; c < 128; ++c) n += hears(u, c) ? 1 : 0;
  return n;
}

TEST(UserGroupMembership, NewMembershipHasEveryFlagOff) {
  ZRKConfiguredUserGroup m(7);
  EXPECT_EQ(m.groupNumber(), 7);
  for (std::size_t s = 0; s < 6; ++s) EXPECT_FALSE(m.channelTalk(s) || m.channelListen(s));
}

// Slot 5 talks (key channel6Talk) and slot 2 does not listen (key channel3Listen), because keys
// count from 1. On decode a missing group number gives 0 and a text flag reads as off.
TEST(UserGroupMembership, RoundTripsAndReadsAbsentOrWrongKeysAsOff) {
  ZRKConfiguredUserGroup m = membership(12, 0b100101, 0b110011);
  EXPECT_EQ(roundTripThroughText(m), m);

  json f = encodeFields(m);
  EXPECT_EQ(f["groupNumber"], i32(12));
  EXPECT_EQ(f["channel6Talk"], boolean(true));
  EXPECT_EQ(f["channel3Listen"], boolean(false));

  ZRKConfiguredUserGroup d =
      decodeFields<ZRKConfiguredUserGroup>(json{{"channel2Listen", boolean(true)}, {"channel1Talk", str("yes")}});
  EXPECT_EQ(d.groupNumber(), 0);
  EXPECT_TRUE(d.channelListen(1));
  EXPECT_FALSE(d.channelTalk(0));
}

// Group 1 has a membership but no group, yet as the lowest number it still supplies the allowed
// masks. Group 3 listens on slots 0..2, which add channels 10, 11 and 12.
TEST(TalkListenMasks, AllowedMasksComeFromTheLowestGroupNumberEvenWhenItIsGone) {
  ZRKConfiguredUser u = userWith({membership(3, 0b000011, 0b000111), membership(1, 0b000100, 0b001100)});
  u.setTransmitReceiveMasks({group(3, {10, 11, 12, 13, 14, 15})});
  EXPECT_EQ(u.allowedTransmitMask(), 0b000100);
  EXPECT_EQ(u.allowedReceiveMask(), 0b001100);
  EXPECT_EQ(u.allowedTransmitMaskArray()[3], 0b000011);
  EXPECT_EQ(u.allowedReceiveMaskArray()[3], 0b000111);
  // Only group 3 exists, so only its listened slots reach the channel set.
  EXPECT_TRUE(hears(u, 10) && hears(u, 11) && hears(u, 12));
  EXPECT_EQ(heardCount(u), 3);
}

// The listened slots give channels 0 and 1 from group 0, channels 40 and 41 from group 2, and
// channel 1 again from group 5, so four channels in all. The allowed masks come from group 0.
TEST(TalkListenMasks, UserInSeveralGroupsHearsTheUnionOfListenedSlots) {
  ZRKConfiguredUser u =
      userWith({membership(0, 0b000001, 0b000011), membership(2, 0b110000, 0b110000), membership(5, 0, 0b000001)});
  u.setTransmitReceiveMasks(
      {group(0, {0, 1, 2, 3, 4, 5}), group(2, {6, 7, 8, 9, 40, 41}), group(5, {1, -1, -1, -1, -1, -1})});
  EXPECT_EQ(u.allowedTransmitMaskArray()[0], 0b000001);
  EXPECT_EQ(u.allowedTransmitMaskArray()[2], 0b110000);
  EXPECT_EQ(u.allowedTransmitMaskArray()[5], 0);
  EXPECT_EQ(u.allowedReceiveMaskArray()[5], 0b000001);
  EXPECT_EQ(u.allowedTransmitMask(), 0b000001);
  EXPECT_EQ(u.allowedReceiveMask(), 0b000011);
  // Channel 1 is listened in groups 0 and 5: one bit.
  EXPECT_TRUE(hears(u, 0) && hears(u, 1) && hears(u, 40) && hears(u, 41));
  EXPECT_EQ(heardCount(u), 4);
  for (std::size_t g = 0; g < 64; ++g) {
    if (g != 0 && g != 2 && g != 5) {
      EXPECT_EQ(u.allowedReceiveMaskArray()[g], 0) << g;
    }
  }
}

// Group 0's slot 1 is -1, so only channel 20 is added. Membership 9 has no group but still gets
// its per-group entries. An empty group list clears the channel set while the per-group arrays
// remain.
TEST(TalkListenMasks, EmptySlotsUnknownGroupsAndAnEmptyGroupListAddNoChannels) {
  ZRKConfiguredUser u = userWith({membership(0, 0, 0b000011), membership(9, 0b1, 0b1)});
  u.setTransmitReceiveMasks({group(0, {20, -1, 22, 23, 24, 25})});
  EXPECT_TRUE(hears(u, 20));
  EXPECT_EQ(heardCount(u), 1);
  EXPECT_EQ(u.allowedTransmitMaskArray()[9], 1);
  EXPECT_EQ(u.allowedReceiveMaskArray()[9], 1);

  u.setTransmitReceiveMasks({});
  EXPECT_EQ(heardCount(u), 0);
  EXPECT_EQ(u.allowedReceiveMaskArray()[0], 0b000011);
  EXPECT_EQ(u.allowedReceiveMaskArray()[9], 1);
}

// Memberships 64 and -1 fall outside 0..63 and are ignored. Memberships hold only six flags, so
// slots 6 and 7 (channels 70 and 71) are never heard, and bits 6 and 7 of the per-group mask stay
// clear.
TEST(TalkListenMasks, SlotsSevenAndEightAndStrayNumbersNeverReachTheMasks) {
  ZRKConfiguredUser u = userWith({membership(64, 0b1, 0b1), membership(-1, 0b1, 0b1), membership(4, 0, 0b111111)});
  ZRKConfiguredGroup g = group(4, {-1, -1, -1, -1, -1, -1, 70, 71});
  u.setTransmitReceiveMasks({g});
  EXPECT_EQ(heardCount(u), 0);
  EXPECT_EQ(u.allowedReceiveMask(), 0b111111);  // group 4 is the lowest valid one
  EXPECT_EQ(u.allowedTransmitMask(), 0);
  EXPECT_EQ(u.allowedReceiveMaskArray()[4] & 0b11000000, 0);
}

// Channel 9 sets bit 1 of byte 1 and channel 127 sets the top bit of byte 15. Filling the target
// with 0xFF first shows that the copy overwrites every bit.
TEST(TalkListenMasks, ChannelBitsAreLeastSignificantFirst) {
  ZRKConfiguredUser u = userWith({membership(0, 0, 0b000011)});
  u.setTransmitReceiveMasks({group(0, {9, 127})});
  EXPECT_EQ(u.virtualAllowedReceiveMaskArray()[1], 0b00000010);
  EXPECT_EQ(u.virtualAllowedReceiveMaskArray()[15], 0b10000000);
  ZRKConfiguredUser::ChannelMaskArray target{};
  target.fill(0xFF);
  u.copyVirtualAllowedReceiveMaskArrayTo(target);
  EXPECT_EQ(target, u.virtualAllowedReceiveMaskArray());
}

// After the memberships are cleared, rebuilding zeroes every mask the old membership had set.
TEST(TalkListenMasks, RebuildingClearsWhatTheOldMembershipsSet) {
  ZRKConfiguredUser u = userWith({membership(2, 0b1, 0b1)});
  u.setTransmitReceiveMasks({group(2, {50})});
  ASSERT_TRUE(hears(u, 50));
  u.setGroups({});
  u.setTransmitReceiveMasks({group(2, {50})});
  EXPECT_EQ(heardCount(u), 0);
  EXPECT_EQ(u.allowedTransmitMaskArray()[2], 0);
  EXPECT_EQ(u.allowedTransmitMask(), 0);
  EXPECT_EQ(u.allowedReceiveMask(), 0);
}

// The copy hears nothing until it is rebuilt, and then its channel set matches the original's.
TEST(TalkListenMasks, DecodedUserHasNoMasksUntilRebuilt) {
  ZRKConfiguredUser u = userWith({membership(0, 0b1, 0b1)});
  u.setTransmitReceiveMasks({group(0, {3})});
  ZRKConfiguredUser copy = deepCopy(u);
  EXPECT_EQ(heardCount(copy), 0);
  EXPECT_EQ(copy.allowedTransmitMask(), 0);
  copy.setTransmitReceiveMasks({group(0, {3})});
  EXPECT_EQ(copy.virtualAllowedReceiveMaskArray(), u.virtualAllowedReceiveMaskArray());
}

// copyTalkAndListenToGroupNumber writes the user's six slot flags into the first membership with
// that number only, and does nothing for an unknown number. copyTalkAndListenToGroup writes them
// into a given membership and keeps its number. copyGroupToTalkAndListen replaces all six user
// flags, clearing slots 3 and 5, and leaves editCounter unchanged.
TEST(SlotFlagCopies, FlagsMoveBetweenTheUserAndItsMemberships) {
  ZRKConfiguredUser u = userWith({membership(1, 0, 0), membership(4, 0, 0), membership(4, 0, 0)});
  u.setChannelTalk(0, false);
  u.setChannelListen(0, false);
  u.setChannelTalk(3, true);
  u.setChannelListen(3, true);
  u.setChannelListen(5, true);
  u.copyTalkAndListenToGroupNumber(4);
  EXPECT_EQ(u.groups()[1], membership(4, 0b001000, 0b101000));
  EXPECT_EQ(u.groups()[2], membership(4, 0, 0));  // only the first entry
  EXPECT_EQ(u.groups()[0], membership(1, 0, 0));
  u.copyTalkAndListenToGroupNumber(33);  // no such membership: nothing happens
  EXPECT_EQ(u.groups().size(), 3u);

  ZRKConfiguredUserGroup fresh(8);
  u.copyTalkAndListenToGroup(fresh);
  EXPECT_EQ(fresh, membership(8, 0b001000, 0b101000));

  const std::int64_t stamp = u.editCounter();
  u.copyGroupToTalkAndListen(membership(1, 0b000010, 0b000110));
  EXPECT_EQ(u.editCounter(), stamp);
  EXPECT_TRUE(u.channelTalk(1) && u.channelListen(1) && u.channelListen(2));
  EXPECT_FALSE(u.channelTalk(3) || u.channelListen(3) || u.channelListen(5));
}

}  // namespace
}  // namespace talvo
