/*
 * Tests ZRKConfiguredChannel as an archived record: its defaults, round trips, per-key fallbacks,
 * validation and ordering. The device settings (input, output, IFB input, GPIO) each have a text
 * and an integer kept in step. setNumbersFromLabels derives the numbers from the texts,
 * setLabelsFromNumbers does the reverse, and decoding does both with range checks. Values out of
 * range become 0 and "N/A". The helpers roundTripThroughText, encodeFields and decodeFields and
 * the typed wrappers i32, i64, str and boolean come from records_test.
 */
#include <gtest/gtest.h>

#include "model/ZRKConfiguredChannel.h"
#include "records_test_support.h"

namespace talvo {
namespace {

using namespace records_test;

// Every archived field is set. setNumbersFromLabels runs last so the numbers match the texts:
// input 3, output 256, IFB 0 for "N/A", and GPIO 12.
ZRKConfiguredChannel fullChannel() {
  ZRKConfiguredChannel c;
  c.setFullLabel("Director");
  c.setAbbreviation("DIR");
  c.setChannelNumber(127);
  c.setInputNumberString("3");
  c.setOutputNumberString("256");
  c.setIfbInputNumberString("N/A");
  c.setInputLevelString("+2 db");
  c.setInputGateString("-45 db");
  c.setOutputLevelString("-1 db");
  c.setIfbLevelString("-3 db");
  c.setIfbDuckLevelString("-∞ db");
  c.setInputDucksIFB(true);
  c.setGpioID("12");
  c.setNumbersFromLabels();
  return c;
}

// A fresh channel has number -1 and an empty label, so it is not valid.
TEST(ConfiguredChannel, NewChannelHasTheDocumentedDefaults) {
  ZRKConfiguredChannel c;
  EXPECT_EQ(c.channelNumber(), -1);
  EXPECT_EQ(c.inputNumber(), 0);
  EXPECT_EQ(c.inputNumberString(), "N/A");
  EXPECT_EQ(c.outputNumberString(), "N/A");
  EXPECT_EQ(c.ifbInputNumberString(), "N/A");
  EXPECT_EQ(c.inputLevelString(), "0 db");
  EXPECT_EQ(c.inputGateString(), "-30 db");
  EXPECT_EQ(c.outputLevelString(), "0 db");
  EXPECT_EQ(c.ifbLevelString(), "0 db");
  EXPECT_EQ(c.ifbDuckLevelString(), "0 db");
  EXPECT_EQ(c.gpioID(), "N/A");
  EXPECT_FALSE(c.isValid());
}

// The test tone is never archived, so a decoded channel always has it off. The GPIO goes out as an
// i32 number rather than its text.
TEST(ConfiguredChannel, RoundTripKeepsEverythingButTheTestTone) {
  ZRKConfiguredChannel c = fullChannel();
  EXPECT_EQ(roundTripThroughText(c), c);
  c.setTestTone(true);
  ZRKConfiguredChannel d = roundTripThroughText(c);
  EXPECT_FALSE(d.testTone());
  EXPECT_EQ(d.inputNumber(), 3);
  EXPECT_EQ(d.outputNumber(), 256);
  EXPECT_EQ(d.ifbInputNumber(), 0);
  EXPECT_EQ(d.gpioIDNumber(), 12);
  EXPECT_EQ(d.ifbDuckLevelString(), "-∞ db");
  json f = encodeFields(c);
  EXPECT_FALSE(f.contains("testTone"));
  EXPECT_EQ(f["gpioID"], i32(12));
  EXPECT_EQ(f["inputDucksIFB"], boolean(true));
}

// Wrong types fall back key by key: a numeric level gives "0 db", a text channel number gives -1,
// a text GPIO gives 0, and a numeric label gives "".
TEST(ConfiguredChannel, EmptyArchiveDecodesToTheFallbacks) {
  ZRKConfiguredChannel d = decodeFields<ZRKConfiguredChannel>(json::object());
  EXPECT_EQ(d, ZRKConfiguredChannel());
  ZRKConfiguredChannel wrong = decodeFields<ZRKConfiguredChannel>(
      json{{"inputLevelString", i32(4)}, {"channelNumber", str("4")}, {"gpioID", str("4")}, {"fullLabel", i32(1)}});
  EXPECT_EQ(wrong.inputLevelString(), "0 db");
  EXPECT_EQ(wrong.channelNumber(), -1);
  EXPECT_EQ(wrong.gpioIDNumber(), 0);
  EXPECT_EQ(wrong.fullLabel(), "");
}

// Each case lists a stored text, the number it yields and the text kept after decoding. A text
// starting with 1..256 keeps its text and gives its leading number, even with a leading space or a
// suffix such as "7 (Mic)". A text with no leading number keeps its text with number 0. Negative,
// out-of-range or overflowing numbers are replaced by "N/A".
TEST(ConfiguredChannel, DeviceTextsGiveNumbersWithinTheDeviceRange) {
  struct Case {
    const char* text;
    int number;
    const char* textAfter;
  };
  const Case cases[] = {{"N/A", 0, "N/A"}, {"n/a", 0, "n/a"}, {"12", 12, "12"},         {"256", 256, "256"},
                        {"257", 0, "N/A"}, {"300", 0, "N/A"}, {"-4", 0, "N/A"},         {"7 (Mic)", 7, "7 (Mic)"},
                        {"Mic", 0, "Mic"}, {" 5", 5, " 5"},   {"99999999999", 0, "N/A"}};
  for (const Case& c : cases) {
    ZRKConfiguredChannel d = decodeFields<ZRKConfiguredChannel>(json{{"inputNumberString", str(c.text)},
                                                                     {"outputNumberString", str(c.text)},
                                                                     {"ifbInputNumberString", str(c.text)}});
    EXPECT_EQ(d.inputNumber(), c.number) << c.text;
    EXPECT_EQ(d.outputNumber(), c.number) << c.text;
    EXPECT_EQ(d.ifbInputNumber(), c.number) << c.text;
    EXPECT_EQ(d.inputNumberString(), c.textAfter) << c.text;
    EXPECT_EQ(d.ifbInputNumberString(), c.textAfter) << c.text;
  }
}

// In-range numbers become their digits and 0 becomes "N/A". The out-of-range 999 and -2 are reset
// to 0 as well as shown as "N/A".
TEST(ConfiguredChannel, LabelsFromNumbers) {
  ZRKConfiguredChannel c;
  c.setInputNumber(3);
  c.setOutputNumber(0);
  c.setIfbInputNumber(5);
  c.setLabelsFromNumbers();
  EXPECT_EQ(c.inputNumberString(), "3");
  EXPECT_EQ(c.outputNumberString(), "N/A");
  EXPECT_EQ(c.ifbInputNumberString(), "5");
  c.setInputNumber(999);
  c.setOutputNumber(-2);
  c.setLabelsFromNumbers();
  EXPECT_EQ(c.inputNumber(), 0);
  EXPECT_EQ(c.inputNumberString(), "N/A");
  EXPECT_EQ(c.outputNumber(), 0);
  EXPECT_EQ(c.outputNumberString(), "N/A");
}

// Stored GPIO values 0..127 are kept, while 128 and -3 become 0 with text "N/A". A non-numeric
// GPIO text gives number 0 and is archived as 0. setGpioIDNumber rewrites the text to match.
TEST(ConfiguredChannel, GpioOutputIsBoundedOnDecodeAndEncode) {
  struct Stored {
    std::int64_t value;
    int number;
  };
  for (const Stored& s : {Stored{0, 0}, Stored{1, 1}, Stored{127, 127}, Stored{128, 0}, Stored{-3, 0}}) {
    ZRKConfiguredChannel d = decodeFields<ZRKConfiguredChannel>(json{{"gpioID", i64(s.value)}});
    EXPECT_EQ(d.gpioIDNumber(), s.number) << s.value;
    EXPECT_EQ(d.gpioID(), s.number ? std::to_string(s.number) : "N/A") << s.value;
  }
  ZRKConfiguredChannel c = fullChannel();
  c.setGpioID("relay");
  EXPECT_EQ(c.gpioIDNumber(), 0);
  EXPECT_EQ(encodeFields(c)["gpioID"], i32(0));
  c.setGpioIDNumber(40);
  EXPECT_EQ(c.gpioID(), "40");
  EXPECT_EQ(encodeFields(c)["gpioID"], i32(40));
}

// Only 0..127 are kept as channel numbers. Anything else, including a 64-bit value, reads as -1.
TEST(ConfiguredChannel, ChannelNumberOutsideTheTablesIsTakenAsNone) {
  struct Case {
    json stored;
    int number;
  };
  const Case cases[] = {{i32(0), 0}, {i32(127), 127}, {i32(128), -1}, {i32(-7), -1}, {i64(std::int64_t{1} << 35), -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(decodeFields<ZRKConfiguredChannel>(json{{"channelNumber", c.stored}}).channelNumber(), c.number)
        << c.stored;
  }
}

// Decoding strips control and format characters from the label and abbreviation, here a tab, a
// zero-width joiner and a newline. Level texts keep them.
TEST(ConfiguredChannel, LabelsLoseControlAndFormatCharactersLevelsDoNot) {
  ZRKConfiguredChannel d = decodeFields<ZRKConfiguredChannel>(json{
      {"fullLabel", str("Pro\tduc\u200Dtion")}, {"abbreviation", str("P\nR")}, {"inputLevelString", str("0\tdb")}});
  EXPECT_EQ(d.fullLabel(), "Production");
  EXPECT_EQ(d.abbreviation(), "PR");
  EXPECT_EQ(d.inputLevelString(), "0\tdb");
}

// An empty label gives error 100 and an empty abbreviation error 101. One character passes, even a
// multi-byte one. isValid needs both fields non-empty.
TEST(ConfiguredChannel, ValidationNeedsALabelAndAnAbbreviation) {
  ZRKConfiguredChannel c;
  std::optional<RecordError> label = c.validateFullLabel("");
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(*label,
            (RecordError{"com.brenwick.talvo", 100, "Channel labels names must be at least one character long"}));
  std::optional<RecordError> abbreviation = c.validateAbbreviation("");
  ASSERT_TRUE(abbreviation.has_value());
  EXPECT_EQ(*abbreviation,
            (RecordError{"com.brenwick.talvo", 101, "Abbreviations must be at least one character long"}));
  EXPECT_FALSE(c.validateFullLabel("A").has_value());
  EXPECT_FALSE(c.validateAbbreviation("ü").has_value());

  struct Case {
    const char* label;
    const char* abbreviation;
    bool valid;
  };
  for (const Case& v : {Case{"", "", false}, Case{"A", "", false}, Case{"", "A", false}, Case{"A", "B", true}}) {
    c.setFullLabel(v.label);
    c.setAbbreviation(v.abbreviation);
    EXPECT_EQ(c.isValid(), v.valid) << v.label << "/" << v.abbreviation;
  }
}

// The comparison is three-way and returns -1, 0 or 1, ordering channels by their number.
TEST(ConfiguredChannel, CompareByChannelNumberIsAscending) {
  ZRKConfiguredChannel a, b;
  a.setChannelNumber(2);
  b.setChannelNumber(10);
  EXPECT_EQ(ZRKConfiguredChannel::compareByChannelNumber(a, b), -1);
  EXPECT_EQ(ZRKConfiguredChannel::compareByChannelNumber(b, a), 1);
  EXPECT_EQ(ZRKConfiguredChannel::compareByChannelNumber(a, a), 0);
}

}  // namespace
}  // namespace talvo
