#include "backup/HousekeepingTick.h"

#include "model/ZRKConfiguration.h"
#include "platform/Clock.h"
#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"
#include "platform/SystemLog.h"

namespace talvo {

namespace {
constexpr double seconds(std::chrono::seconds s) { return static_cast<double>(s.count()); }
}  // namespace

HousekeepingTick::HousekeepingTick(HousekeepingParts parts)
    : parts_(std::move(parts)),
      timer_(parts_.clock.createTimer(parts_.queue)),
      quitTimer_(parts_.clock.createTimer(parts_.queue)) {}

HousekeepingTick::~HousekeepingTick() { stop(); }

void HousekeepingTick::start() {
  timer_->start(kTickInterval, kTickInterval, [this] { housekeepingTimer(); });
}

void HousekeepingTick::stop() {
  alive_->store(false);
  timer_->cancel();
  quitTimer_->cancel();
  // A tick already running finishes before the parts go away.
  parts_.queue.sync([] {});
}

// Ticks keep a fixed 10 s schedule but each may fire a little early or late;
// a status is due on the tick nearest to 60 s after the last one, so a tick
// a few milliseconds short of the minute does not push it to 70 s.
bool HousekeepingTick::reached(double now, double due) { return now >= due - seconds(kTickInterval) / 2; }

void HousekeepingTick::housekeepingTimer() {
  const double now = parts_.clock.nowSeconds();
  const ZRKConfiguration& configuration = parts_.configuration;
  const bool uploadDue =
      configuration.kavorBackupNeeded() && now - configuration.lastConfigurationSave() > seconds(kBackupRest);
  const int status = parts_.monitorStatus ? parts_.monitorStatus() : 0;
  // A change of the audio state goes out at once, as if the shell had reset
  // the minute clock when it saw it.
  const bool audioChanged = lastSeenStatus_ && *lastSeenStatus_ != status;
  lastSeenStatus_ = status;
  const double lastMonitor = lastKavorMonitor_.load();
  const bool statusDue = audioChanged || lastMonitor == 0.0 || reached(now, lastMonitor + seconds(kStatusInterval));
  // The 60 s clock runs whether or not monitoring is on.
  if (statusDue) lastKavorMonitor_.store(now);
  if (!uploadDue && !statusDue) return;

  parts_.mainExecutor.post([this, alive = alive_, uploadDue, statusDue, status] {
    if (!alive->load()) return;
    if (uploadDue) uploadIfStillPending();
    if (statusDue && parts_.configuration.userPreference().enableMonitoring) {
      parts_.monitor.sendStatusToMonitor(status);
    }
  });
}

bool HousekeepingTick::heldUntilNextSave() {
  if (heldSave_ && *heldSave_ != parts_.configuration.lastConfigurationSave()) heldSave_.reset();
  return heldSave_.has_value();
}

void HousekeepingTick::uploadIfStillPending() {
  ZRKConfiguration& configuration = parts_.configuration;
  // With online backup off the change stays pending for when it comes on.
  if (!configuration.userPreference().enableOnlineBackup) return;
  if (!configuration.kavorBackupNeeded()) return;
  if (heldUntilNextSave()) return;
  startUpload({});
}

void HousekeepingTick::startUpload(std::function<void(const BackupUploadOutcome&)> finished) {
  ZRKConfiguration& configuration = parts_.configuration;
  // The lamp keeps what it shows (pending, or the last failure) until the
  // result comes.
  configuration.setKavorBackupNeeded(false);
  const double save = configuration.lastConfigurationSave();
  parts_.backup.kavorBackupToCloud(configuration.createSaveDictionary(false, false),
                                   // The answer may come after this object is gone: only the main
                                   // executor (which outlives it) is touched before `alive` is checked.
                                   [this, &main = parts_.mainExecutor, alive = alive_, save,
                                    finished = std::move(finished)](const BackupUploadOutcome& outcome) {
                                     main.post([this, alive, save, outcome] {
                                       if (alive->load()) uploadFinished(outcome, save);
                                     });
                                     if (finished) finished(outcome);
                                   });
}

void HousekeepingTick::uploadFinished(const BackupUploadOutcome& outcome, double saveUploaded) {
  if (!outcome.success && outcome.failure == BackupUploadFailure::nothingToSend) return;  // nothing was tried
  if (outcome.success) {
    heldSave_.reset();
  } else {
    if (outcome.failure == BackupUploadFailure::cannotUpload) heldSave_ = saveUploaded;
    // Pending again, so the next tick tries again; switched off meanwhile,
    // the flag is left as the switch left it.
    if (parts_.configuration.userPreference().enableOnlineBackup) parts_.configuration.setKavorBackupNeeded(true);
  }
  logIfOutcomeChanged(outcome);
}

void HousekeepingTick::logIfOutcomeChanged(const BackupUploadOutcome& outcome) {
  std::string text;
  if (!outcome.success) {
    text = "The online backup failed" + (outcome.status ? " (HTTP " + std::to_string(outcome.status) + ")" : "") +
           (outcome.errorString.empty() ? "" : ": " + outcome.errorString) +
           (outcome.failure == BackupUploadFailure::service
                ? "; it is tried again every " + std::to_string(kTickInterval.count()) + " s until it succeeds"
                : "; it is tried again after the next change of the configuration");
  }
  if (lastOutcome_ == text) return;
  const bool first = !lastOutcome_.has_value();
  lastOutcome_ = text;
  if (!text.empty()) {
    SystemLog::shared().warning(text);
  } else if (!first) {
    SystemLog::shared().notice("The online backup succeeded again");
  }
}

bool HousekeepingTick::uploadDueAtQuit() {
  const ZRKConfiguration& configuration = parts_.configuration;
  return configuration.kavorBackupNeeded() && configuration.userPreference().enableOnlineBackup &&
         parts_.backup.canUpload() && !heldUntilNextSave();
}

void HousekeepingTick::uploadBeforeQuit(std::function<void(QuitUploadOutcome)> done) {
  if (!uploadDueAtQuit()) {
    done(QuitUploadOutcome::nothingPending);
    return;
  }
  // Whichever comes first, the answer or the end of the wait, ends the quit.
  struct Once {
    std::mutex mutex;
    std::function<void(QuitUploadOutcome)> done;
    void finish(QuitUploadOutcome outcome) {
      std::function<void(QuitUploadOutcome)> call;
      {
        std::lock_guard lock(mutex);
        call = std::move(done);
        done = nullptr;
      }
      if (call) call(outcome);
    }
  };
  auto once = std::make_shared<Once>();
  once->done = std::move(done);
  quitTimer_->start(kQuitWait, std::chrono::nanoseconds::zero(), [once] {
    SystemLog::shared().warning("The final online backup did not finish within " + std::to_string(kQuitWait.count()) +
                                " s; quitting without it");
    once->finish(QuitUploadOutcome::timedOut);
  });
  startUpload([once](const BackupUploadOutcome& outcome) {
    once->finish(outcome.success ? QuitUploadOutcome::uploaded : QuitUploadOutcome::failed);
  });
}

}  // namespace talvo
