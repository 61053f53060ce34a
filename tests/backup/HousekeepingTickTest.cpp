// The housekeeping tick on a manual clock: when uploads and status messages
// go out, and when not.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "backup/BackupTestSupport.h"
#include "backup/HousekeepingTick.h"
#include "model/config_test_support.h"
#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"
#include "platform/SystemLog.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using backup_test::BackupLogLines;

class FakeUploads final : public BackupUploadTarget {
 public:
  explicit FakeUploads(const Clock& clock) : clock_(clock) {}
  bool canUpload() const override { return available; }
  void kavorBackupToCloud(const std::optional<ConfigurationDictionary>& dictionary,
                          std::function<void(const BackupUploadOutcome&)> finished) override {
    times.push_back(clock_.nowSeconds());
    dictionaries.push_back(dictionary);
    pending.push_back(std::move(finished));
  }
  void finish(bool success) {
    finish(BackupUploadOutcome{.success = success, .status = success ? 0 : 500, .errorString = ""});
  }
  void finish(const BackupUploadOutcome& outcome) {
    auto finished = std::move(pending.front());
    pending.erase(pending.begin());
    if (finished) finished(outcome);
  }

  bool available = true;
  std::vector<double> times;
  std::vector<std::optional<ConfigurationDictionary>> dictionaries;
  std::vector<std::function<void(const BackupUploadOutcome&)>> pending;

 private:
  const Clock& clock_;
};

class FakeStatus final : public MonitorStatusTarget {
 public:
  explicit FakeStatus(const Clock& clock) : clock_(clock) {}
  void sendStatusToMonitor(int status) override { sent.emplace_back(clock_.nowSeconds(), status); }
  std::vector<std::pair<double, int>> sent;

 private:
  const Clock& clock_;
};

class HousekeepingTickTest : public config_test::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    SystemLog::shared().setEchoToStderr(false);
    storeUsers({config_test::makeUser("ann", 0)});
    start();
    config().userPreference().enableOnlineBackup = true;
    config().userPreference().enableMonitoring = true;
    config().clearKavorBackupNeeded();
    t0_ = clock_.nowSeconds();
    start_ = clock_.now();
    tick_ = std::make_unique<HousekeepingTick>(HousekeepingParts{.clock = clock_,
                                                                 .queue = queue_,
                                                                 .mainExecutor = main_,
                                                                 .configuration = config(),
                                                                 .backup = uploads_,
                                                                 .monitor = status_,
                                                                 .monitorStatus = [this] { return health_.load(); }});
    tick_->start();
  }
  void TearDown() override {
    tick_.reset();
    ConfigFixture::TearDown();
  }

  // Moves the clock to t0 + `seconds`, a second at a time, running after
  // each step what the ticks handed to the main thread (as a main loop would).
  void advanceTo(double seconds) {
    const Clock::Duration target =
        start_ + std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
    while (clock_.now() < target) {
      clock_.advance(std::min<Clock::Duration>(1s, target - clock_.now()));
      main_.drain();
    }
  }
  // What the configuration draws on the backup lamp from now on (shared
  // with the observer, which outlives the test's own scope).
  std::shared_ptr<std::vector<BackupIndicator>> observeLamp() {
    auto drawn = std::make_shared<std::vector<BackupIndicator>>();
    config().setBackupIndicatorObserver([drawn](BackupIndicator indicator) { drawn->push_back(indicator); });
    return drawn;
  }
  // A saved edit, as every accepted change makes one.
  void saveEdit() { config().saveUserPreferencesOnly(true, true); }
  std::vector<double> uploadTimes() const {
    std::vector<double> out;
    for (double t : uploads_.times) out.push_back(t - t0_);
    return out;
  }
  std::vector<double> statusTimes() const {
    std::vector<double> out;
    for (const auto& [t, status] : status_.sent) out.push_back(t - t0_);
    return out;
  }

  IoContextPool pool_{1};
  SerialQueue queue_{pool_, "com.brenwick.deraruzever.delegate_bgqueue"};
  HeadlessMainExecutor main_;
  FakeUploads uploads_{clock_};
  FakeStatus status_{clock_};
  std::atomic<int> health_{0};
  double t0_ = 0;
  Clock::Duration start_{};
  std::unique_ptr<HousekeepingTick> tick_;
};

