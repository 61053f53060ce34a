/*
 * Turns the watchdog's readings into a decision. With no device running, it only asks for a
 * restart when one is wanted. Otherwise, a silence of kWatchdogSilence or more on the tick, then
 * on the input, then on the output, names a failure and forces a kickoff. periodicResetDue applies
 * the reset interval's three cases.
 */
#include "engine/audio/AudioWatchdog.h"

namespace talvo {

WatchdogDecision decideWatchdog(const WatchdogInputs& in) {
  WatchdogDecision decision;
  if (!in.inputRunning && !in.outputRunning) {
    // The fallback timer ticks meanwhile; only a wanted restart is tried.
    decision.kickoff = in.audioError || in.newAudioDevices;
    return decision;
  }
  std::string_view failure;
  // The checks run in this order, so a stalled tick is reported as general even when one device is
  // also silent; for example, now 10 and lastCallback 7.5 give 2.5, which is at least 2.
  if (in.now - in.lastCallback >= kWatchdogSilence) {
    failure = "General audio device failure";
  } else if (in.inputRunning && in.now - in.lastInputCallbackTime >= kWatchdogSilence) {
    failure = "Input audio device failure";
  } else if (in.outputRunning && in.now - in.lastOutputCallbackTime >= kWatchdogSilence) {
    failure = "Output audio device failure";
  }
  if (!failure.empty()) {
    if (!in.audioError) decision.failure = failure;
    decision.kickoff = true;
    return decision;
  }
  decision.kickoff = in.audioError || in.newAudioDevices;
  return decision;
}

bool periodicResetDue(int resetIntervalMinutes, double now, double lastAutoResetTime, int localHour) {
  if (resetIntervalMinutes > 0) return now - lastAutoResetTime >= resetIntervalMinutes * 60.0;
  if (resetIntervalMinutes == 0) return localHour == kDailyResetHour && now - lastAutoResetTime >= kDailyResetSpacing;
  return false;
}

}  // namespace talvo
