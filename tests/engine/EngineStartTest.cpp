/*
 * Tests what a freshly started ZRKAudioHandler looks like and how it routes reports to its
 * delegate, each test building its own EngineHarness. The static helpers for the port, the host
 * name and process names are called directly without an engine. Reports raised on worker threads
 * are held on the harness's main executor until a test calls harness.main.drain(), so each check
 * of the delegate's vectors must come after that drain.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "EngineTestSupport.h"
#include "platform/SystemLog.h"

namespace talvo::testing {
namespace {

// Only the sample rate differs from a default preference, so every iteration of the rate loop
// starts an engine with otherwise identical settings.
ZRKUserPreference preferenceWith(int sampleRate) {
  ZRKUserPreference preference;
  preference.sampleRateInt = sampleRate;
  return preference;
}

TEST(EngineStartTest, PortZeroMeansTheDefaultPort) {
  // Zero, a negative value and 70000 are all expected to fall back to 20101, while an in-range
  // 30000 passes through unchanged.
  EXPECT_EQ(ZRKAudioHandler::udpPortFromPreference(0), 20101);
  EXPECT_EQ(ZRKAudioHandler::udpPortFromPreference(-5), 20101);
  EXPECT_EQ(ZRKAudioHandler::udpPortFromPreference(70000), 20101);
  EXPECT_EQ(ZRKAudioHandler::udpPortFromPreference(30000), 30000);
}

TEST(EngineStartTest, HostNameAndAnnouncement) {
  EXPECT_EQ(ZRKAudioHandler::announcedHostName("Studio-Mac.local"), "Studio Mac");
  // Every ".local" is dropped, not only a trailing one, and each remaining hyphen becomes a space:
  // "a.local-b.local" gives "a" and "b" joined by one space.
  EXPECT_EQ(ZRKAudioHandler::announcedHostName("a.local-b.local"), "a b");
  EngineHarness harness(ZRKUserPreference{}, Aes256GcmBackend::Automatic, std::string("Tom-&-Jerry.local"));
  EXPECT_EQ(harness.engine->hostName(), "Tom & Jerry");
  // The ampersand in the host name must be escaped as &amp; inside the discovery XML.
  EXPECT_EQ(harness.engine->discoveryString(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><info><hostname>Tom &amp; Jerry</hostname></info>");
}

TEST(EngineStartTest, TablesAndRuntimeStateStartAtTheirDefaults) {
  EngineHarness harness;
  const auto tables = harness.engine->tables();
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->channelCount, 128);
  for (int c = 0; c < kChannelCount; ++c) {
    EXPECT_EQ(tables->inputMap[c], -1);
    EXPECT_EQ(tables->outputMap[c], -1);
    EXPECT_EQ(tables->ifbMap[c], -1);
    EXPECT_EQ(tables->inputGain[c], 1.0f);
    EXPECT_EQ(tables->outputGain[c], 1.0f);
    EXPECT_EQ(tables->ifbLevel[c], 1.0f);
    EXPECT_EQ(tables->ifbDuckLevel[c], 1.0f);
    EXPECT_FLOAT_EQ(tables->gateLevel[c], 0.000488f);
    EXPECT_EQ(tables->channelGPIO[c], 0);
    // Every tone is off right after start.
    EXPECT_EQ(harness.engine->runtimeState().tonePosition[c].load(), 960);
    EXPECT_EQ(harness.engine->runtimeState().toneCount[c].load(), 500);
    EXPECT_EQ(harness.engine->runtimeState().ifbDuckActive[c].load(), 0);
  }
  // Each group's slot list is expected to hold only -1, meaning no channel is assigned.
  for (const auto& slots : tables->groupChannels) {
    for (int slot : slots) EXPECT_EQ(slot, -1);
  }
  for (int f = 0; f < kFeedCount; ++f) EXPECT_EQ(tables->feedSource[f], -1);
  EXPECT_EQ(tables->defaultFeedIndex, -1);
  EXPECT_EQ(harness.engine->runtimeState().tickCounter.load(), 0);
}

TEST(EngineStartTest, PublishedTablesReplaceTheSnapshotWhileOldReadersKeepTheirs) {
  EngineHarness harness;
  const auto before = harness.engine->tables();
  // The copy keeps every field of the current snapshot, so the only difference after publishing is
  // the channel count.
  auto changed = std::make_shared<EngineTables>(*before);
  changed->channelCount = 6;
  harness.engine->publishTables(changed);
  EXPECT_EQ(harness.engine->tables()->channelCount, 6);
  // A reader that took the snapshot before publishTables still holds 128, because the shared
  // pointer keeps the old tables alive.
  EXPECT_EQ(before->channelCount, 128);
}

TEST(EngineStartTest, TestToneIsTwentyCyclesAtHalfScale) {
  const auto& tone = testToneTable();
  EXPECT_EQ(tone[0], 0.0f);
  // Twenty cycles of 48 samples fill the 960-sample table; a peak of 0.5 is half scale.
  EXPECT_FLOAT_EQ(tone[12], 0.5f);  // a quarter cycle of 48 samples
  EXPECT_FLOAT_EQ(tone[36], -0.5f);
  EXPECT_NEAR(tone[48], 0.0f, 1e-6f);
  // Index 924 is 19 whole cycles (912) plus 12, so it must repeat the first quarter-cycle peak.
  EXPECT_FLOAT_EQ(tone[960 - 36], tone[12]);
}

// Starting at either rate sets the restart flag; after clearing it, the same rate leaves it clear
// and the other rate sets it again.
TEST(EngineStartTest, AudioDevicesAreMarkedForRestartWhateverTheRate) {
  for (int rate : {44100, 48000}) {
    SCOPED_TRACE(rate);
    EngineHarness harness(preferenceWith(rate));
    EXPECT_EQ(harness.engine->systemSampleRate(), rate);
    EXPECT_TRUE(harness.engine->newAudioDevices());
    harness.engine->clearNewAudioDevices();
    harness.engine->newSampleRate(rate);
    EXPECT_FALSE(harness.engine->newAudioDevices());
    harness.engine->newSampleRate(rate == 44100 ? 48000 : 44100);
    EXPECT_TRUE(harness.engine->newAudioDevices());
  }
}

TEST(EngineStartTest, DeviceChoiceAndSwitchesAreCopied) {
  ZRKUserPreference preference;
  // An empty device name must reach the engine as an empty string.
  preference.audioInputDevice = "";
  preference.audioOutputDevice = "Speakers";
  preference.ullMode = true;
  preference.hogMode = true;
  preference.anonymousListAccess = true;
  preference.serverName = "Stage";
  preference.interface = "any";
  EngineHarness harness(preference);
  EXPECT_EQ(harness.engine->recordDeviceName(), "");
  EXPECT_EQ(harness.engine->playbackDeviceName(), "Speakers");
  EXPECT_TRUE(harness.engine->ullMode());
  EXPECT_TRUE(harness.engine->hogMode());
  EXPECT_TRUE(harness.engine->anonymousListAccess());
  EXPECT_EQ(harness.engine->serverName(), "Stage");
  EXPECT_EQ(harness.engine->networkInterface(), "any");
}

TEST(EngineStartTest, UserChangeSeedIsTheClockSecondsLowByte) {
  EngineHarness harness;  // the manual clock starts at 1000 s
  // With the manual clock at 1000 s, the expected seed is 1000 % 256 = 232.
  EXPECT_EQ(harness.engine->userChange(), 1000 % 256);
}

TEST(EngineStartTest, TwoStartsHaveTwoServerKeys) {
  EngineHarness first;
  EngineHarness second;
  // Each start must create its own server key pair, so two harnesses never share a public key.
  EXPECT_NE(first.engine->serverPublicKey(), second.engine->serverPublicKey());
}

TEST(EngineStartTest, AesImplementationFollowsTheChoice) {
  EngineHarness automatic;
  // The automatic choice depends on the host CPU; this expectation holds only on machines with AES
  // instructions.
  EXPECT_FALSE(automatic.engine->useCryptoWrapper());  // this machine has AES instructions
  EngineHarness wrapper(ZRKUserPreference{}, Aes256GcmBackend::CryptoWrapper);
  EXPECT_TRUE(wrapper.engine->useCryptoWrapper());
  EXPECT_STREQ(wrapper.engine->aes().name(), "CryptoWrapper");
}

TEST(EngineStartTest, CodecBannerGoesToTheSystemLogUnderItsOwnName) {
  std::mutex mutex;
  std::vector<std::pair<SystemLog::Level, std::string>> lines;
  // The observer may be called from engine threads, so every append to lines is made under the
  // mutex.
  SystemLog::shared().setObserver([&](SystemLog::Level level, const std::string& line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(level, line);
  });
  { EngineHarness harness; }
  SystemLog::shared().setObserver(nullptr);
  std::lock_guard lock(mutex);
  const auto banner = std::find_if(lines.begin(), lines.end(),
                                   [](const auto& entry) { return entry.second.find("Audio Library") == 0; });
  ASSERT_NE(banner, lines.end());
  EXPECT_EQ(banner->first, SystemLog::Level::Notice);
  // The banner must start with "Audio Library" and must not name libopus anywhere.
  EXPECT_EQ(banner->second.find("libopus"), std::string::npos);
}

// ---- Reports ----------------------------------------------------------------

TEST(EngineReportTest, TallyCountChangesOnlyThoseEntriesAndReportsAll) {
  EngineHarness harness;
  std::vector<std::uint8_t> first(128, 2);
  // All 128 entries are set to 2 first, so the 16-entry update changes only the first 16.
  harness.engine->setTally(first, 128);
  std::vector<std::uint8_t> update(16, 1);
  harness.engine->setTally(update, 16);
  harness.main.drain();
  ASSERT_EQ(harness.delegate.tallies.size(), 2u);
  const auto& [tally, count] = harness.delegate.tallies[1];
  // The report always carries the full array count, not the size of the update.
  EXPECT_EQ(count, 128);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(tally[i], i < 16 ? 1 : 2) << i;
  EXPECT_EQ(harness.engine->tally(15), 1);
  EXPECT_EQ(harness.engine->tally(16), 2);
  EXPECT_EQ(harness.engine->tally(128), 0);  // outside the array
}

TEST(EngineReportTest, TallyCountIsBoundedByWhatWasGiven) {
  EngineHarness harness;
  std::vector<std::uint8_t> four(4, 1);
  // Only the four given entries are copied; entry 4 stays 0 in the reported array.
  harness.engine->setTally(four, 500);  // more than given: only the four entries
  harness.engine->setTally(four, -3);
  harness.main.drain();
  // The negative count still produces a second report.
  ASSERT_EQ(harness.delegate.tallies.size(), 2u);
  EXPECT_EQ(harness.delegate.tallies[0].first[3], 1);
  EXPECT_EQ(harness.delegate.tallies[0].first[4], 0);
}

TEST(EngineReportTest, ReportsFromOtherThreadsArriveOnTheMainThread) {
  EngineHarness harness;
  harness.waitUntilListening();  // the socket's own log line comes first
  // Waiting first keeps the socket's log line out of the range that the later log assertions index
  // from logBefore.
  const std::size_t logBefore = harness.delegate.logSnapshot().size();
  std::thread worker([&] {
    harness.engine->setUIUserStatus("Anna", 1);
    harness.engine->tallyStatus(2);
    harness.engine->gpioStatus(1);
    harness.engine->reportMessage("tally says hello");
    harness.engine->setUIToneStopped(7);
    harness.engine->setUIAudioError("device failed");
    // The audio failure word is set at once, on this thread.
    EXPECT_EQ(harness.delegate.audioErrors.load(), 1);
    EXPECT_TRUE(harness.engine->audioError());
  });
  worker.join();
  // Nothing has run yet, because the reports wait on the main executor until drain.
  EXPECT_TRUE(harness.delegate.userStatuses.empty());  // not yet: queued for the main thread
  harness.main.drain();
  // Zero here shows every queued report ran on the main thread.
  EXPECT_EQ(harness.delegate.offMainThreadReports.load(), 0);
  ASSERT_EQ(harness.delegate.userStatuses.size(), 1u);
  EXPECT_EQ(harness.delegate.userStatuses[0], std::make_pair(std::string("Anna"), 1));
  EXPECT_EQ(harness.delegate.tallyStatuses, std::vector<int>{2});
  EXPECT_EQ(harness.delegate.gpioStatuses, std::vector<int>{1});
  EXPECT_EQ(harness.delegate.tonesStopped, std::vector<int>{7});
  const auto log = harness.delegate.logSnapshot();
  // The tally message and the audio error text each add one log line, in the order they were
  // raised.
  ASSERT_EQ(log.size(), logBefore + 2);
  EXPECT_EQ(log[logBefore], "tally says hello");
  EXPECT_EQ(log[logBefore + 1], "device failed");
}

TEST(EngineReportTest, ReportsOnTheMainThreadRunAtOnce) {
  EngineHarness harness;
  harness.engine->setUIUserStatus("Ben", 0);
  // A call made on the main thread is delivered without any drain.
  EXPECT_EQ(harness.delegate.userStatuses.size(), 1u);
}

TEST(EngineReportTest, ProcessNameForPid) {
  // /proc/self/comm holds the running process's own short name, the expected answer for getpid().
  std::ifstream comm("/proc/self/comm");
  std::string ownName;
  std::getline(comm, ownName);
  EXPECT_EQ(ZRKAudioHandler::processNameForPID(::getpid()), ownName);
  EXPECT_EQ(ZRKAudioHandler::processNameForPID(0), "Unknown");
  EXPECT_EQ(ZRKAudioHandler::processNameForPID(-1), "Unknown");
  // PID 0, a negative PID and an unused large PID are each expected to give "Unknown".
  EXPECT_EQ(ZRKAudioHandler::processNameForPID(0x7FFFFFF0), "Unknown");
}

}  // namespace
}  // namespace talvo::testing
