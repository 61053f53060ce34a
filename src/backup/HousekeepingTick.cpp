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
  const bool uploadDue = (configuration.kavorBackupNeeded() || retryOwed_.load()) &&
                         now - configuration.lastConfigurationSave() > seconds(kBackupRest);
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

  parts_.mainExecutor.post([this, alive = alive_, uploadDue, statusDue, status, now] {
    if (!alive->load()) return;
    if (uploadDue) uploadIfStillPending(now);
    if (statusDue && parts_.configuration.userPreference().enableMonitoring) {
      parts_.monitor.sendStatusToMonitor(status);
    }
  });
}

bool HousekeepingTick::heldUntilNextSave() {
  if (heldSave_ && *heldSave_ != parts_.configuration.lastConfigurationSave()) heldSave_.reset();
  return heldSave_.has_value();
}

void HousekeepingTick::uploadIfStillPending(double now) {
  ZRKConfiguration& configuration = parts_.configuration;
  // With online backup off the change stays pending for when it comes on.
  if (!configuration.userPreference().enableOnlineBackup) return;
  if (!configuration.kavorBackupNeeded() && !retryOwed_.load()) return;
  if (heldUntilNextSave()) return;
  if (retryOwed_.load() && !reached(now, retryNotBefore_)) return;
  startUpload(now, {});
}

void HousekeepingTick::startUpload(double now, std::function<void(const BackupUploadOutcome&)> finished) {
  ZRKConfiguration& configuration = parts_.configuration;
  retryOwed_.store(false);
  if (configuration.kavorBackupNeeded()) configuration.clearKavorBackupNeeded();
  const double save = configuration.lastConfigurationSave();
  parts_.backup.kavorBackupToCloud(configuration.createSaveDictionary(false, false),
                                   // The answer may come after this object is gone: only the main
                                   // executor (which outlives it) is touched before `alive` is checked.
                                   [this, &main = parts_.mainExecutor, alive = alive_, now, save,
                                    finished = std::move(finished)](const BackupUploadOutcome& outcome) {
                                     main.post([this, alive, now, save, outcome] {
                                       if (alive->load()) uploadFinished(outcome, now, save);
                                     });
                                     if (finished) finished(outcome);
                                   });
}

void HousekeepingTick::uploadFinished(const BackupUploadOutcome& outcome, double startedAt, double saveUploaded) {
  if (outcome.success) {
    retryPause_ = seconds(kFirstRetry);
    retryNotBefore_ = 0;
    heldSave_.reset();
  } else if (outcome.failure == BackupUploadFailure::service) {
    retryOwed_.store(true);
    retryNotBefore_ = startedAt + retryPause_;
    retryPause_ = std::min(retryPause_ * 2, seconds(kLongestRetry));
  } else if (outcome.failure == BackupUploadFailure::cannotUpload) {
    heldSave_ = saveUploaded;
  } else {
    return;  // nothing was tried: nothing to tell
  }
  logIfOutcomeChanged(outcome);
}

void HousekeepingTick::logIfOutcomeChanged(const BackupUploadOutcome& outcome) {
  std::string text;
  if (!outcome.success) {
    text = "The online backup failed" + (outcome.status ? " (HTTP " + std::to_string(outcome.status) + ")" : "") +
           (outcome.errorString.empty() ? "" : ": " + outcome.errorString) +
           (outcome.failure == BackupUploadFailure::service
                ? "; it is tried again after a pause that grows while the failure lasts"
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

void HousekeepingTick::uploadBeforeQuit(std::function<void(QuitUploadOutcome)> done) {
  ZRKConfiguration& configuration = parts_.configuration;
  if (!(configuration.kavorBackupNeeded() || retryOwed_.load()) || !configuration.userPreference().enableOnlineBackup ||
      !parts_.backup.canUpload() || heldUntilNextSave()) {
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
  startUpload(parts_.clock.nowSeconds(), [once](const BackupUploadOutcome& outcome) {
    once->finish(outcome.success ? QuitUploadOutcome::uploaded : QuitUploadOutcome::failed);
  });
}

}  // namespace talvo
