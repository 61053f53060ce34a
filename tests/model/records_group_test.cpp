/*
 * Tests ZRKConfiguredGroup, which holds a name, a group number and eight slots, each with a
 * channel label and a channel number. Accessors index slots from 0, but archive keys count from 1,
 * so slot s is stored as groupChannel(s+1) and groupChannel(s+1)Int. Decoding falls back key by
 * key and checks ranges: group numbers must be 0..63 and slot numbers 0..127, and anything else
 * reads as -1.
 */
#include <gtest/gtest.h>

#include "model/ZRKConfiguredGroup.h"
#include "records_test_support.h"

namespace talvo {
namespace {

using namespace records_test;

TEST(ConfiguredGroup, NewGroupIsUnnumberedWithEmptySlots) {
  ZRKConfiguredGroup g;
  EXPECT_EQ(g.groupName(), "");
  EXPECT_EQ(g.groupNumber(), -1);
  for (std::size_t s = 0; s < 8; ++s) {
    EXPECT_EQ(g.groupChannel(s), "N/A");
    EXPECT_EQ(g.groupChannelInt(s), -1);
  }
  EXPECT_FALSE(g.isValid());
}

// Slot 7 is set to 127, the top of the slot range. Index 7 maps to key groupChannel8Int and index
// 2 to groupChannel3.
TEST(ConfiguredGroup, RoundTripKeepsNameNumberAndAllEightSlots) {
  ZRKConfiguredGroup g;
  g.setGroupName("Cameras");
  g.setGroupNumber(63);
  for (std::size_t s = 0; s < 8; ++s) {
    g.setGroupChannel(s, "Ch " + std::to_string(s));
    g.setGroupChannelInt(s, static_cast<int>(s) * 18);
  }
  g.setGroupChannelInt(7, 127);
  EXPECT_EQ(roundTripThroughText(g), g);
  json f = encodeFields(g);
  EXPECT_EQ(f["groupChannel8Int"], i32(127));
  EXPECT_EQ(f["groupChannel3"], str("Ch 2"));
}

// Only slot index 0 has keys, so every other field takes its fallback.
TEST(ConfiguredGroup, MissingKeysFallBackPerKey) {
  ZRKConfiguredGroup d = decodeFields<ZRKConfiguredGroup>(
      json{{"groupName", str("Stage")}, {"groupChannel1", str("Director")}, {"groupChannel1Int", i32(4)}});
  EXPECT_EQ(d.groupName(), "Stage");
  EXPECT_EQ(d.groupNumber(), -1);
  EXPECT_EQ(d.groupChannel(0), "Director");
  EXPECT_EQ(d.groupChannelInt(0), 4);
  EXPECT_EQ(d.groupChannel(6), "N/A");
  EXPECT_EQ(d.groupChannelInt(6), -1);
  EXPECT_EQ(d.groupChannelInt(7), -1);
  EXPECT_EQ(decodeFields<ZRKConfiguredGroup>(json::object()), ZRKConfiguredGroup());
}

// The same stored value goes into the group number and slot index 1. The values 64 and 127 are
// valid only for the slot. The slot label stays "Keep" whatever happens to the number.
TEST(ConfiguredGroup, NumbersOutsideTheirRangeOrOfAnotherTypeAreTakenAsNone) {
  struct Case {
    json stored;
    int group;
    int slot;
  };
  const Case cases[] = {
      {i32(0), 0, 0},     {i32(63), 63, 63}, {i32(64), -1, 64},  {i32(127), -1, 127},
      {i32(128), -1, -1}, {i32(-5), -1, -1}, {str("3"), -1, -1}, {i64(std::int64_t{1} << 33), -1, -1}};
  for (const Case& c : cases) {
    ZRKConfiguredGroup d = decodeFields<ZRKConfiguredGroup>(
        json{{"groupNumber", c.stored}, {"groupChannel2Int", c.stored}, {"groupChannel2", str("Keep")}});
    EXPECT_EQ(d.groupNumber(), c.group) << c.stored;
    EXPECT_EQ(d.groupChannelInt(1), c.slot) << c.stored;
    EXPECT_EQ(d.groupChannel(1), "Keep");
  }
}

// Control and format characters are stripped from the name but not from slot labels. A name made
// only of controls ends up empty, which makes the group invalid.
TEST(ConfiguredGroup, NameLosesControlAndFormatCharactersSlotLabelsDoNot) {
  ZRKConfiguredGroup d =
      decodeFields<ZRKConfiguredGroup>(json{{"groupName", str("Back\nstage\u2066")}, {"groupChannel1", str("A\tB")}});
  EXPECT_EQ(d.groupName(), "Backstage");
  EXPECT_EQ(d.groupChannel(0), "A\tB");
  ZRKConfiguredGroup onlyControls = decodeFields<ZRKConfiguredGroup>(json{{"groupName", str("\r\n")}});
  EXPECT_EQ(onlyControls.groupName(), "");
  EXPECT_FALSE(onlyControls.isValid());
}

// The group number stays -1 here, so isValid follows the name alone. Only the empty name is
// refused, with error 100.
TEST(ConfiguredGroup, NameValidationNeedsOneCharacter) {
  struct Case {
    const char* name;
    bool accepted;
  };
  const Case cases[] = {{"", false}, {"A", true}, {"é", true}, {"Main", true}};
  ZRKConfiguredGroup g;
  for (const Case& c : cases) {
    std::optional<RecordError> e = g.validateGroupName(c.name);
    EXPECT_EQ(!e.has_value(), c.accepted) << c.name;
    if (e) {
      EXPECT_EQ(*e, (RecordError{"com.brenwick.talvo", 100, "Group names must be at least one character long"}));
    }
    g.setGroupName(c.name);
    EXPECT_EQ(g.isValid(), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace talvo
