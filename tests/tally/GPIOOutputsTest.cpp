// The pure core of the GPIO clients: counts of logins and talk, the relay
// commands and module addresses, display labels and messages, the round
// robin.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tally/GPIOOutputs.h"

namespace talvo::testing {
namespace {

// Turns the fixed-size byte array into a string so EXPECT_EQ compares and prints readable text.
std::string text(const RelayCommand& command) { return std::string(command.begin(), command.end()); }
std::string text(const DisplayLabel& label) { return std::string(label.begin(), label.end()); }

// One step on output 3 and the count it leaves.
struct Step {
  // The operation applied to output 3; count is what count() must read right after it, and acted
  // is set only by talk steps.
  enum Kind { Login, Logout, TalkOn, TalkOff } kind;
  int count;
  bool acted;  // talk only: whether the switch acted
};

// Each case runs on a fresh GPIOOutputs. The calls take the output number (3) while count(), on()
// and used() take its zero-based index (2). Talk acts only on the edges: TalkOn acts when the
// count is 0 and takes it to 1, and TalkOff acts when the count is 1 and takes it to 0, even if a
// login raised it to 1. At 2 or more, talk changes nothing.
TEST(GPIOOutputsTest, LoginsCountAndTalkSwitchesOnlyBetweenZeroAndOne) {
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"talk alone", {{Step::TalkOn, 1, true}, {Step::TalkOn, 1, false}, {Step::TalkOff, 0, true}}},
      {"talk while one login holds it",
       {{Step::Login, 1, false}, {Step::TalkOn, 1, false}, {Step::TalkOff, 0, true}, {Step::Logout, 0, false}}},
      {"two logins are not switched by talk",
       {{Step::Login, 1, false},
        {Step::Login, 2, false},
        {Step::TalkOn, 2, false},
        {Step::TalkOff, 2, false},
        {Step::Logout, 1, false},
        {Step::Logout, 0, false},
        {Step::Logout, 0, false}}},
      {"login during talk", {{Step::TalkOn, 1, true}, {Step::Login, 2, false}, {Step::TalkOff, 2, false}}},
      {"logout below zero stays at zero", {{Step::Logout, 0, false}, {Step::TalkOn, 1, true}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    GPIOOutputs outputs;
    for (const Step& step : steps) {
      bool acted = false;
      switch (step.kind) {
        case Step::Login:
          outputs.addRemove(3, true);
          break;
        case Step::Logout:
          outputs.addRemove(3, false);
          break;
        case Step::TalkOn:
          // A step counts as acted only when the result names the direction asked for; None or the
          // opposite value leaves acted false.
          acted = outputs.setSwitch(3, true) == GPIOOutputs::Switched::On;
          break;
        case Step::TalkOff:
          acted = outputs.setSwitch(3, false) == GPIOOutputs::Switched::Off;
          break;
      }
      EXPECT_EQ(outputs.count(2), step.count);
      EXPECT_EQ(acted, step.acted);
      // on() must follow the count at every step, not only at the end.
      EXPECT_EQ(outputs.on(2), step.count != 0);
    }
    // Checked once per case after all its steps. Every case touches output 3, so index 2 must be
    // used by then.
    EXPECT_TRUE(outputs.used(2)) << "every operation that touched the output marks it used";
  }
}

// Neither call may touch any index when given these numbers, whether zero, negative, just past the
// top or far beyond it. The loop then checks that every index still has a zero count and is
// unused.
TEST(GPIOOutputsTest, OutputsOutsideTheRangeChangeNothing) {
  GPIOOutputs outputs;
  for (int output : {0, 128, -1, 1000}) {
    EXPECT_FALSE(outputs.addRemove(output, true).applied);
    EXPECT_EQ(outputs.setSwitch(output, true), GPIOOutputs::Switched::None);
  }
  for (int i = 0; i < kGPIOOutputCount; ++i) {
    EXPECT_EQ(outputs.count(i), 0);
    EXPECT_FALSE(outputs.used(i));
  }
}

// Only the removal that takes the count from 1 to 0 reports a release. A removal at 0 reports none
// and leaves the count at 0, so the 1024 logins that follow start from zero.
TEST(GPIOOutputsTest, TheLastLoginLeavingIsReportedAsAReleaseAndManyLoginsNeverWrap) {
  GPIOOutputs outputs;
  outputs.addRemove(9, true);
  outputs.addRemove(9, true);
  EXPECT_FALSE(outputs.addRemove(9, false).released);
  EXPECT_TRUE(outputs.addRemove(9, false).released);
  EXPECT_FALSE(outputs.addRemove(9, false).released);
  // 1024 users may share an output: an eight-bit count would read 0 at 256.
  for (int i = 0; i < 1024; ++i) outputs.addRemove(9, true);
  EXPECT_EQ(outputs.count(8), 1024);
  EXPECT_TRUE(outputs.on(8));
}

// The layout is "#01", then "0000", then the mask as two upper-case hex digits, then CR: ten bytes
// in all. For example, 0x2A gives "#0100002A\r".
TEST(GPIOOutputsTest, RelayCommandsAreTenBytesWithTheMaskInUpperCaseHex) {
  EXPECT_EQ(text(relayCommand(0x00)), "#01000000\r");
  EXPECT_EQ(text(relayCommand(0x01)), "#01000001\r");
  EXPECT_EQ(text(relayCommand(0x3F)), "#0100003F\r");
  EXPECT_EQ(text(relayCommand(0x2A)), "#0100002A\r");
}

// Each module serves six outputs and there is always at least one. Output 7 starts the second
// module, and 127 needs 22 because 127 / 6 rounds up to 22.
TEST(GPIOOutputsTest, ModuleCountFollowsTheHighestUsedOutput) {
  const std::vector<std::pair<std::vector<int>, int>> cases = {{{}, 1},  {{1}, 1},     {{6}, 1},
                                                               {{7}, 2}, {{2, 13}, 3}, {{127}, 22}};
  for (const auto& [outputs, modules] : cases) {
    GPIOUsage used{};
    // Usage is indexed from zero, so output n sets element n - 1.
    for (int output : outputs) used[static_cast<std::size_t>(output - 1)] = 1;
    EXPECT_EQ(relayModuleCount(used), modules) << ::testing::PrintToString(outputs);
  }
}

// One byte per module. Bit k of byte m stands for output 6m + k + 1, and a bit is set only if that
// output is both used and on.
TEST(GPIOOutputsTest, MasksTakeOnlyOutputsThatAreUsedAndOn) {
  GPIOOutputs outputs;
  GPIOUsage used{};
  used[6] = 1;   // output 7
  used[12] = 1;  // output 13
  outputs.setUsed(used);
  outputs.setSwitch(7, true);
  outputs.addRemove(2, true);  // marks 2 used
  // setUsed replaces the usage wholesale. Output 2 keeps its count of 1 but drops out of the
  // masks.
  outputs.setUsed(used);       // a later intake no longer lists 2: its count stays, it is not used
  outputs.setSwitch(13, true);
  // Switching output 13 on and then off leaves its count at 0, so its bit in module 2 stays clear.
  outputs.setSwitch(13, false);
  const auto masks = relayMasks(outputs, 3);
  EXPECT_EQ(masks[0], 0x00) << "output 2 counts but is not used";
  EXPECT_EQ(masks[1], 0x01);
  EXPECT_EQ(masks[2], 0x00);
  // addRemove marks the output used, so output 6 (bit 5 of module 0) shows as 0x20.
  outputs.addRemove(6, true);  // used from now on
  EXPECT_EQ(relayMasks(outputs, 3)[0], 0x20);
}

// Only a dotted address of exactly four decimal numbers, each 0 to 255, splits into a base and a
// last number. Every other form gives an empty base and 0: a fifth-number overflow, IPv6, a host
// name, three parts, empty text, or trailing space.
TEST(GPIOOutputsTest, RelayAddressesSplitAndStopAtTwoFiftyFour) {
  struct Case {
    const char* address;
    const char* base;
    int last;
  };
  for (const Case& c : {Case{"192.168.1.20", "192.168.1", 20}, Case{"10.0.0.0", "10.0.0", 0}, Case{"10.0.0.256", "", 0},
                        Case{"fe80::1", "", 0}, Case{"relay.local", "", 0}, Case{"1.2.3", "", 0}, Case{"", "", 0},
                        Case{"1.2.3.4 ", "", 0}}) {
    const RelayAddress split = splitRelayAddress(c.address);
    EXPECT_EQ(split.base, c.base) << c.address;
    EXPECT_EQ(split.lastNumber, c.last) << c.address;
  }
  const RelayAddress address = splitRelayAddress("192.168.1.250");
  // Module k gets the last number plus k, and the result may reach 254 at most. From .250, module
  // 4 is .254, while module 5 would be .255 and gets nothing.
  EXPECT_EQ(relayModuleAddress(address, 0), "192.168.1.250");
  EXPECT_EQ(relayModuleAddress(address, 4), "192.168.1.254");
  EXPECT_EQ(relayModuleAddress(address, 5), std::nullopt) << "no broadcast, no carry, no .256";
  EXPECT_EQ(relayModuleAddress(address, 21), std::nullopt);
  EXPECT_EQ(relayModuleAddress(splitRelayAddress("junk"), 0), std::nullopt);
}

// Labels are always sixteen bytes: longer text is cut and shorter text is padded with spaces. A
// tab becomes a space. Each UTF-8 sequence, whatever its length, becomes one space, and so does
// each byte that does not start a valid sequence. A lead byte followed by a non-continuation byte
// stands alone, so the next character is kept.
TEST(GPIOOutputsTest, LabelsKeepSixteenPrintableCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Camera 1", "Camera 1        "},
      {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOP"},
      {"Tab\there", "Tab here        "},
      {"Caf\xC3\xA9 Ren\xC3\xA9", "Caf  Ren        "},  // two-byte characters: one space each
      {"\xE2\x82\xAC"
       "1234567890123456",
       " 123456789012345"},  // a three-byte character counts once
      {"\xFF\xFE"
       "ab",
       "  ab            "},  // broken bytes: one space each
      {"\xC3"
       "A",
       " A              "},  // a cut sequence does not swallow "A"
      {"", "                "},
  };
  for (const auto& [input, shown] : cases) EXPECT_EQ(text(displayLabelFrom(input)), shown) << input;
}

// Byte 0 is 0x80 plus the first argument (2 gives 0x82, 126 gives 0xFE), byte 1 is 0x02 when on
// and 0x00 when off, and sixteen characters follow. With a feed of 0 or more and the last flag
// set, the text starts with the feed plus one and a space, and the label is cut to fit. Feed 11
// gives "12 " and thirteen label characters. Feed -1 or a false flag shows the label as it is.
TEST(GPIOOutputsTest, DisplayMessagesCarryAddressTallyAndFeedPrefix) {
  const DisplayLabel label = displayLabelFrom("Producer");
  const auto asText = [](const DisplayMessage& message) { return std::string(message.begin() + 2, message.end()); };
  const DisplayMessage plain = displayMessage(2, true, label, -1, false);
  EXPECT_EQ(plain[0], 0x82);
  EXPECT_EQ(plain[1], 0x02);
  EXPECT_EQ(asText(plain), "Producer        ");
  EXPECT_EQ(displayMessage(2, false, label, -1, false)[1], 0x00);

  const DisplayLabel full = displayLabelFrom("ABCDEFGHIJKLMNOP");
  EXPECT_EQ(asText(displayMessage(0, true, full, 0, true)), "1 ABCDEFGHIJKLMN");
  EXPECT_EQ(asText(displayMessage(0, true, full, 8, true)), "9 ABCDEFGHIJKLMN");
  EXPECT_EQ(asText(displayMessage(0, true, full, 11, true)), "12 ABCDEFGHIJKLM");
  EXPECT_EQ(asText(displayMessage(0, true, full, 63, true)), "64 ABCDEFGHIJKLM");
  EXPECT_EQ(asText(displayMessage(0, true, full, -1, true)), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(asText(displayMessage(0, true, full, 11, false)), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(displayMessage(126, false, full, -1, false)[0], 0xFE);
}

// With nothing used there is no next output. Otherwise the search runs from the given index and
// wraps past the end, so after index 8 (output 9) it comes back to index 1 (output 2).
TEST(GPIOOutputsTest, RoundRobinVisitsUsedOutputsInTurn) {
  GPIOUsage used{};
  EXPECT_EQ(nextUsedOutput(used, 0), std::nullopt);
  used[1] = used[4] = used[8] = 1;  // outputs 2, 5, 9
  std::vector<int> order;
  int index = 0;
  for (int k = 0; k < 5; ++k) {
    const auto found = nextUsedOutput(used, index);
    ASSERT_TRUE(found);
    order.push_back(*found + 1);
    // Moving one past the index just found keeps the same output from being returned twice in a
    // row.
    index = (*found + 1) % kGPIOOutputCount;
  }
  EXPECT_EQ(order, (std::vector<int>{2, 5, 9, 2, 5}));
}

}  // namespace
}  // namespace talvo::testing
