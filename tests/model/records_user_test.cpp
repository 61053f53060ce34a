/*
 * Tests the configured user record: new-record values, the keys and value types its archive uses,
 * per-key decoding fallbacks, bounds on tally and gpio numbers, validation, credential hashes, the
 * class-wide edit counter, mic gain parsing, the allowed-feeds text, copying between records, and
 * repairing identifiers across a user list. fullUser builds a record with archived fields away
 * from their defaults for the round-trip, key and copy tests. copiedUserFields and
 * accountsOwnUserFields split the fields into those copyInfoFromOtherConfiguredUser must carry and
 * those it must leave, and userWithNoDefaultLeft supplies a source on which each carried field
 * differs from a new record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "model/StringHelpers.h"
#include "model/ZRKConfiguredUser.h"
#include "records_test_support.h"

namespace talvo {
namespace {

using namespace records_test;

// The mask sets bits 0, 2 and 63, the same feeds as the text "1,3,64"; slots 0, 1 and 2 hold talk
// and listen, listen only, and talk only, the three cases the archive codes must tell apart.
ZRKConfiguredUser fullUser() {
  ZRKConfiguredUser u;
  u.setUserName("Studio");
  u.setPassword("se\tcret\n");
  u.setDisplayName("Régie 1");
  u.setEnabled(true);
  u.setLockSettings(true);
  u.setLockChannels(true);
  u.setAdmin(true);
  u.setTalentTally(true);
  u.setPushNotificationToken("tok-123");
  u.setUserLocale("de_CH");
  u.setDeviceType(3);
  u.setUserID(17);
  u.setAllowedProgramFeeds(0x8000'0000'0000'0005ull);
  u.setAllowedProgramFeedsString("1,3,64");
  u.setMicGainString("-6 db");
  u.setTallyID("128");
  u.setGpioID("9");
  u.setChannelTalk(0, true);
  u.setChannelListen(0, true);
  u.setChannelTalk(1, false);
  u.setChannelListen(1, true);
  u.setChannelTalk(2, true);  // talk without listen
  u.setChannelListen(2, false);
  ZRKConfiguredUserGroup g0(0), g5(5);
  g0.setChannelTalk(0, true);
  g0.setChannelListen(0, true);
  g5.setChannelListen(3, true);
  u.setGroups({g0, g5});
  return u;
}

// Only slot 0 is on in a new record, unlike a record decoded without channel keys.
TEST(ConfiguredUser, NewUserHasTheDocumentedDefaults) {
  ZRKConfiguredUser u;
  EXPECT_TRUE(u.channelTalk(0));
  EXPECT_TRUE(u.channelListen(0));
  for (std::size_t s = 1; s < 6; ++s) {
    EXPECT_FALSE(u.channelTalk(s));
    EXPECT_FALSE(u.channelListen(s));
  }
  EXPECT_FALSE(u.enabled());
  EXPECT_EQ(u.micGainString(), "0 db");
  EXPECT_EQ(u.tallyID(), "N/A");
  EXPECT_EQ(u.gpioID(), "N/A");
  EXPECT_EQ(u.userID(), -1);
  EXPECT_EQ(u.onlineStatusImage(), "userOffline");
  EXPECT_EQ(u.editCounter(), 0);
  EXPECT_TRUE(u.groups().empty());
}

TEST(ConfiguredUser, RoundTripKeepsEveryArchivedField) {
  ZRKConfiguredUser u = fullUser();
  u.setOnlineStatus(1);
  ZRKConfiguredUser d = roundTripThroughText(u);

  EXPECT_EQ(d.userName(), "Studio");
  EXPECT_EQ(d.password(), "se\tcret\n");
  EXPECT_EQ(d.displayName(), "Régie 1");
  EXPECT_TRUE(d.enabled());
  EXPECT_TRUE(d.lockSettings());
  EXPECT_TRUE(d.lockChannels());
  EXPECT_TRUE(d.admin());
  EXPECT_TRUE(d.talentTally());
  EXPECT_EQ(d.pushNotificationToken(), "tok-123");
  EXPECT_EQ(d.userLocale(), "de_CH");
  EXPECT_EQ(d.deviceType(), 3);
  EXPECT_EQ(d.userID(), 17);
  EXPECT_EQ(d.allowedProgramFeeds(), 0x8000'0000'0000'0005ull);
  EXPECT_EQ(d.allowedProgramFeedsString(), "1,3,64");
  EXPECT_EQ(d.micGainString(), "-6 db");
  EXPECT_EQ(d.tallyID(), "128");
  EXPECT_EQ(d.tallyIDNumber(), 128);
  EXPECT_EQ(d.gpioID(), "9");
  EXPECT_EQ(d.gpioIDNumber(), 9);
  EXPECT_EQ(d.groups(), u.groups());
  // Slot 3 had talk without listen: archived as neither.
  EXPECT_TRUE(d.channelTalk(0) && d.channelListen(0));
  EXPECT_TRUE(!d.channelTalk(1) && d.channelListen(1));
  EXPECT_TRUE(!d.channelTalk(2) && !d.channelListen(2));
  // Not archived: status, counter; hashes are rebuilt.
  EXPECT_EQ(d.onlineStatus(), 0);
  EXPECT_EQ(d.editCounter(), 0);
  // Hashes come back although fullUser never called setHashValues, so decoding computes them from
  // the decoded name and password.
  EXPECT_EQ(d.hashedUserName(), credentialHash("Studio"));
  EXPECT_EQ(d.hashedPassword(), credentialHash("se\tcret\n"));
}

// Flags use mixed tags: enabled, admin and talentTally are 32-bit 0 or 1, lockSettings a bool.
// Slot keys count from 1 and hold 2 for talk and listen, 1 for listen only and 0 otherwise.
TEST(ConfiguredUser, ArchiveUsesTheDocumentedKeysAndTypes) {
  json f = encodeFields(fullUser());
  EXPECT_EQ(f["enabled"], i32(1));
  EXPECT_EQ(f["admin"], i32(1));
  EXPECT_EQ(f["talentTally"], i32(1));
  EXPECT_EQ(f["lockSettings"], boolean(true));
  EXPECT_EQ(f["micGain"], str("-6 db"));
  EXPECT_EQ(f["programFeedsAllowedString"], str("1,3,64"));
  EXPECT_EQ(f["channel1"], i32(2));
  EXPECT_EQ(f["channel2"], i32(1));
  EXPECT_EQ(f["channel3"], i32(0));
  EXPECT_EQ(f["tallyID"], i32(128));
  // The mask is written as signed 64-bit, so with its top bit set the stored number is negative;
  // the expected value is the same bits read as signed.
  EXPECT_EQ(f["programFeedsAllowed"], i64(static_cast<std::int64_t>(0x8000'0000'0000'0005ull)));
  EXPECT_TRUE(f["groups"].contains("data"));
  // None of these four is written: hashes are rebuilt on load, and status and counter come back at
  // their defaults.
  for (const char* absent : {"hashedUserName", "hashedPassword", "onlineStatus", "editCounter"}) {
    EXPECT_FALSE(f.contains(absent)) << absent;
  }
}

TEST(ConfiguredUser, EmptyArchiveDecodesToTheFallbacks) {
  ZRKConfiguredUser d = decodeFields<ZRKConfiguredUser>(json::object());
  EXPECT_EQ(d.userName(), "");
  EXPECT_EQ(d.password(), "");
  EXPECT_EQ(d.displayName(), "");
  EXPECT_EQ(d.userID(), -1);
  EXPECT_TRUE(d.groups().empty());
  EXPECT_EQ(d.micGainString(), "0 db");
  EXPECT_EQ(d.tallyID(), "N/A");
  EXPECT_EQ(d.gpioID(), "N/A");
  EXPECT_EQ(d.allowedProgramFeedsString(), "");
  // Decoding starts from an empty record: no slot flag is set.
  for (std::size_t s = 0; s < 6; ++s) EXPECT_FALSE(d.channelTalk(s) || d.channelListen(s));
  // An empty name and password leave both hashes empty.
  EXPECT_EQ(d.hashedUserName(), "");
  EXPECT_EQ(d.hashedPassword(), "");
}

// Each key falls back on its own: strings where integers are expected, integers where strings are
// expected, and a string for the groups data all give fallbacks, while the correctly tagged
// displayName is kept. A string tallyID is not parsed, so its number stays 0.
TEST(ConfiguredUser, WrongTypesFallBackKeyByKey) {
  ZRKConfiguredUser d = decodeFields<ZRKConfiguredUser>(json{{"userName", i32(5)},
                                                             {"enabled", str("yes")},
                                                             {"userID", str("12")},
                                                             {"tallyID", str("12")},
                                                             {"groups", str("not data")},
                                                             {"micGain", i32(3)},
                                                             {"displayName", str("Kept")}});
  EXPECT_EQ(d.userName(), "");
  EXPECT_FALSE(d.enabled());
  EXPECT_EQ(d.userID(), -1);
  EXPECT_EQ(d.tallyIDNumber(), 0);
  EXPECT_TRUE(d.groups().empty());
  EXPECT_EQ(d.micGainString(), "0 db");
  EXPECT_EQ(d.displayName(), "Kept");
}

// One stored number drives both fields: tally keeps 1..128 and gpio 1..127, so 128 is valid only
// for tally; 0, negatives and 2^40, beyond 32 bits, give 0 and the text "N/A".
TEST(ConfiguredUser, StoredAssignmentNumbersAreBounded) {
  struct Case {
    std::int64_t stored;
    int tally;
    const char* tallyText;
    int gpio;
  };
  const Case cases[] = {
      {0, 0, "N/A", 0},
      {1, 1, "1", 1},
      {127, 127, "127", 127},
      {128, 128, "128", 0},
      {129, 0, "N/A", 0},
      {-1, 0, "N/A", 0},
      {std::int64_t{1} << 40, 0, "N/A", 0},
  };
  for (const Case& c : cases) {
    ZRKConfiguredUser d = decodeFields<ZRKConfiguredUser>(json{{"tallyID", i64(c.stored)}, {"gpioID", i64(c.stored)}});
    EXPECT_EQ(d.tallyIDNumber(), c.tally) << c.stored;
    EXPECT_EQ(d.tallyID(), c.tallyText) << c.stored;
    EXPECT_EQ(d.gpioIDNumber(), c.gpio) << c.stored;
    EXPECT_EQ(d.gpioID(), c.gpio ? std::to_string(c.gpio) : "N/A") << c.stored;
  }
}

// Encoding writes the number parsed from the text, and only plain decimal digits within range
// count: "128" passes for tally but not gpio, while a minus sign, a decimal point, a thousands
// separator, a leading space, lower-case "n/a", the empty text and a value beyond 32 bits all give
// 0.
TEST(ConfiguredUser, EncodedAssignmentNumbersFollowTheTableTexts) {
  struct Case {
    const char* text;
    int tally;
    int gpio;
  };
  const Case cases[] = {{"N/A", 0, 0}, {"12", 12, 12}, {"128", 128, 0}, {"129", 0, 0},
                        {"-3", 0, 0},  {"abc", 0, 0},  {"1.5", 0, 0},   {"1,000", 0, 0},
                        {"", 0, 0},    {" 7", 0, 0},   {"n/a", 0, 0},   {"99999999999", 0, 0}};
  for (const Case& c : cases) {
    ZRKConfiguredUser u;
    u.setTallyID(c.text);
    u.setGpioID(c.text);
    EXPECT_EQ(u.tallyIDNumber(), c.tally) << c.text;
    EXPECT_EQ(u.gpioIDNumber(), c.gpio) << c.text;
    json f = encodeFields(u);
    EXPECT_EQ(f["tallyID"], i32(c.tally)) << c.text;
    EXPECT_EQ(f["gpioID"], i32(c.gpio)) << c.text;
  }
}

// Number setters rewrite the text too; an out-of-range number such as 500 for tally or 128 for
// gpio stores 0 with "N/A".
TEST(ConfiguredUser, NumberSettersKeepTheTextsInStep) {
  ZRKConfiguredUser u;
  u.setTallyIDNumber(40);
  EXPECT_EQ(u.tallyID(), "40");
  u.setTallyIDNumber(500);
  EXPECT_EQ(u.tallyIDNumber(), 0);
  EXPECT_EQ(u.tallyID(), "N/A");
  u.setGpioIDNumber(128);
  EXPECT_EQ(u.gpioIDNumber(), 0);
  EXPECT_EQ(u.gpioID(), "N/A");
}

// Decoding strips the newline, tab and U+200B from user and display names but keeps them in
// passwords, and the name hash is taken after stripping.
TEST(ConfiguredUser, NamesLoseControlAndFormatCharactersPasswordsDoNot) {
  ZRKConfiguredUser d = decodeFields<ZRKConfiguredUser>(
      json{{"userName", str("Stu\ndio")}, {"displayName", str("Ca\u200Bm\tera")}, {"password", str("pa\nss\u200B")}});
  EXPECT_EQ(d.userName(), "Studio");
  EXPECT_EQ(d.displayName(), "Camera");
  EXPECT_EQ(d.password(), "pa\nss\u200B");
  EXPECT_EQ(d.hashedUserName(), credentialHash("Studio"));
}

// Key channel4 is slot index 3. Only i32 codes 2 and 1 turn flags on; 0, the unknown 3 and -1, and
// a string give neither. intForChannelBool gives 0 for talk without listen, the same code as both
// off.
TEST(ConfiguredUser, SlotCodesDecodeToTalkAndListen) {
  struct Case {
    json stored;
    bool talk, listen;
  };
  const Case cases[] = {{i32(2), true, true},   {i32(1), false, true},   {i32(0), false, false},
                        {i32(3), false, false}, {i32(-1), false, false}, {str("2"), false, false}};
  for (const Case& c : cases) {
    ZRKConfiguredUser d = decodeFields<ZRKConfiguredUser>(json{{"channel4", c.stored}});
    EXPECT_EQ(d.channelTalk(3), c.talk) << c.stored;
    EXPECT_EQ(d.channelListen(3), c.listen) << c.stored;
  }
  EXPECT_EQ(ZRKConfiguredUser::intForChannelBool(true, true), 2);
  EXPECT_EQ(ZRKConfiguredUser::intForChannelBool(false, true), 1);
  EXPECT_EQ(ZRKConfiguredUser::intForChannelBool(true, false), 0);
  EXPECT_EQ(ZRKConfiguredUser::intForChannelBool(false, false), 0);
}

// Any of the three integer tags is accepted; i64 -1 is taken as all 64 bits set rather than
// refused.
TEST(ConfiguredUser, FeedMaskIsReadInEitherIntegerForm) {
  EXPECT_EQ(decodeFields<ZRKConfiguredUser>(json{{"programFeedsAllowed", u64(0xF000'0000'0000'0001ull)}})
                .allowedProgramFeeds(),
            0xF000'0000'0000'0001ull);
  EXPECT_EQ(decodeFields<ZRKConfiguredUser>(json{{"programFeedsAllowed", i64(-1)}}).allowedProgramFeeds(),
            ~std::uint64_t{0});
  EXPECT_EQ(decodeFields<ZRKConfiguredUser>(json{{"programFeedsAllowed", i32(6)}}).allowedProgramFeeds(), 6u);
}

// A groups value that is cut-off text, an archive whose root names another class, or two bytes
// that do not parse as JSON all decode to no groups.
TEST(ConfiguredUser, DamagedMembershipArchiveGivesNoMemberships) {
  const std::string notJson = "{\"$archive\": ";
  const std::string otherClass =
      toJsonText(json{{"$archive", "talvo-keyed"}, {"$version", 1}, {"$root", {{"obj", {{"$class", "X"}}}}}});
  for (const std::string& text : {notJson, otherClass, std::string("\xFF\xFE")}) {
    ZRKConfiguredUser d = decodeFields<ZRKConfiguredUser>(json{{"groups", data(Bytes(text.begin(), text.end()))}});
    EXPECT_TRUE(d.groups().empty()) << text;
  }
}

// Lengths count code points, not bytes: "é" is refused as a one-character name though it takes two
// UTF-8 bytes, and "ééé" is refused as a three-character password though it takes six. Names need
// two (code 100), passwords four (code 101).
TEST(ConfiguredUser, ValidationRefusesShortNamesAndPasswords) {
  struct Case {
    const char* field;
    const char* value;
    int code;  // 0 = accepted
  };
  const Case cases[] = {
      {"userName", "", 100},   {"userName", "a", 100},   {"userName", "ab", 0},
      {"userName", "é", 100},  {"userName", "éé", 0},    {"password", "abc", 101},
      {"password", "abcd", 0}, {"password", "ééé", 101}, {"password", "éééé", 0},
  };
  ZRKConfiguredUser u;
  for (const Case& c : cases) {
    const std::string field = c.field;
    std::optional<RecordError> e = field == "userName" ? u.validateUserName(c.value) : u.validatePassword(c.value);
    EXPECT_EQ(e.has_value(), c.code != 0) << c.field << " " << c.value;
    if (e) {
      EXPECT_EQ(e->domain, "com.brenwick.talvo");
      EXPECT_EQ(e->code, c.code);
      EXPECT_EQ(e->description, c.code == 100 ? "User names must be at least two characters long"
                                              : "Passwords must be at least four characters long");
    }
  }
}

// Turning enabled off passes even for an invalid user; turning it on needs both the name and
// password rules to pass, and is refused with code 102 while the password has three characters.
TEST(ConfiguredUser, OnlyAValidUserMayBeEnabled) {
  ZRKConfiguredUser u;
  u.setUserName("ab");
  u.setPassword("abc");
  EXPECT_FALSE(u.validateEnabled(false).has_value());
  std::optional<RecordError> e = u.validateEnabled(true);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, 102);
  EXPECT_EQ(e->description, "Entry must have a valid user name and password before it can be enabled");
  u.setPassword("abcd");
  EXPECT_FALSE(u.validateEnabled(true).has_value());
}

// The optional is taken by reference: an absent value is filled with the empty string and a given
// one is left alone, and neither is refused.
TEST(ConfiguredUser, DisplayNameValidationNeverRefusesAndFillsAnAbsentValue) {
  ZRKConfiguredUser u;
  std::optional<std::string> absent;
  EXPECT_FALSE(u.validateDisplayName(absent).has_value());
  EXPECT_EQ(absent, std::optional<std::string>(""));
  std::optional<std::string> given = "x";
  EXPECT_FALSE(u.validateDisplayName(given).has_value());
  EXPECT_EQ(given, std::optional<std::string>("x"));
}

// isValid applies the same code-point minimums, two for the name and four for the password, and an
// empty display name does not affect it.
TEST(ConfiguredUser, IsValidCountsCodePoints) {
  struct Case {
    const char* name;
    const char* password;
    bool valid;
  };
  const Case cases[] = {
      {"a", "abcd", false}, {"ab", "abc", false}, {"ab", "abcd", true}, {"éé", "éééé", true}, {"é", "abcdef", false}};
  for (const Case& c : cases) {
    ZRKConfiguredUser u;
    u.setUserName(c.name);
    u.setPassword(c.password);
    EXPECT_EQ(u.isValid(), c.valid) << c.name << " " << c.password;
  }
  ZRKConfiguredUser u;
  u.setUserName("ab");
  u.setPassword("abcd");
  u.setDisplayName("");
  EXPECT_TRUE(u.isValid());
}

// Hashes ignore case for both name and password and are 32 characters long. They change only when
// setHashValues runs: renaming keeps the old hash until then, and an empty password then hashes to
// the empty string.
TEST(ConfiguredUser, HashesFollowTheNamesOnlyWhenAsked) {
  ZRKConfiguredUser a, b;
  a.setUserName("Studio");
  a.setPassword("Secret");
  b.setUserName("STUDIO");
  b.setPassword("secret");
  a.setHashValues();
  b.setHashValues();
  EXPECT_EQ(a.hashedUserName(), b.hashedUserName());
  EXPECT_EQ(a.hashedPassword(), b.hashedPassword());
  EXPECT_EQ(a.hashedUserName(), credentialHash("Studio"));
  EXPECT_EQ(a.hashedUserName().size(), 32u);

  const std::string old = a.hashedUserName();
  a.setUserName("Other");
  EXPECT_EQ(a.hashedUserName(), old);
  a.setHashValues();
  EXPECT_EQ(a.hashedUserName(), credentialHash("Other"));

  a.setPassword("");
  a.setHashValues();
  EXPECT_EQ(a.hashedPassword(), "");
}

// The counter is class-wide: every stamping setter takes the next global value, so b's later edit
// ranks above a's earlier one whichever record it is on.
TEST(ConfiguredUser, FlagSettersStampTheClassWideEditCounter) {
  ZRKConfiguredUser a, b;
  a.setEnabled(true);
  const std::int64_t first = a.editCounter();
  EXPECT_GT(first, 0);
  b.setAdmin(true);
  EXPECT_GT(b.editCounter(), first);

  using Edit = void (*)(ZRKConfiguredUser&);
  // Stamping happens even without a change: a's admin flag is already false when setAdmin(false)
  // stamps.
  const Edit stamping[] = {
      [](ZRKConfiguredUser& u) { u.setChannelTalk(5, true); },
      [](ZRKConfiguredUser& u) { u.setChannelListen(2, true); },
      [](ZRKConfiguredUser& u) { u.setEnabled(false); },
      [](ZRKConfiguredUser& u) { u.setLockSettings(true); },
      [](ZRKConfiguredUser& u) { u.setLockChannels(true); },
      [](ZRKConfiguredUser& u) { u.setAdmin(false); },
      [](ZRKConfiguredUser& u) { u.setMicGainString("+3 db"); },
  };
  for (Edit edit : stamping) {
    const std::int64_t before = a.editCounter();
    edit(a);
    EXPECT_GT(a.editCounter(), before);
  }
  // Names, password, tally text, talentTally, user ID and copying a group into the slots do not
  // stamp, even though some of them change archived fields.
  const Edit plain[] = {
      [](ZRKConfiguredUser& u) { u.setUserName("x"); },
      [](ZRKConfiguredUser& u) { u.setPassword("x"); },
      [](ZRKConfiguredUser& u) { u.setDisplayName("x"); },
      [](ZRKConfiguredUser& u) { u.setTallyID("3"); },
      [](ZRKConfiguredUser& u) { u.setTalentTally(true); },
      [](ZRKConfiguredUser& u) { u.setUserID(4); },
      [](ZRKConfiguredUser& u) { u.copyGroupToTalkAndListen(ZRKConfiguredUserGroup(0)); },
  };
  for (Edit edit : plain) {
    const std::int64_t before = a.editCounter();
    edit(a);
    EXPECT_EQ(a.editCounter(), before);
  }
  // Reading the next value consumes it: two calls in a row differ by exactly one.
  const std::int64_t next = ZRKConfiguredUser::getNextGlobalEditCounter();
  EXPECT_EQ(ZRKConfiguredUser::getNextGlobalEditCounter(), next + 1);
}

// The factor is 10^(dB/20) of a number read after leading spaces, with or without "db": -6 gives
// 0.501187, +10 gives 3.162278, -2.5 gives 0.749894, and text with no number is taken as 0 dB,
// factor 1.
TEST(ConfiguredUser, MicGainTextBecomesAFactor) {
  struct Case {
    const char* text;
    float factor;
  };
  const Case cases[] = {{"-6 db", 0.501187f},   {"0 db", 1.0f},        {"", 1.0f},
                        {"loud", 1.0f},         {"+10 db", 3.162278f}, {"  -20 db", 0.1f},
                        {"-2.5 db", 0.749894f}, {"6", 1.995262f}};
  for (const Case& c : cases) {
    ZRKConfiguredUser u;
    u.setMicGainString(c.text);
    EXPECT_NEAR(u.micGainDbToMultiplier(), c.factor, 1e-5f) << c.text;
  }
  // 10^(99999/20) is far beyond float range, yet the result must stay finite.
  ZRKConfiguredUser huge;
  huge.setMicGainString("99999 db");
  EXPECT_TRUE(std::isfinite(huge.micGainDbToMultiplier()));
}

// Runs of consecutive allowed feeds collapse into ranges, and a default number in 1..64 is listed
// as if allowed: default 2 with feeds 3 and 64 gives "2-3,64". Defaults 0, -1 and 65 add nothing,
// and an empty list reads "No Program Feed".
TEST(ConfiguredUser, FeedStringListsRunsOfAllowedFeedsAndTheDefault) {
  auto bits = [](std::initializer_list<int> feeds) {
    std::uint64_t m = 0;
    // Feed f is bit f-1, so feed 64 is the top bit.
    for (int f : feeds) m |= std::uint64_t{1} << (f - 1);
    return m;
  };
  struct Case {
    std::uint64_t mask;
    int defaultPF;
    const char* text;
  };
  const Case cases[] = {
      {bits({1, 2, 3, 5}), 0, "1-3,5"}, {bits({7, 8}), 0, "7-8"},     {bits({4}), 0, "4"},
      {bits({3, 64}), 2, "2-3,64"},     {0, 0, "No Program Feed"},    {0, 9, "9"},
      {~std::uint64_t{0}, 0, "1-64"},   {bits({63, 64}), 0, "63-64"}, {bits({1}), -1, "1"},
      {0, 65, "No Program Feed"},
  };
  for (const Case& c : cases) {
    ZRKConfiguredUser u;
    u.setAllowedProgramFeeds(c.mask);
    u.setPFString(c.defaultPF);
    EXPECT_EQ(u.allowedProgramFeedsString(), c.text) << c.defaultPF;
  }
}

// The sorter returns a three-way int that ignores case, so "alpha" and "ALPHA" tie and both sort
// before "Beta".
TEST(ConfiguredUser, UserSorterIgnoresCase) {
  ZRKConfiguredUser a, b, c;
  a.setUserName("alpha");
  b.setUserName("Beta");
  c.setUserName("ALPHA");
  EXPECT_LT(ZRKConfiguredUser::userSorter(a, b), 0);
  EXPECT_GT(ZRKConfiguredUser::userSorter(b, a), 0);
  EXPECT_EQ(ZRKConfiguredUser::userSorter(a, c), 0);
}

// The copy takes credentials, hashes, names, tally and gpio, online status, masks, groups and slot
// flags, and stamps the target's counter; enabled, mic gain, user ID and the status image stay the
// target's.
TEST(ConfiguredUser, CopyInfoTakesEverythingButTheAccountsOwnFields) {
  ZRKConfiguredUser source = fullUser();
  source.setHashValues();
  source.setOnlineStatus(2);
  source.setOnlineStatusImage("userStale");
  ZRKConfiguredGroup group;
  group.setGroupNumber(0);
  group.setGroupChannelInt(0, 12);
  source.setTransmitReceiveMasks({group});

  ZRKConfiguredUser target;
  target.setUserID(99);
  target.setMicGainString("+5 db");
  const std::int64_t before = target.editCounter();
  target.copyInfoFromOtherConfiguredUser(source);

  EXPECT_GT(target.editCounter(), before);
  EXPECT_EQ(target.userName(), source.userName());
  EXPECT_EQ(target.password(), source.password());
  EXPECT_EQ(target.hashedUserName(), source.hashedUserName());
  EXPECT_EQ(target.hashedPassword(), source.hashedPassword());
  EXPECT_EQ(target.displayName(), source.displayName());
  EXPECT_EQ(target.tallyIDNumber(), 128);
  EXPECT_EQ(target.gpioID(), "9");
  EXPECT_EQ(target.onlineStatus(), 2);
  EXPECT_EQ(target.allowedProgramFeeds(), source.allowedProgramFeeds());
  EXPECT_EQ(target.virtualAllowedReceiveMaskArray(), source.virtualAllowedReceiveMaskArray());
  EXPECT_EQ(target.allowedTransmitMask(), source.allowedTransmitMask());
  EXPECT_EQ(target.groups(), source.groups());
  for (std::size_t s = 0; s < 6; ++s) {
    EXPECT_EQ(target.channelTalk(s), source.channelTalk(s));
    EXPECT_EQ(target.channelListen(s), source.channelListen(s));
  }
  EXPECT_FALSE(target.enabled());
  EXPECT_EQ(target.micGainString(), "+5 db");
  EXPECT_EQ(target.userID(), 99);
  EXPECT_EQ(target.onlineStatusImage(), "userOffline");
}

// One field of a user, compared between two records.
struct UserField {
  std::string name;
  std::function<bool(const ZRKConfiguredUser&, const ZRKConfiguredUser&)> same;
};

// Wraps a getter into that check; the getter's result only needs operator==, so mask arrays and
// group lists sit beside plain values.
template <class Get>
UserField userField(std::string name, Get get) {
  return {std::move(name), [get](const ZRKConfiguredUser& a, const ZRKConfiguredUser& b) { return get(a) == get(b); }};
}

// Every field the copy takes, and the four that stay the account's own.
std::vector<UserField> copiedUserFields() {
  using U = ZRKConfiguredUser;
  std::vector<UserField> fields = {
      userField("allowedTransmitMaskArray", [](const U& u) { return u.allowedTransmitMaskArray(); }),
      userField("allowedReceiveMaskArray", [](const U& u) { return u.allowedReceiveMaskArray(); }),
      userField("virtualAllowedReceiveMaskArray", [](const U& u) { return u.virtualAllowedReceiveMaskArray(); }),
      userField("allowedTransmitMask", [](const U& u) { return u.allowedTransmitMask(); }),
      userField("allowedReceiveMask", [](const U& u) { return u.allowedReceiveMask(); }),
      userField("hashedUserName", [](const U& u) { return u.hashedUserName(); }),
      userField("hashedPassword", [](const U& u) { return u.hashedPassword(); }),
      userField("userName", [](const U& u) { return u.userName(); }),
      userField("pushNotificationToken", [](const U& u) { return u.pushNotificationToken(); }),
      userField("userLocale", [](const U& u) { return u.userLocale(); }),
      userField("deviceType", [](const U& u) { return u.deviceType(); }),
      userField("lockSettings", [](const U& u) { return u.lockSettings(); }),
      userField("lockChannels", [](const U& u) { return u.lockChannels(); }),
      userField("onlineStatus", [](const U& u) { return u.onlineStatus(); }),
      userField("password", [](const U& u) { return u.password(); }),
      userField("admin", [](const U& u) { return u.admin(); }),
      userField("displayName", [](const U& u) { return u.displayName(); }),
      userField("tallyID", [](const U& u) { return u.tallyID(); }),
      userField("tallyIDNumber", [](const U& u) { return u.tallyIDNumber(); }),
      userField("gpioID", [](const U& u) { return u.gpioID(); }),
      userField("gpioIDNumber", [](const U& u) { return u.gpioIDNumber(); }),
      userField("talentTally", [](const U& u) { return u.talentTally(); }),
      userField("allowedProgramFeeds", [](const U& u) { return u.allowedProgramFeeds(); }),
      userField("allowedProgramFeedsString", [](const U& u) { return u.allowedProgramFeedsString(); }),
      userField("groups", [](const U& u) { return u.groups(); }),
  };
  // Each slot adds a talk and a listen entry; names count from 1 while slot indices count from 0.
  for (std::size_t slot = 0; slot < ZRKConfiguredUser::kSlotCount; ++slot) {
    const std::string n = std::to_string(slot + 1);
    fields.push_back(userField("channel" + n + "Talk", [slot](const U& u) { return u.channelTalk(slot); }));
    fields.push_back(userField("channel" + n + "Listen", [slot](const U& u) { return u.channelListen(slot); }));
  }
  return fields;
}

// These four must stay the target's; the test first checks each differs between source and target,
// so a copy of any would show.
std::vector<UserField> accountsOwnUserFields() {
  using U = ZRKConfiguredUser;
  return {
      userField("enabled", [](const U& u) { return u.enabled(); }),
      userField("micGainString", [](const U& u) { return u.micGainString(); }),
      userField("userID", [](const U& u) { return u.userID(); }),
      userField("onlineStatusImage", [](const U& u) { return u.onlineStatusImage(); }),
  };
}

// A user whose every field differs from a new record's.
ZRKConfiguredUser userWithNoDefaultLeft() {
  ZRKConfiguredUser u = fullUser();
  ZRKConfiguredGroup group;
  group.setGroupNumber(0);
  group.setGroupChannelInt(0, 12);
  // A group with a channel value gives the mask fields non-default contents; hashes, status and
  // image are set for the same reason.
  u.setTransmitReceiveMasks({group});
  u.setHashValues();
  u.setOnlineStatus(2);
  u.setOnlineStatusImage("userStale");
  // A new user talks and listens on slot 1 only: the reverse of that.
  for (std::size_t slot = 0; slot < ZRKConfiguredUser::kSlotCount; ++slot) {
    u.setChannelTalk(slot, slot != 0);
    u.setChannelListen(slot, slot != 0);
  }
  return u;
}

// The target's enabled flag, mic gain and ID are set before the copy and kept in before; the
// source's true, "-6 db", 17 and "userStale" differ from each, so any copy of them is caught.
TEST(ConfiguredUser, CopyInfoCarriesEachOfItsFieldsAndLeavesTheAccountsOwn) {
  const ZRKConfiguredUser fresh;
  const ZRKConfiguredUser source = userWithNoDefaultLeft();
  ZRKConfiguredUser target;
  target.setEnabled(false);
  target.setMicGainString("+5 db");
  target.setUserID(99);
  const ZRKConfiguredUser before = target;
  target.copyInfoFromOtherConfiguredUser(source);

  for (const UserField& field : copiedUserFields()) {
    // A field still at its default on the source would pass unseen.
    ASSERT_FALSE(field.same(source, fresh)) << field.name << " of the source is a new record's";
    EXPECT_TRUE(field.same(target, source)) << field.name << " was not copied";
  }
  for (const UserField& field : accountsOwnUserFields()) {
    ASSERT_FALSE(field.same(source, before)) << field.name << " is the same on both";
    EXPECT_TRUE(field.same(target, before)) << field.name << " was copied";
  }
}

// The copy has hashes though fullUser never computed them, and renaming it leaves the original's
// name alone.
TEST(ConfiguredUser, DeepCopyIsIndependentAndRebuildsHashes) {
  ZRKConfiguredUser u = fullUser();
  ZRKConfiguredUser copy = deepCopy(u);
  EXPECT_EQ(copy.groups(), u.groups());
  EXPECT_EQ(copy.hashedUserName(), credentialHash("Studio"));
  copy.setUserName("Changed");
  EXPECT_EQ(u.userName(), "Studio");
}

// Identifiers 0..1023 are usable; -1, 5000 and each repeat after its first holder get the lowest
// identifier no record holds, in list order: {1,-1,1,0} keeps the first 1 and the 0, gives -1 the
// number 2 and the second 1 the number 3. The result tells whether anything changed.
TEST(RepairUserIdentifiers, GivesTheLowestFreeIdentifierToStrayAndRepeatedOnes) {
  struct Case {
    std::vector<int> stored;
    std::vector<int> repaired;
    bool changed;
  };
  const Case cases[] = {
      {{0, 1, 2}, {0, 1, 2}, false},
      {{-1, 5000}, {0, 1}, true},
      {{3, 3, -1}, {3, 0, 1}, true},
      {{0, 0}, {0, 1}, true},
      {{1, -1, 1, 0}, {1, 2, 3, 0}, true},
      {{1023, 1023}, {1023, 0}, true},
      {{}, {}, false},
  };
  for (const Case& c : cases) {
    std::vector<ZRKConfiguredUser> users(c.stored.size());
    for (std::size_t i = 0; i < users.size(); ++i) users[i].setUserID(c.stored[i]);
    EXPECT_EQ(repairUserIdentifiers(users), c.changed);
    std::vector<int> ids;
    for (const auto& u : users) ids.push_back(u.userID());
    EXPECT_EQ(ids, c.repaired);
  }
}

// With 0..1023 all held nothing is free, so the stray -1 and the second 7 keep their values and
// the first 7 is untouched.
TEST(RepairUserIdentifiers, KeepsTheIdentifierWhenNoneIsFree) {
  std::vector<ZRKConfiguredUser> users(1026);
  for (std::size_t i = 0; i < 1024; ++i) users[i].setUserID(static_cast<int>(i));
  users[1024].setUserID(-1);
  users[1025].setUserID(7);
  repairUserIdentifiers(users);
  EXPECT_EQ(users[1024].userID(), -1);
  EXPECT_EQ(users[1025].userID(), 7);
  EXPECT_EQ(users[7].userID(), 7);
}

}  // namespace
}  // namespace talvo
