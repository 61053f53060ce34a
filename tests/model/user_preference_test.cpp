/*
 * Checks ZRKUserPreference: the values a new record starts with, decoding through initWithCoder
 * from a keyed archive written as JSON, a full archive round trip, and the repairs the decoder
 * makes to out-of-range, absent or wrongly typed values. Whether encryption is available is a
 * process-wide setting the tests force through overrideEncryptionAvailableForTesting, where -1
 * restores the normal check, and the encryption and monitoring switches depend on it.
 */
#include <gtest/gtest.h>

#include "model/ZRKUserPreference.h"

namespace talvo {
namespace {

using json = nlohmann::json;

// The decoder's view of an archive made of the given keys only.
ZRKUserPreference decodeFields(json fields) {
  // Adds the class marker this type's archives carry; every other key comes from the test, each
  // value wrapped in an object naming its kind, such as i32, str or bool.
  fields["$class"] = ZRKUserPreference::kArchiveClass;
  return ZRKUserPreference::initWithCoder(KeyedUnarchiver(fields));
}

// Holds the availability override for one test's scope and resets it to -1 on destruction, so an
// early return from a failed assertion cannot leave it set for later tests.
class EncryptionOverride {
 public:
  explicit EncryptionOverride(int v) { ZRKUserPreference::overrideEncryptionAvailableForTesting(v); }
  ~EncryptionOverride() { ZRKUserPreference::overrideEncryptionAvailableForTesting(-1); }
};

TEST(UserPreference, DefaultsOnCreation) {
  // With encryption available, the three enable switches start on.
  EncryptionOverride on(1);
  ZRKUserPreference p;
  EXPECT_EQ(p.udpPort, 20101);
  EXPECT_EQ(p.tallyPort, 20110);
  EXPECT_EQ(p.tallyType, -1);
  EXPECT_EQ(p.gpioType, -1);
  EXPECT_EQ(p.gpioPort, 9800);
  EXPECT_EQ(p.sampleRateString, "48 kHz");
  EXPECT_EQ(p.sampleRateInt, 48000);
  EXPECT_EQ(p.interface, "Any");
  EXPECT_EQ(p.channelLabel[0], "Channel 1");
  EXPECT_EQ(p.channelLabel[5], "Channel 6");
  EXPECT_TRUE(p.enableEncryption);
  EXPECT_TRUE(p.enableMonitoring);
  EXPECT_TRUE(p.enableOnlineBackup);
  EXPECT_EQ(p.kavorRepeatTimes, 1);
  EXPECT_EQ(p.kavorSubjectLost, ZRKUserPreference::defaultKavorSubjectLost);
  EXPECT_EQ(p.kavorContentRecovered, ZRKUserPreference::defaultKavorContentRecovered);
  EXPECT_TRUE(p.emailArray.empty());

  // tm_year counts from 1900 and tm_mon from 0, so these checks pin the year, the first month, day
  // 1 and hour 0 of day index 3's default start time in local time.
  std::time_t t = std::chrono::system_clock::to_time_t(p.startTime[3]);
  std::tm tm{};
  localtime_r(&t, &tm);
  EXPECT_EQ(tm.tm_year, 121);
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_mday, 1);
  EXPECT_EQ(tm.tm_hour, 0);
}

// An archive holding only the class marker decodes to a record equal to a freshly constructed one,
// so every absent key falls back to the constructor's value.
TEST(UserPreference, EmptyArchiveDecodesToFreshRecord) { EXPECT_EQ(decodeFields(json::object()), ZRKUserPreference()); }

TEST(UserPreference, EveryFieldRoundTrips) {
  // Every field is moved away from its default, so a field that is not written or not read back
  // makes the comparison fail.
  ZRKUserPreference p;
  p.audioInputDevice = "Desk In";
  p.programFeed = 3;
  p.udpPort = 20555;
  p.tallyIPAddress = "10.1.2.3";
  p.tallyPort = 4000;
  p.tallyType = 5;
  p.gpioIPAddress = "10.1.2.4";
  p.gpioType = 1;
  p.gpioPort = 0;
  p.audioOutputDevice = "Desk Out";
  for (int i = 0; i < 6; ++i) {
    p.channelInput[i] = i + 1;
    p.channelOutput[i] = 10 - i;
    p.channelSendPF[i] = 16 - i;
    p.channelLabel[i] = "L" + std::to_string(i);
  }
  p.selectedGroup = 12;
  p.sampleRateString = "44.1 kHz";
  p.hasForced44 = 1;
  p.sampleRateInt = 44100;
  p.interface = "eth1";
  p.serverName = "Truck A";
  p.anonymousListAccess = p.t3HasRunOnce = p.ullMode = p.hogMode = p.leaveTCPOpen = true;
  for (int d = 0; d < 7; ++d) {
    // Distinct times for each day index would expose days that are swapped or merged during
    // encoding.
    p.startTime[d] = Date(std::chrono::seconds(1700000000 + d * 60));
    p.stopTime[d] = Date(std::chrono::seconds(1700003600 + d * 60));
    p.blackout[d] = d % 2 == 0;
  }
  p.enableEncryption = false;
  p.enableOnlineBackup = false;
  p.enableMonitoring = false;
  p.kavorTextType = 2;
  p.kavorRepeat = 15;
  p.kavorRepeatTimes = 4;
  p.kavorSubjectLost = "s1";
  p.kavorContentLost = "c1";
  p.kavorSubjectError = "s2";
  p.kavorContentError = "c2";
  p.kavorSubjectRecovered = "s3";
  p.kavorContentRecovered = "c3";
  p.emailArray = {"ops@example.org", "eng@example.org"};
  p.phoneArray = {"+100"};
  p.startAtLogin = p.showInDock = p.includeFeed = true;

  auto decoded = unarchiveRootObject<ZRKUserPreference>(archiveRootObject(p));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, p);
}

