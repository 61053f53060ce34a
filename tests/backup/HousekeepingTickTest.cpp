// The housekeeping tick on a manual clock: when uploads and status messages
// go out, and when not.

#include <gtest/gtest.h>

#include "backup/HousekeepingTick.h"
#include "model/config_test_support.h"
#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"
#include "platform/SystemLog.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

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
    auto finished = std::move(pending.front());
    pending.erase(pending.begin());
    if (finished) finished(BackupUploadOutcome{.success = success, .status = success ? 0 : 500, .errorString = ""});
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

TEST_F(HousekeepingTickTest, AFailedUploadIsRetriedAtTheNextTick) {
  saveEdit();
  advanceTo(310);
  ASSERT_EQ(uploadTimes().size(), 1u);
  // The shell's answer to a failed upload marks it pending again.
  uploads_.finish(false);
  config().setDirtyFlagForKavor();
  advanceTo(320);
  EXPECT_EQ(uploadTimes(), (std::vector<double>{310, 320}));
}

TEST_F(HousekeepingTickTest, TheFirstTickComesTenSecondsAfterTheStartAndStatusEveryMinute) {
  health_ = 1;
  advanceTo(9.9);
  EXPECT_TRUE(statusTimes().empty());
  advanceTo(10);
  ASSERT_EQ(statusTimes(), (std::vector<double>{10}));
  EXPECT_EQ(status_.sent[0].second, 1);
  // More than 60 s after the last: the tick at 80 (70 s); the one at 70 is exactly 60.
  advanceTo(200);
  EXPECT_EQ(statusTimes(), (std::vector<double>{10, 80, 150}));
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
  advanceTo(90);  // unchanged: the minute clock again (more than 60 s after 30)
  EXPECT_EQ(statusTimes(), (std::vector<double>{10, 20, 30}));
  advanceTo(100);
  EXPECT_EQ(statusTimes(), (std::vector<double>{10, 20, 30, 100}));
}

TEST_F(HousekeepingTickTest, WithMonitoringOffTheMinuteClockRunsButNothingIsSent) {
  config().userPreference().enableMonitoring = false;
  advanceTo(100);
  EXPECT_TRUE(statusTimes().empty());
  EXPECT_DOUBLE_EQ(tick_->lastKavorMonitor() - t0_, 80);
  // Switched on again: the clock is not reset by itself, so the next due tick sends.
  config().userPreference().enableMonitoring = true;
  advanceTo(150);
  EXPECT_EQ(statusTimes(), (std::vector<double>{150}));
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