TEST_F(HousekeepingTickTest, AnUploadFollowsTheFirstTickAfterChangesRestedFiveMinutes) {
  advanceTo(5);
  saveEdit();  // T = 5
  EXPECT_TRUE(config().kavorBackupNeeded());
  advanceTo(300);  // the tick at 300 sees 295 s of rest
  EXPECT_TRUE(uploadTimes().empty());
  advanceTo(310);
  EXPECT_EQ(uploadTimes(), (std::vector<double>{310}));
  EXPECT_FALSE(config().kavorBackupNeeded());
  ASSERT_TRUE(uploads_.dictionaries[0]);
  EXPECT_EQ(*uploads_.dictionaries[0], config().createSaveDictionary(false, false));
  advanceTo(1000);
  EXPECT_EQ(uploadTimes().size(), 1u) << "one upload per pending change";
}

TEST_F(HousekeepingTickTest, ASecondSaveRestartsTheWait) {
  advanceTo(5);
  saveEdit();  // T
  advanceTo(205);
  saveEdit();  // T + 200
  advanceTo(500);
  EXPECT_TRUE(uploadTimes().empty());
  advanceTo(510);  // first tick after T + 500 (= 505)
  EXPECT_EQ(uploadTimes(), (std::vector<double>{510}));
}

TEST_F(HousekeepingTickTest, TheDictionaryIsBuiltOnTheMainThreadNotByTheTick) {
  saveEdit();
  clock_.advance(310s);  // the tick found the upload due...
  EXPECT_TRUE(uploadTimes().empty()) << "...but nothing is built until the main thread runs";
  EXPECT_TRUE(config().kavorBackupNeeded());
  main_.drain();
  EXPECT_EQ(uploadTimes().size(), 1u);
}

TEST_F(HousekeepingTickTest, WithOnlineBackupOffAChangeStaysPendingUntilItComesOn) {
  config().userPreference().enableOnlineBackup = false;
  saveEdit();
  advanceTo(900);
  EXPECT_TRUE(uploadTimes().empty());
  EXPECT_TRUE(config().kavorBackupNeeded());
  // Switching it on saves, which restarts the wait.
  config().userPreference().enableOnlineBackup = true;
  saveEdit();  // at 900
  advanceTo(1200);
  EXPECT_TRUE(uploadTimes().empty());
  advanceTo(1210);
  EXPECT_EQ(uploadTimes(), (std::vector<double>{1210}));
}

