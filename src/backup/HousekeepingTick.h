#pragma once

// The housekeeping tick: every 10 s on its own serial queue, it uploads the
// configuration once changes have rested 300 s (while online backup is on)
// and sends the server's health to the monitoring service every 60 s (while
// monitoring is on). The first tick comes 10 s after the session start.
//
// The tick itself only reads the clock and the two atomic words of the
// configuration (the pending flag and the time of the last save); the
// configuration dictionary and the switches are read on the main thread,
// where every edit happens, so an upload never catches an edit half done.
//
// What follows an upload is decided here, from its outcome, while online
// backup is on: a failed upload marks the change pending again at once, so
// the next tick (10 s later, the last save being older than 300 s) tries
// again until one succeeds, and every save meanwhile restarts the 300 s
// wait. An upload that cannot be made (no service set, content the checks
// refuse) stays pending too, but is tried again only after the next save:
// the same content would be refused again. One log line tells each change
// of outcome, not each attempt. The lamp is the shell's, drawn from the
// upload's result: the tick neither clears nor sets it, so a failure keeps
// showing while the retries fail.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backup/BackupReplies.h"
#include "backup/KavorMonitor.h"
#include "backup/ZRKKavorBackupToCloud.h"

namespace talvo {

class Clock;
class MainExecutor;
class SerialQueue;
class Timer;
class ZRKConfiguration;

struct HousekeepingParts {
  Clock& clock;
  SerialQueue& queue;  // the tick's own queue
  MainExecutor& mainExecutor;
  ZRKConfiguration& configuration;  // touched on the main thread only
  BackupUploadTarget& backup;
  MonitorStatusTarget& monitor;
  // The audio health to report: 0 working, 1 failing. Any thread.
  std::function<int()> monitorStatus;
};

enum class QuitUploadOutcome {
  nothingPending,  // no upload was due, online backup is off, or there is no service or account key
  uploaded,
  failed,
  timedOut,  // no answer within the quit wait
};

class HousekeepingTick {
 public:
  static constexpr std::chrono::seconds kTickInterval{10};
  static constexpr std::chrono::seconds kBackupRest{300};
  static constexpr std::chrono::seconds kStatusInterval{60};
  static constexpr std::chrono::seconds kQuitWait{20};

  explicit HousekeepingTick(HousekeepingParts parts);
  ~HousekeepingTick();
  HousekeepingTick(const HousekeepingTick&) = delete;
  HousekeepingTick& operator=(const HousekeepingTick&) = delete;

  // Schedules the first tick 10 s from now, then every 10 s.
  void start();
  // No tick starts after this returns, and none of its main-thread work runs.
  // Main thread.
  void stop();

  // One tick (the timer calls it on the tick's queue).
  void housekeepingTimer();

  // The next tick sends the status, however recent the last one: the audio
  // state changed, or monitoring was switched on or off. Any thread.
  void resetMonitorClock() { lastKavorMonitor_.store(0.0); }
  double lastKavorMonitor() const { return lastKavorMonitor_.load(); }

  // The upload at quit: when a backup is pending (a change, or a failed
  // upload), online backup is on and an upload can happen, sends it
  // at once and calls `done` with its outcome, or with timedOut when no
  // answer came within 20 s; otherwise calls `done` at once. `done` is
  // always called exactly once. Main thread.
  void uploadBeforeQuit(std::function<void(QuitUploadOutcome)> done);
  // Whether uploadBeforeQuit would send anything. Main thread.
  bool uploadDueAtQuit();

 private:
  static bool reached(double now, double due);
  // Main thread: the upload step, once the tick found it due by time.
  void uploadIfStillPending();
  void startUpload(std::function<void(const BackupUploadOutcome&)> finished);
  void uploadFinished(const BackupUploadOutcome& outcome, double saveUploaded);
  void logIfOutcomeChanged(const BackupUploadOutcome& outcome);
  // Whether the change waiting is the one that could not be uploaded.
  bool heldUntilNextSave();

  HousekeepingParts parts_;
  std::unique_ptr<Timer> timer_;
  std::unique_ptr<Timer> quitTimer_;
  std::atomic<double> lastKavorMonitor_{0.0};
  std::optional<int> lastSeenStatus_;  // the tick's queue only
  // Main thread only:
  std::optional<double> heldSave_;          // the save whose upload cannot be made
  std::optional<std::string> lastOutcome_;  // as last logged; "" a success
  // Main-thread work of a tick checks this first; cleared by stop().
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace talvo