TEST(UserPreference, RepairsOutOfRangeAndAbsentValues) {
  struct Case {
    const char* name;
    json fields;
    std::function<void(const ZRKUserPreference&)> check;
  };
  // Each case is decoded alone: tallyType 7 and -2 fall back to -1 while 6 is kept, gpioType 2
  // falls back to -1, a zero UDP or tally port is replaced by its default but a zero GPIO port is
  // kept, channel send values are clamped (40 to 16, -5 to 0), controls and format characters are
  // cut out of the server name, and an integer 5 under startAtLogin decodes as true.
  const Case cases[] = {
      {"tallyType 7", {{"tallyType", {{"i32", 7}}}}, [](auto& p) { EXPECT_EQ(p.tallyType, -1); }},
      {"tallyType -2", {{"tallyType", {{"i32", -2}}}}, [](auto& p) { EXPECT_EQ(p.tallyType, -1); }},
      {"tallyType 6 kept", {{"tallyType", {{"i32", 6}}}}, [](auto& p) { EXPECT_EQ(p.tallyType, 6); }},
      {"gpioType 2", {{"gpioType", {{"i32", 2}}}}, [](auto& p) { EXPECT_EQ(p.gpioType, -1); }},
      {"udpPort 0", {{"udpPort", {{"i32", 0}}}}, [](auto& p) { EXPECT_EQ(p.udpPort, 20101); }},
      {"tallyPort 0", {{"tallyPort", {{"i32", 0}}}}, [](auto& p) { EXPECT_EQ(p.tallyPort, 20110); }},
      {"gpioPort 0 stays", {{"gpioPort", {{"i32", 0}}}}, [](auto& p) { EXPECT_EQ(p.gpioPort, 0); }},
      {"sendPF 40", {{"channel3SendPF", {{"i32", 40}}}}, [](auto& p) { EXPECT_EQ(p.channelSendPF[2], 16); }},
      {"sendPF -5", {{"channel3SendPF", {{"i32", -5}}}}, [](auto& p) { EXPECT_EQ(p.channelSendPF[2], 0); }},
      {"44.1 forced",
       {{"sampleRate", {{"str", "44.1 kHz"}}}, {"force44", {{"i32", 1}}}},
       [](auto& p) {
         // 44.1 kHz is kept only when force44 is 1.
         EXPECT_EQ(p.sampleRateInt, 44100);
         EXPECT_EQ(p.sampleRateString, "44.1 kHz");
       }},
      {"44.1 not forced",
       {{"sampleRate", {{"str", "44.1 kHz"}}}, {"force44", {{"i32", 0}}}},
       [](auto& p) {
         // Without force44, the string and the integer rate both go back to 48 kHz together.
         EXPECT_EQ(p.sampleRateInt, 48000);
         EXPECT_EQ(p.sampleRateString, "48 kHz");
       }},
      {"server name controls",
       {{"serverName", {{"str", "Truck\tA\r\nEast\xE2\x80\x8B"}}}},
       [](auto& p) { EXPECT_EQ(p.serverName, "TruckAEast"); }},
      {"wrong types",
       {{"serverName", {{"i32", 5}}},
        {"udpPort", {{"str", "x"}}},
        {"interface", {{"bool", true}}},
        {"emailArray", {{"str", "a"}}}},
       [](auto& p) {
         // A value of the wrong kind counts as absent: the server name becomes empty, port and
         // interface take their defaults, and a single string is not taken as an array.
         EXPECT_EQ(p.serverName, "");
         EXPECT_EQ(p.udpPort, 20101);
         EXPECT_EQ(p.interface, "Any");
         EXPECT_TRUE(p.emailArray.empty());
       }},
      {"absent repeat times", json::object(), [](auto& p) { EXPECT_EQ(p.kavorRepeatTimes, 1); }},
      // Present but of another kind: the fallback of an absent key, not 0.
      {"wrong types with fallbacks",
       {{"tallyType", {{"str", "x"}}},
        {"gpioType", {{"date", 5.0}}},
        {"gpioPort", {{"str", "9801"}}},
        {"kavorRepeatTimes", {{"str", "3"}}}},
       [](auto& p) {
         // A wrong kind gives the same fallback as a missing key, not zero, even when the text
         // would parse as a number.
         EXPECT_EQ(p.tallyType, -1);
         EXPECT_EQ(p.gpioType, -1);
         EXPECT_EQ(p.gpioPort, 9800);
         EXPECT_EQ(p.kavorRepeatTimes, 1);
       }},
      {"startAtLogin int", {{"startAtLogin", {{"i32", 5}}}}, [](auto& p) { EXPECT_TRUE(p.startAtLogin); }},
      {"absent alert text keeps default",
       {{"kavorSubjectError", {{"str", "custom"}}}},
       [](auto& p) {
         // Alert texts decode one by one, so setting one leaves the others at their defaults.
         EXPECT_EQ(p.kavorSubjectError, "custom");
         EXPECT_EQ(p.kavorSubjectLost, ZRKUserPreference::defaultKavorSubjectLost);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(decodeFields(c.fields));
  }
}

TEST(UserPreference, WithoutAesGcmEncryptionAndMonitoringAreForcedOff) {
  // With encryption unavailable, encryption and monitoring come out off whatever the archive
  // holds, and a new record also starts with encryption off.
  EncryptionOverride off(0);
  const json fields = {{"enableEncryption", {{"bool", true}}},
                       {"enableMonitoring", {{"bool", true}}},
                       {"enableOnlineBackup", {{"bool", false}}}};
  ZRKUserPreference p = decodeFields(fields);
  EXPECT_FALSE(p.enableEncryption);
  EXPECT_FALSE(p.enableMonitoring);
  EXPECT_FALSE(p.enableOnlineBackup);
  EXPECT_FALSE(ZRKUserPreference().enableEncryption);
}

TEST(UserPreference, SwitchesOfAnotherKindKeepTheirDefaults) {
  // Switches stored as text or data are ignored and keep the value a new record has under the same
  // override.
  EncryptionOverride on(1);
  const ZRKUserPreference defaults;
  const json fields = {{"enableEncryption", {{"str", "no"}}},
                       {"enableMonitoring", {{"str", "no"}}},
                       {"enableOnlineBackup", {{"data", ""}}}};
  ZRKUserPreference p = decodeFields(fields);
  EXPECT_EQ(p.enableEncryption, defaults.enableEncryption);
  EXPECT_EQ(p.enableMonitoring, defaults.enableMonitoring);
  EXPECT_EQ(p.enableOnlineBackup, defaults.enableOnlineBackup);
  EXPECT_TRUE(p.enableEncryption) << "a damaged value never switches encryption off";
}

TEST(UserPreference, WithAesGcmStoredChoicesAreKept) {
  EncryptionOverride on(1);
  // When encryption is available, a stored false is honoured while absent switches keep their
  // defaults.
  ZRKUserPreference p = decodeFields({{"enableEncryption", {{"bool", false}}}});
  EXPECT_FALSE(p.enableEncryption);
  EXPECT_TRUE(p.enableMonitoring) << "absent key keeps its default";
}

}  // namespace
}  // namespace talvo
