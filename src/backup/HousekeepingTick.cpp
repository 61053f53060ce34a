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
  const bool statusDue = audioChanged || lastMonitor == 0.0 || now - lastMonitor > seconds(kStatusInterval);
  // The 60 s clock runs whether or not monitoring is on.
  if (statusDue) lastKavorMonitor_.store(now);
  if (!uploadDue && !statusDue) return;

  parts_.mainExecutor.post([this, alive = alive_, uploadDue, statusDue, status] {
    if (!alive->load()) return;
    if (uploadDue) uploadIfStillPending({});
    if (statusDue && parts_.configuration.userPreference().enableMonitoring) {
      parts_.monitor.sendStatusToMonitor(status);
    }
  });
}

void HousekeepingTick::uploadIfStillPending(std::function<void(const BackupUploadOutcome&)> finished) {
  ZRKConfiguration& configuration = parts_.configuration;
  // With online backup off the change stays pending for when it comes on.
  if (!configuration.kavorBackupNeeded() || !configuration.userPreference().enableOnlineBackup) return;
  configuration.clearKavorBackupNeeded();
  parts_.backup.kavorBackupToCloud(configuration.createSaveDictionary(false, false), std::move(finished));
}

void HousekeepingTick::uploadBeforeQuit(std::function<void(QuitUploadOutcome)> done) {
  ZRKConfiguration& configuration = parts_.configuration;
  if (!configuration.kavorBackupNeeded() || !configuration.userPreference().enableOnlineBackup ||
      !parts_.backup.canUpload()) {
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
  configuration.clearKavorBackupNeeded();
  parts_.backup.kavorBackupToCloud(
      configuration.createSaveDictionary(false, false), [once](const BackupUploadOutcome& outcome) {
        once->finish(outcome.success ? QuitUploadOutcome::uploaded : QuitUploadOutcome::failed);
      });
}

}  // namespace talvo