TEST_F(HousekeepingTickTest, AFailedUploadIsPendingAgainAndTriedAtEveryTickUntilOneSucceeds) {
  BackupLogLines log;
  saveEdit();  // at 0
  const auto drawn = observeLamp();
  advanceTo(310);
  ASSERT_EQ(uploadTimes().size(), 1u);
  // The last save stays more than 300 s old: every tick tries again.
  for (double next : {320.0, 330.0, 340.0, 350.0}) {
    uploads_.finish(false);
    main_.drain();
    EXPECT_TRUE(config().kavorBackupNeeded()) << "pending again at once, before " << next;
    const std::size_t before = uploadTimes().size();
    advanceTo(next - 1);
    EXPECT_EQ(uploadTimes().size(), before) << "not before " << next;
    advanceTo(next);
    ASSERT_EQ(uploadTimes().size(), before + 1) << next;
    EXPECT_EQ(uploadTimes().back(), next);
    EXPECT_FALSE(config().kavorBackupNeeded()) << "taken by the upload under way";
  }
  // A different failure is a change of outcome; then the service recovers.
  uploads_.finish(BackupUploadOutcome{.success = false, .status = 0, .errorString = "timed out"});
  advanceTo(360);
  ASSERT_EQ(uploadTimes().size(), 6u);
  uploads_.finish(true);
  main_.drain();
  EXPECT_FALSE(config().kavorBackupNeeded());
  advanceTo(2000);
  EXPECT_EQ(uploadTimes(), (std::vector<double>{310, 320, 330, 340, 350, 360}));
  // The lamp is the shell's, drawn from each result: the tick's taking and
  // setting of the flag draws nothing that would hide a failure.
  EXPECT_TRUE(drawn->empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("failed (HTTP 500)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("timed out"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("succeeded again"), std::string::npos) << lines[2];
}

TEST_F(HousekeepingTickTest, ASaveDuringTheFailuresRestartsTheWait) {
  saveEdit();  // at 0
  std::vector<double> tried;
  for (double next : {310.0, 320.0, 330.0}) {
    advanceTo(next);
    tried.push_back(next);
    ASSERT_EQ(uploadTimes(), tried);
    uploads_.finish(false);
  }
  advanceTo(335);
  saveEdit();  // at 335: the next try waits for 300 s of rest again
  advanceTo(630);
  EXPECT_EQ(uploadTimes(), (std::vector<double>{310, 320, 330}));
  advanceTo(640);
  EXPECT_EQ(uploadTimes(), (std::vector<double>{310, 320, 330, 640}));
  EXPECT_EQ(*uploads_.dictionaries.back(), config().createSaveDictionary(false, false)) << "the saved change";
}

TEST_F(HousekeepingTickTest, WithOnlineBackupOffAFailureLeavesTheFlagAndTheLampAlone) {
  saveEdit();
  advanceTo(310);
  ASSERT_EQ(uploadTimes().size(), 1u);
  // Switched off while the upload goes (the switch's own save aside).
  config().userPreference().enableOnlineBackup = false;
  const auto drawn = observeLamp();
  uploads_.finish(false);
  main_.drain();
  EXPECT_FALSE(config().kavorBackupNeeded());
  EXPECT_TRUE(drawn->empty());
  config().userPreference().enableOnlineBackup = true;
  advanceTo(2000);
  EXPECT_EQ(uploadTimes().size(), 1u) << "nothing was left pending";
}

TEST_F(HousekeepingTickTest, AnUploadThatCannotBeMadeWaitsForTheNextSave) {
  BackupLogLines log;
  saveEdit();
  advanceTo(310);
  ASSERT_EQ(uploadTimes().size(), 1u);
  const BackupUploadOutcome refused{.success = false,
                                    .status = 0,
                                    .errorString = "no backup service is set",
                                    .failure = BackupUploadFailure::cannotUpload};
  uploads_.finish(refused);
  main_.drain();
  EXPECT_TRUE(config().kavorBackupNeeded()) << "still pending, as after any failure";
  advanceTo(3000);
  EXPECT_EQ(uploadTimes(), (std::vector<double>{310})) << "but the same content is not tried again";
  std::vector<QuitUploadOutcome> outcomes;
  tick_->uploadBeforeQuit([&](QuitUploadOutcome outcome) { outcomes.push_back(outcome); });
  EXPECT_EQ(outcomes, (std::vector<QuitUploadOutcome>{QuitUploadOutcome::nothingPending}));

  saveEdit();  // a change: tried again once it rested
  advanceTo(3310);
  EXPECT_EQ(uploadTimes(), (std::vector<double>{310, 3310}));
  uploads_.finish(refused);
  advanceTo(6000);
  EXPECT_EQ(uploadTimes().size(), 2u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << "the same outcome is logged once";
  EXPECT_NE(lines[0].find("no backup service is set"), std::string::npos) << lines[0];
}

TEST_F(HousekeepingTickTest, TheFirstTickComesTenSecondsAfterTheStartAndStatusEveryMinute) {
  health_ = 1;
  advanceTo(9.9);
  EXPECT_TRUE(statusTimes().empty());
  advanceTo(10);
  ASSERT_EQ(statusTimes(), (std::vector<double>{10}));
  EXPECT_EQ(status_.sent[0].second, 1);
  // Every sixth tick: 60 s, never 70.
  advanceTo(200);
  EXPECT_EQ(statusTimes(), (std::vector<double>{10, 70, 130, 190}));
}

// A timer that fires a little early or late now and then must not push the
// status to the seventh tick. The ticks are called by hand at the times a
// jittery timer would call them.
TEST_F(HousekeepingTickTest, TheStatusGoesOutEveryMinuteWhateverTheTimersJitter) {
  tick_->stop();
  FakeStatus status(clock_);
  HousekeepingTick jittery(HousekeepingParts{.clock = clock_,
                                             .queue = queue_,
                                             .mainExecutor = main_,
                                             .configuration = config(),
                                             .backup = uploads_,
                                             .monitor = status,
                                             .monitorStatus = [] { return 0; }});
  // Offsets in milliseconds from each 10 s mark.
  const std::vector<int> jitter = {4, -2, 0, 3, -1, 2, -3, 1, 0, 5, -4, 0, 2, -2, 1, -5, 0, 3, -1};
  std::vector<double> sent;
  for (std::size_t k = 0; k < jitter.size(); ++k) {
    const auto due = start_ + std::chrono::seconds(10 * (k + 1)) + std::chrono::milliseconds(jitter[k]);
    clock_.advance(due - clock_.now());
    jittery.housekeepingTimer();
    main_.drain();
  }
  for (const auto& [t, code] : status.sent) sent.push_back(std::round(t - t0_));
  EXPECT_EQ(sent, (std::vector<double>{10, 70, 130, 190}));
}

TEST_F(HousekeepingTickTest, AChangeOfAudioStateIsSentAtTheNextTick) {
  advanceTo(10);
  health_ = 1;
  tick_->resetMonitorClock();
  advanceTo(20);
  EXPECT_EQ(statusTimes(), (std::vector<double>{10, 20}));
  EXPECT_EQ(status_.sent[1].second, 1);
}

TEST_F(HousekeepingTickTest, TheTickSeesAChangeOfAudioStateItself) {
  advanceTo(10);
  health_ = 1;  // the engine reports audio failing; nobody resets the clock
  advanceTo(20);
  health_ = 0;
  advanceTo(40);
  EXPECT_EQ(statusTimes(), (std::vector<double>{10, 20, 30}));
  EXPECT_EQ(status_.sent[1].second, 1);
  EXPECT_EQ(status_.sent[2].second, 0);
  advanceTo(80);  // unchanged: the minute clock again, 60 s after 30
  EXPECT_EQ(statusTimes(), (std::vector<double>{10, 20, 30}));
  advanceTo(90);
  EXPECT_EQ(statusTimes(), (std::vector<double>{10, 20, 30, 90}));
}

TEST_F(HousekeepingTickTest, WithMonitoringOffTheMinuteClockRunsButNothingIsSent) {
  config().userPreference().enableMonitoring = false;
  advanceTo(100);
  EXPECT_TRUE(statusTimes().empty());
  EXPECT_DOUBLE_EQ(tick_->lastKavorMonitor() - t0_, 70);
  // Switched on again: the clock is not reset by itself, so the next due tick sends.
  config().userPreference().enableMonitoring = true;
  advanceTo(150);
  EXPECT_EQ(statusTimes(), (std::vector<double>{130}));
}

TEST_F(HousekeepingTickTest, AQuitSendsAPendingUploadAtOnceAndEndsWithItsResult) {
  advanceTo(20);
  saveEdit();  // only 0 s of rest: the quit does not wait for it
  std::vector<QuitUploadOutcome> outcomes;
  tick_->uploadBeforeQuit([&](QuitUploadOutcome outcome) { outcomes.push_back(outcome); });
  EXPECT_EQ(uploadTimes(), (std::vector<double>{20}));
  EXPECT_TRUE(outcomes.empty());
  uploads_.finish(true);
  EXPECT_EQ(outcomes, (std::vector<QuitUploadOutcome>{QuitUploadOutcome::uploaded}));
  advanceTo(60);
  EXPECT_EQ(outcomes.size(), 1u) << "the wait's end does not report again";

  saveEdit();
  outcomes.clear();
  tick_->uploadBeforeQuit([&](QuitUploadOutcome outcome) { outcomes.push_back(outcome); });
  uploads_.finish(false);
  EXPECT_EQ(outcomes, (std::vector<QuitUploadOutcome>{QuitUploadOutcome::failed}));
}

TEST_F(HousekeepingTickTest, AQuitWaitsAtMostTwentySecondsForTheUpload) {
  saveEdit();
  std::vector<QuitUploadOutcome> outcomes;
  tick_->uploadBeforeQuit([&](QuitUploadOutcome outcome) { outcomes.push_back(outcome); });
  ASSERT_EQ(uploadTimes().size(), 1u);
  clock_.advance(19900ms);
  EXPECT_TRUE(outcomes.empty());
  clock_.advance(100ms);
  EXPECT_EQ(outcomes, (std::vector<QuitUploadOutcome>{QuitUploadOutcome::timedOut}));
  uploads_.finish(true);  // a late answer changes nothing
  EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(HousekeepingTickTest, AQuitWithNothingToSendEndsAtOnce) {
  struct Case {
    const char* name;
    bool pending, backupOn, canUpload;
  };
  const Case cases[] = {{"nothing pending", false, true, true},
                        {"backup off", true, false, true},
                        {"no service or key", true, true, false}};
  for (const auto& c : cases) {
    config().clearKavorBackupNeeded();
    if (c.pending) config().setDirtyFlagForKavor();
    config().userPreference().enableOnlineBackup = c.backupOn;
    uploads_.available = c.canUpload;
    std::vector<QuitUploadOutcome> outcomes;
    tick_->uploadBeforeQuit([&](QuitUploadOutcome outcome) { outcomes.push_back(outcome); });
    EXPECT_EQ(outcomes, (std::vector<QuitUploadOutcome>{QuitUploadOutcome::nothingPending})) << c.name;
    EXPECT_EQ(config().kavorBackupNeeded(), c.pending) << c.name << ": the pending change is kept";
  }
  EXPECT_TRUE(uploadTimes().empty());
}

TEST_F(HousekeepingTickTest, AfterStopNothingMoreHappens) {
  saveEdit();
  clock_.advance(310s);  // an upload and a status were handed to the main thread
  tick_->stop();
  main_.drain();
  advanceTo(2000);
  EXPECT_TRUE(uploadTimes().empty());
  EXPECT_TRUE(statusTimes().empty());
}

}  // namespace
}  // namespace talvo
