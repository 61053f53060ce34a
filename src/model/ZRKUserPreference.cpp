/*
 * Holds the server-wide preferences and moves them to and from a keyed archive. The constructor
 * sets the defaults first, and decoding starts from such an object, so any key that fails to
 * decode keeps its default. Two tables pair archive keys with member pointers: one for the alert
 * texts with their default texts, one for six bool options. Both encoding and decoding loop over
 * these tables. On reading, ports, types, the send feed per channel and the sample rate are
 * bounded or reset, and the encryption flags follow whether encryption is available.
 */
#include "model/ZRKUserPreference.h"

#include <algorithm>
#include <climits>
#include <ctime>

#include "model/StringHelpers.h"

namespace talvo {

const char* const ZRKUserPreference::defaultKavorSubjectLost = "Lost communication with Talvo Vell Monitoring Service";
const char* const ZRKUserPreference::defaultKavorContentLost =
    "The Talvo Intercom Server has stopped communicating with the remote Talvo Vell Monitoring Service";
const char* const ZRKUserPreference::defaultKavorSubjectError = "Talvo Intercom is experiencing an application error";
const char* const ZRKUserPreference::defaultKavorContentError =
    "The Talvo Intercom Server is experiencing an unrecoverable application error and requires intervention";
const char* const ZRKUserPreference::defaultKavorSubjectRecovered = "Talvo Intercom is running normally";
const char* const ZRKUserPreference::defaultKavorContentRecovered =
    "The Talvo Intercom Server is running normally with no errors";

const std::array<const char*, 7> ZRKUserPreference::kWeekdayNames = {"sunday",   "monday", "tuesday", "wednesday",
                                                                     "thursday", "friday", "saturday"};

namespace {

// -1 means no override; 0 forces "not available" and any other value forces "available".
int gEncryptionOverride = -1;

std::string numberedKey(const char* prefix, int n, const char* suffix) {
  return std::string(prefix) + std::to_string(n) + suffix;
}

// Pairs an archive key with its member and its default text; the constructor writes every default,
// and decoding overwrites a member only when its key decodes.
struct AlertText {
  const char* key;
  std::string ZRKUserPreference::*field;
  const char* const* fallback;
};

const AlertText kAlertTexts[] = {
    {"kavorSubjectLost", &ZRKUserPreference::kavorSubjectLost, &ZRKUserPreference::defaultKavorSubjectLost},
    {"kavorContentLost", &ZRKUserPreference::kavorContentLost, &ZRKUserPreference::defaultKavorContentLost},
    {"kavorSubjectError", &ZRKUserPreference::kavorSubjectError, &ZRKUserPreference::defaultKavorSubjectError},
    {"kavorContentError", &ZRKUserPreference::kavorContentError, &ZRKUserPreference::defaultKavorContentError},
    {"kavorSubjectRecovered", &ZRKUserPreference::kavorSubjectRecovered,
     &ZRKUserPreference::defaultKavorSubjectRecovered},
    {"kavorContentRecovered", &ZRKUserPreference::kavorContentRecovered,
     &ZRKUserPreference::defaultKavorContentRecovered},
};

// Column 0 is the archive key; only column 0 is read. Rows line up by index with boolOptionField,
// so the key "showindock" feeds showInDock, and reordering one table without the other would mix
// up options.
const char* const kBoolOptions[][2] = {{"anonymousListAccess", "anonymousListAccess"},
                                       {"ullMode", "ullMode"},
                                       {"hogMode", "hogMode"},
                                       {"leaveTCPOpen", "leaveTCPOpen"},
                                       {"includeFeed", "includeFeed"},
                                       {"showindock", "showInDock"}};

// i must be 0..5, the rows of kBoolOptions.
bool ZRKUserPreference::*boolOptionField(int i) {
  static bool ZRKUserPreference::*const fields[] = {
      &ZRKUserPreference::anonymousListAccess, &ZRKUserPreference::ullMode,     &ZRKUserPreference::hogMode,
      &ZRKUserPreference::leaveTCPOpen,        &ZRKUserPreference::includeFeed, &ZRKUserPreference::showInDock};
  return fields[i];
}

}  // namespace

Date ZRKUserPreference::defaultWeekdayTime() {
  std::tm tm{};
  tm.tm_year = 2021 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  // Local midnight at the start of the year set above; tm_isdst -1 leaves the daylight-saving
  // decision to mktime. Every weekday's start and stop default to this value.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

bool ZRKUserPreference::detectEncryptionAvailable() {
  // A test override takes effect before the platform answer.
  if (gEncryptionOverride >= 0) return gEncryptionOverride != 0;
  // The system layer here is OpenSSL, whose AES-256-GCM is always present;
  // libsodium's hardware path is an addition, not a condition.
  return true;
}

void ZRKUserPreference::overrideEncryptionAvailableForTesting(int value) { gEncryptionOverride = value; }

ZRKUserPreference::ZRKUserPreference() {
  const Date weekday = defaultWeekdayTime();
  startTime.fill(weekday);
  stopTime.fill(weekday);
  // Must come before the next two lines, which both default to its value.
  encryptionIsAvailable = detectEncryptionAvailable();
  enableEncryption = encryptionIsAvailable;
  enableMonitoring = encryptionIsAvailable;
  for (const auto& t : kAlertTexts) this->*(t.field) = *t.fallback;
}

void ZRKUserPreference::encodeWithCoder(KeyedArchiver& c) const {
  c.encodeString("audioInputDevice", audioInputDevice);
  c.encodeInt32("programFeed", programFeed);
  c.encodeInt32("udpPort", udpPort);
  c.encodeString("tallyIPAddress", tallyIPAddress);
  c.encodeInt32("tallyPort", tallyPort);
  c.encodeInt32("tallyType", tallyType);
  c.encodeString("gpioIPAddress", gpioIPAddress);
  c.encodeInt32("gpioType", gpioType);
  c.encodeInt32("gpioPort", gpioPort);
  c.encodeString("audioOutputDevice", audioOutputDevice);
  // Keys run from "channel1Input" to "channel6Label".
  for (int i = 0; i < 6; ++i) {
    c.encodeInt32(numberedKey("channel", i + 1, "Input"), channelInput[i]);
    c.encodeInt32(numberedKey("channel", i + 1, "Output"), channelOutput[i]);
    c.encodeInt32(numberedKey("channel", i + 1, "SendPF"), channelSendPF[i]);
    c.encodeString(numberedKey("channel", i + 1, "Label"), channelLabel[i]);
  }
  c.encodeInt32("selectedGroupInt", selectedGroup);
  c.encodeString("sampleRate", sampleRateString);
  c.encodeInt32("force44", hasForced44);
  c.encodeString("interface", interface);
  c.encodeString("serverName", serverName);
  c.encodeBool("t3HasRunOnce", t3HasRunOnce);
  // The six bool options are written through the key table.
  for (int i = 0; i < 6; ++i) c.encodeBool(kBoolOptions[i][0], this->*boolOptionField(i));
  for (int d = 0; d < 7; ++d) {
    c.encodeDate(std::string(kWeekdayNames[d]) + "StartTime", startTime[d]);
    c.encodeDate(std::string(kWeekdayNames[d]) + "StopTime", stopTime[d]);
    c.encodeBool(std::string(kWeekdayNames[d]) + "Blackout", blackout[d]);
  }
  c.encodeBool("enableEncryption", enableEncryption);
  c.encodeBool("enableOnlineBackup", enableOnlineBackup);
  c.encodeBool("enableMonitoring", enableMonitoring);
  c.encodeInt32("kavorTextType", kavorTextType);
  c.encodeInt32("kavorRepeat", kavorRepeat);
  c.encodeInt32("kavorRepeatTimes", kavorRepeatTimes);
  for (const auto& t : kAlertTexts) c.encodeString(t.key, this->*(t.field));
  c.encodeStringArray("emailArray", emailArray);
  c.encodeStringArray("phoneArray", phoneArray);
  // Stored as an integer, as older stores hold it.
  c.encodeInt32("startAtLogin", startAtLogin ? 1 : 0);
}

// Fields whose keys are absent keep the constructor's defaults, except those read with decodeInt32
// or decodeBool, whose absent value comes from the unarchiver.
ZRKUserPreference ZRKUserPreference::initWithCoder(const KeyedUnarchiver& c) {
  ZRKUserPreference p;

  // Read as stored: an absent int reads 0, an absent text falls back below.
  std::optional<std::string> inputDevice = c.decodeString("audioInputDevice");
  p.programFeed = c.decodeInt32("programFeed");
  p.udpPort = c.decodeInt32("udpPort");
  std::optional<std::string> tallyAddress = c.decodeString("tallyIPAddress");
  std::optional<std::string> gpioAddress = c.decodeString("gpioIPAddress");
  p.tallyPort = c.decodeInt32("tallyPort");
  p.t3HasRunOnce = c.decodeBool("t3HasRunOnce");

  // A key present with a value of another kind (damage, a hand edit) reads
  // as absent, with its fallback: read as 0 it would switch on the first
  // tally client type, or switch encryption off.
  auto int32Or = [&c](std::string_view key, std::int32_t fallback) {
    if (const auto value = c.decodeIntegerIfPresent(key)) {
      // Wider values are clamped to int32; for example, 5000000000 becomes 2147483647.
      return static_cast<std::int32_t>(std::clamp<std::int64_t>(*value, INT32_MIN, INT32_MAX));
    }
    return fallback;
  };
  auto boolOr = [&c](std::string_view key, bool fallback) {
    if (const auto value = c.decodeIntegerIfPresent(key)) return *value != 0;
    return fallback;
  };
  p.tallyType = int32Or("tallyType", -1);
  p.gpioType = int32Or("gpioType", -1);
  p.gpioPort = int32Or("gpioPort", 9800);

  // A missing serverName gives an empty text; a present one has its control and format characters
  // stripped.
  p.serverName = c.containsValueForKey("serverName") ? stripControlAndFormat(c.decodeString("serverName").value_or(""))
                                                     : std::string();

  p.selectedGroup = c.decodeInt32("selectedGroupInt");
  std::optional<std::string> outputDevice = c.decodeString("audioOutputDevice");
  for (int i = 0; i < 6; ++i) {
    p.channelInput[i] = c.decodeInt32(numberedKey("channel", i + 1, "Input"));
    p.channelOutput[i] = c.decodeInt32(numberedKey("channel", i + 1, "Output"));
    // The send feed per channel is held to 0..16; for example, 20 becomes 16 and -3 becomes 0.
    p.channelSendPF[i] = std::clamp(c.decodeInt32(numberedKey("channel", i + 1, "SendPF")), 0, 16);
  }
  p.hasForced44 = c.decodeInt32("force44");

  p.sampleRateString = c.decodeString("sampleRate").value_or("48 kHz");
  // "48 kHz" or any text starting with "48" gives 48000. Another text is kept at 44100 only when
  // force44 is nonzero; for example, "44.1 kHz" with force44 0 becomes "48 kHz" at 48000.
  if (p.sampleRateString.starts_with("48")) {
    p.sampleRateInt = 48000;
  } else if (p.hasForced44 != 0) {
    p.sampleRateInt = 44100;
  } else {
    p.sampleRateString = "48 kHz";
    p.sampleRateInt = 48000;
  }

  for (int i = 0; i < 6; ++i) p.*boolOptionField(i) = c.decodeBool(kBoolOptions[i][0]);
  p.startAtLogin = c.decodeInt32("startAtLogin") != 0;
  for (int i = 0; i < 6; ++i) {
    // A label that fails to decode leaves the label as constructed.
    if (auto label = c.decodeString(numberedKey("channel", i + 1, "Label"))) p.channelLabel[i] = *label;
  }
  p.interface = c.decodeString("interface").value_or("Any");

  // Device and address texts read earlier become empty when absent.
  p.audioInputDevice = inputDevice.value_or("");
  p.tallyIPAddress = tallyAddress.value_or("");
  p.gpioIPAddress = gpioAddress.value_or("");
  p.audioOutputDevice = outputDevice.value_or("");
  // A stored or missing 0 gives the default port.
  if (p.udpPort == 0) p.udpPort = 20101;
  if (p.tallyPort == 0) p.tallyPort = 20110;
  // A type outside its range, such as tallyType 7 or gpioType 2, falls back to -1, the same as a
  // missing key.
  if (p.tallyType < -1 || p.tallyType > 6) p.tallyType = -1;
  if (p.gpioType < -1 || p.gpioType > 1) p.gpioType = -1;

  for (int d = 0; d < 7; ++d) {
    // A missing start or stop time keeps the default weekday time.
    if (auto t = c.decodeDate(std::string(kWeekdayNames[d]) + "StartTime")) p.startTime[d] = *t;
    if (auto t = c.decodeDate(std::string(kWeekdayNames[d]) + "StopTime")) p.stopTime[d] = *t;
  }

  // Without encryption both flags are forced off whatever is stored; with it, each takes the
  // stored value or keeps its constructor default.
  if (p.encryptionIsAvailable) {
    p.enableEncryption = boolOr("enableEncryption", p.enableEncryption);
    p.enableMonitoring = boolOr("enableMonitoring", p.enableMonitoring);
  } else {
    p.enableEncryption = false;
    p.enableMonitoring = false;
  }
  p.enableOnlineBackup = boolOr("enableOnlineBackup", p.enableOnlineBackup);

  for (int d = 0; d < 7; ++d) p.blackout[d] = c.decodeBool(std::string(kWeekdayNames[d]) + "Blackout");
  p.kavorTextType = c.decodeInt32("kavorTextType");
  p.kavorRepeat = c.decodeInt32("kavorRepeat");
  // A missing repeat count gives 1, not 0.
  p.kavorRepeatTimes = int32Or("kavorRepeatTimes", 1);

  for (const auto& t : kAlertTexts) {
    if (auto text = c.decodeString(t.key)) p.*(t.field) = *text;
  }
  // Missing lists keep the constructor's values.
  if (auto list = c.decodeStringArray("emailArray")) p.emailArray = *list;
  if (auto list = c.decodeStringArray("phoneArray")) p.phoneArray = *list;
  return p;
}

}  // namespace talvo
