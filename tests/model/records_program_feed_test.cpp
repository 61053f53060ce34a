/*
 * Tests the configured feed record: new-record values, keyed-archive encoding and per-key decoding
 * fallbacks, how a stored source index is checked against one parsed from the source text, name
 * validation, and the rule that keeps at most one feed in a list ticked as default. FeedTable
 * plays the list's owner: it sets itself as each feed's delegate, so validating a feed's default
 * flag calls back into the shared rule, and it counts those callbacks and the redraws the rule
 * reports.
 */
#include <gtest/gtest.h>

#include "model/ZRKConfiguredPF.h"
#include "records_test_support.h"

namespace talvo {
namespace {

using namespace records_test;

// Vector index n-1 holds feed number n; each number in defaults must lie in 1..count or the
// indexing goes out of range.
std::vector<ZRKConfiguredPF> feeds(int count, std::initializer_list<int> defaults) {
  std::vector<ZRKConfiguredPF> list(static_cast<std::size_t>(count));
  for (int n = 1; n <= count; ++n) list[static_cast<std::size_t>(n - 1)].setPfNumber(n);
  for (int n : defaults) list[static_cast<std::size_t>(n - 1)].setIsDefault(true);
  return list;
}

std::vector<int> defaultNumbers(const std::vector<ZRKConfiguredPF>& list) {
  std::vector<int> out;
  for (const auto& f : list) {
    if (f.isDefault()) out.push_back(f.pfNumber());
  }
  return out;
}

// The owner of a feed list, applying the one-default rule as the
// application does.
class FeedTable : public ZRKConfiguredPFDelegate {
 public:
  explicit FeedTable(std::vector<ZRKConfiguredPF> list) : list_(std::move(list)) {
    for (auto& f : list_) f.setDelegate(this);
  }
  void validateOnlyOneDefault(ZRKConfiguredPF& feed) override {
    ++calls_;
    // The feed's position is found by pointer subtraction from list_.data(), so the callback only
    // works for feeds stored in list_, which is why the constructor sets the delegates after the
    // move.
    if (talvo::validateOnlyOneDefault(list_, static_cast<std::size_t>(&feed - list_.data()))) ++redraws_;
  }
  // A tick-box edit as the table performs it: validate, then store.
  void edit(std::size_t index, bool value) {
    // Validation runs before the new value is stored, so the rule first leaves this feed alone
    // ticked and setIsDefault then writes the final value; unticking therefore ends with no
    // default.
    EXPECT_FALSE(list_[index].validateIsDefault().has_value());
    list_[index].setIsDefault(value);
  }
  std::vector<ZRKConfiguredPF> list_;
  int calls_ = 0;
  int redraws_ = 0;
};

TEST(ConfiguredPF, NewFeedHasTheDocumentedDefaults) {
  ZRKConfiguredPF f;
  EXPECT_EQ(f.pfNumber(), 0);
  EXPECT_FALSE(f.isDefault());
  EXPECT_EQ(f.feedSource(), "");
  EXPECT_EQ(f.feedInputLevelString(), "0 db");
  EXPECT_EQ(f.feedSourceIndex(), -1);
  EXPECT_EQ(f.feedName(), "");
  EXPECT_EQ(f.delegate(), nullptr);
  EXPECT_TRUE(f.isValid());
}

TEST(ConfiguredPF, RoundTripKeepsEveryFieldAndDropsTheDelegate) {
  FeedTable table(feeds(1, {}));
  ZRKConfiguredPF f = table.list_[0];
  f.setPfNumber(64);
  f.setIsDefault(true);
  f.setFeedSource("Audio Input 12");
  f.setFeedSourceIndex(11);
  f.setFeedName("Program \"A\"");
  f.setFeedInputLevelString("-6 db");
  // d equals f although f still points at the table, so equality does not compare delegates.
  ZRKConfiguredPF d = roundTripThroughText(f);
  EXPECT_EQ(d, f);
  EXPECT_EQ(d.delegate(), nullptr);
  json fields = encodeFields(f);
  EXPECT_EQ(fields["inputLevelString"], str("-6 db"));
  EXPECT_EQ(fields["feedSourceIndex"], i32(11));
  EXPECT_EQ(fields["isDefault"], boolean(true));
}

TEST(ConfiguredPF, MissingAndWrongKeysFallBack) {
  EXPECT_EQ(decodeFields<ZRKConfiguredPF>(json::object()), ZRKConfiguredPF());
  ZRKConfiguredPF d = decodeFields<ZRKConfiguredPF>(
      json{{"feedName", i32(3)}, {"isDefault", str("YES")}, {"inputLevelString", boolean(true)}, {"pfNumber", i32(7)}});
  EXPECT_EQ(d.feedName(), "");
  EXPECT_FALSE(d.isDefault());
  EXPECT_EQ(d.feedInputLevelString(), "0 db");
  EXPECT_EQ(d.pfNumber(), 7);
}

// Texts of the form "Audio Input N" with N in 1..256 give N-1, extra spaces before N included ("
// 12" gives 11); 0, 300, a minus sign, a missing number, other texts and lower case give -1.
// Decoding and the static helper must agree.
TEST(ConfiguredPF, SourceIndexOfAnOlderArchiveComesFromTheText) {
  struct Case {
    const char* source;
    int index;
  };
  const Case cases[] = {{"Audio Input 3", 2},  {"Audio Input 1", 0},  {"Audio Input 256", 255}, {"Audio Input 300", -1},
                        {"Audio Input 0", -1}, {"Audio Input", -1},   {"Audio Input   12", 11}, {"OFF", -1},
                        {"Director", -1},      {"audio input 3", -1}, {"Audio Input -2", -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(decodeFields<ZRKConfiguredPF>(json{{"feedSource", str(c.source)}}).feedSourceIndex(), c.index)
        << c.source;
    EXPECT_EQ(ZRKConfiguredPF::feedSourceIndexForSource(c.source), c.index) << c.source;
  }
}

// Stored 32-bit values in -1..255 are kept; 256, -2, 9999 and a string tag fall back to index 2
// parsed from the text.
TEST(ConfiguredPF, StoredSourceIndexIsKeptOnlyWithinTheDeviceRange) {
  struct Case {
    json stored;
    int index;
  };
  // The text says input 3 (index 2); a usable stored index wins over it.
  const Case cases[] = {{i32(7), 7},  {i32(-1), -1},  {i32(255), 255}, {i32(256), 2},
                        {i32(-2), 2}, {i32(9999), 2}, {str("7"), 2}};
  for (const Case& c : cases) {
    ZRKConfiguredPF d =
        decodeFields<ZRKConfiguredPF>(json{{"feedSource", str("Audio Input 3")}, {"feedSourceIndex", c.stored}});
    EXPECT_EQ(d.feedSourceIndex(), c.index) << c.stored;
  }
}

// Numbers 1..64 are kept; 0, 65 and -1 all decode to 0, the new-record value.
TEST(ConfiguredPF, FeedNumberOutsideOneToSixtyFourIsTakenAsNone) {
  for (auto [stored, number] :
       {std::pair{1, 1}, std::pair{64, 64}, std::pair{0, 0}, std::pair{65, 0}, std::pair{-1, 0}}) {
    EXPECT_EQ(decodeFields<ZRKConfiguredPF>(json{{"pfNumber", i32(stored)}}).pfNumber(), number) << stored;
  }
}

TEST(ConfiguredPF, FeedNameValidationNeedsOneCharacter) {
  ZRKConfiguredPF f;
  std::optional<RecordError> e = f.validateFeedName("");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (RecordError{"com.brenwick.talvo", 100,
                             "Program feed names must be defined and be at least one character long"}));
  EXPECT_FALSE(f.validateFeedName("1").has_value());
}

// Vector index 4 is feed 5: ticking it clears feeds 2 and 7 and reports a redraw; ticking the
// already-ticked or the only feed reports none; unticking leaves none; index 99, past the end,
// changes nothing.
TEST(ProgramFeedDefault, TickingOneClearsTheOthersUntickingLeavesNone) {
  struct Case {
    std::initializer_list<int> before;
    std::size_t index;
    bool value;
    std::vector<int> after;
    bool redraw;
  };
  const Case cases[] = {
      {{2}, 4, true, {5}, true},    {{5}, 4, false, {}, false},   {{}, 0, true, {1}, false},
      {{2, 7}, 4, true, {5}, true}, {{5, 7}, 4, true, {5}, true}, {{3}, 2, true, {3}, false},
      {{3}, 99, true, {3}, false},
  };
  for (const Case& c : cases) {
    std::vector<ZRKConfiguredPF> list = feeds(8, c.before);
    EXPECT_EQ(setDefault(list, c.index, c.value), c.redraw) << c.index;
    EXPECT_EQ(defaultNumbers(list), c.after) << c.index;
  }
}

// The rule ticks position 0 itself, which started unticked, and clears every other position,
// including one that repeats its feed number.
TEST(ProgramFeedDefault, RuleClearsRepeatedNumbersToo) {
  std::vector<ZRKConfiguredPF> list = feeds(3, {2});
  list[2].setPfNumber(1);  // a damaged list repeating feed number 1
  list[2].setIsDefault(true);
  EXPECT_TRUE(validateOnlyOneDefault(list, 0));
  EXPECT_TRUE(list[0].isDefault());
  EXPECT_FALSE(list[1].isDefault());
  EXPECT_FALSE(list[2].isDefault());
}

// The first edit clears feed 2 and counts a redraw; the second clears nothing else, so only the
// call count grows.
TEST(ProgramFeedDefault, FeedEditsGoThroughTheDelegate) {
  FeedTable table(feeds(8, {2}));
  table.edit(4, true);
  EXPECT_EQ(defaultNumbers(table.list_), std::vector<int>{5});
  EXPECT_EQ(table.redraws_, 1);
  table.edit(4, false);
  EXPECT_TRUE(defaultNumbers(table.list_).empty());
  EXPECT_EQ(table.calls_, 2);
  EXPECT_EQ(table.redraws_, 1);

  ZRKConfiguredPF lone;
  EXPECT_FALSE(lone.validateIsDefault().has_value());
}

}  // namespace
}  // namespace talvo
