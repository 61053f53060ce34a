#pragma once

// The decisions of the one-second audio watchdog and of the minute's
// periodic-reset check, as plain functions; AudioDeviceIO runs them from its
// timers.

#include <string_view>

namespace talvo {

inline constexpr double kWatchdogSilence = 2.0;
inline constexpr double kDailyResetSpacing = 36000.0;  // 10 hours
inline constexpr int kDailyResetHour = 3;

struct WatchdogInputs {
  double now = 0;
  double lastCallback = 0;  // last tick, whatever drove it
  double lastInputCallbackTime = 0;
  double lastOutputCallbackTime = 0;
  bool inputRunning = false;
  bool outputRunning = false;
  bool audioError = false;
  bool newAudioDevices = false;
};

struct WatchdogDecision {
  // The failure to report ("" for none); not repeated while an error stands.
  std::string_view failure{};
  bool kickoff = false;
};

WatchdogDecision decideWatchdog(const WatchdogInputs& in);

// "ResetInterval": above 0 every that many minutes of uptime, 0 once in the
// 03:00 hour (10 hours after the last), below 0 never.
bool periodicResetDue(int resetIntervalMinutes, double now, double lastAutoResetTime, int localHour);

}  // namespace talvo
