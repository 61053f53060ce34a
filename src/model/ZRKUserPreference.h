#pragma once

// The one server-wide settings record: audio devices, UDP port, network
// interface, server name, tally and GPIO source, sample rate, options, the
// weekly alert-quiet schedule and the monitoring alert texts. A plain value
// with keyed coding: construction sets every default, initWithCoder starts
// from those defaults and overwrites what the archive holds.

#include <array>
#include <string>
#include <vector>

#include "model/KeyedArchive.h"

namespace talvo {

struct ZRKUserPreference {
  static constexpr const char* kArchiveClass = "ZRKUserPreference";

  ZRKUserPreference();

  std::string audioInputDevice;
  int programFeed = 0;
  int udpPort = 20101;
  std::string tallyIPAddress;
  int tallyPort = 20110;
  int tallyType = -1;
  std::string gpioIPAddress;
  int gpioType = -1;
  int gpioPort = 9800;
  std::string audioOutputDevice;
  // The legacy six-channel settings ("channel1Input" .. "channel6Input" and so
  // on in the archive); index 0 is channel 1. They only seed the first
  // channels of a new configuration.
  std::array<int, 6> channelInput{};
  std::array<int, 6> channelOutput{};
  std::array<int, 6> channelSendPF{};
  int selectedGroup = 0;
  std::string sampleRateString = "48 kHz";
  int sampleRateInt = 48000;  // not archived; derived from sampleRateString
  int hasForced44 = 0;
  std::array<std::string, 6> channelLabel{"Channel 1", "Channel 2", "Channel 3",
                                          "Channel 4", "Channel 5", "Channel 6"};
  std::string interface = "Any";
  std::string serverName;
  bool anonymousListAccess = false;
  bool t3HasRunOnce = false;
  bool ullMode = false;
  bool hogMode = false;
  bool leaveTCPOpen = false;
  int forceResetInterval = 0;  // not archived; from the store's "ResetInterval"

  // Weekday alert-quiet windows, Sunday first: only the time of day is used.
  std::array<Date, 7> startTime{};
  std::array<Date, 7> stopTime{};
  std::array<bool, 7> blackout{};

  bool encryptionIsAvailable = false;  // not archived
  bool enableEncryption = false;
  bool enableOnlineBackup = true;
  bool enableMonitoring = false;

  int kavorTextType = 0;
  int kavorRepeat = 0;
  int kavorRepeatTimes = 1;
  std::string kavorSubjectLost, kavorContentLost;
  std::string kavorSubjectError, kavorContentError;
  std::string kavorSubjectRecovered, kavorContentRecovered;
  std::vector<std::string> emailArray;
  std::vector<std::string> phoneArray;
  bool startAtLogin = false;
  bool showInDock = false;
  bool includeFeed = false;

  static const char* const defaultKavorSubjectLost;
  static const char* const defaultKavorContentLost;
  static const char* const defaultKavorSubjectError;
  static const char* const defaultKavorContentError;
  static const char* const defaultKavorSubjectRecovered;
  static const char* const defaultKavorContentRecovered;

  // Weekday names as used in the archive keys ("sundayStartTime", ...).
  static const std::array<const char*, 7> kWeekdayNames;

  void encodeWithCoder(KeyedArchiver& coder) const;
  static ZRKUserPreference initWithCoder(const KeyedUnarchiver& coder);

  // 2021-01-01 00:00:00 in the system's time zone: the default of every
  // weekday start and stop time.
  static Date defaultWeekdayTime();
  // Whether AES-256-GCM can be used here. Tests may override it so that both
  // answers are exercised on one machine.
  static bool detectEncryptionAvailable();
  static void overrideEncryptionAvailableForTesting(int value);  // -1 = detect

  bool operator==(const ZRKUserPreference&) const = default;
};

}  // namespace talvo
