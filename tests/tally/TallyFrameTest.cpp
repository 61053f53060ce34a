// The frame every tally client shares: status reported only on change, the
// tally array reported only when a message changed it (or the whole array
// once after activation), nothing after stop, and the engine's reporters
// that pass on only what the configured type's client says.

#include <gtest/gtest.h>

#include "../engine/EngineTestSupport.h"
#include "TallyTestSupport.h"
#include "engine/TallyClient.h"

namespace talvo::testing {
namespace {

// A client whose "source" is the test: messages are handed in directly.
class ScriptedTallyClient final : public TallyClientFrame {
 public:
  ScriptedTallyClient(ZRKTallyProtocol& delegate, const TallyEnvironment& environment, std::vector<int> types)
      : TallyClientFrame(delegate, environment, "test.scripted", std::move(types)) {}

  // One message from the source: these entries, then status 1.
  void deliver(std::vector<std::pair<int, std::uint8_t>> message) {
    queue_.sync([&] {
      if (!currentlyActive_) return;
      setErrorStatus(1);
      bool changed = false;
      for (const auto& [index, value] : message) changed |= writeEntry(index, value);
      reportTally(changed);
    });
  }
  void fail() {
    queue_.sync([&] { setErrorStatus(2); });
  }
  int activations = 0;

 protected:
  void initialise(const TallySettings& initial) override { setRunState(initial.type); }
  void applySettings(const TallySettings& settings) override {
    setErrorStatus(0);
    setRunState(settings.type);
  }
  void shutdown() override {}

 private:
  void setRunState(int type) {
    if (runsForType(type)) {
      if (!currentlyActive_) {
        currentlyActive_ = true;
        ++activations;
        beginRun();
      }
    } else {
      currentlyActive_ = false;
    }
  }
};

class TallyFrameTest : public ::testing::Test {
 protected:
  IoContextPool pool{2};
  ManualClock clock;
  RecordingTally delegate;
  std::shared_ptr<ScriptedTallyClient> client =
      std::make_shared<ScriptedTallyClient>(delegate, loopbackEnvironment(pool, clock), std::vector<int>{0, 2});

  void startWithType(int type) {
    client->start({"", 0, type});
    client->queue().sync([] {});
  }
};

TEST_F(TallyFrameTest, StatusIsReportedOnlyWhenItChanges) {
  startWithType(0);
  client->deliver({});
  client->deliver({});
  client->fail();
  client->fail();
  client->deliver({});
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1, 2, 1}));

  // New settings report 0 once; a second application finds 0 already shown.
  client->newTallySettings({"", 0, 0});
  client->newTallySettings({"", 0, 0});
  client->queue().sync([] {});
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1, 2, 1, 0}));
  // A working source reports 1 again only when it next answers.
  client->deliver({});
  EXPECT_EQ(delegate.statuses().back(), 1);
}

TEST_F(TallyFrameTest, FirstMessageOfARunReportsTheWholeArrayLaterOnlyChanges) {
  startWithType(2);
  client->deliver({});  // nothing set, still the whole array once
  ASSERT_EQ(delegate.tallyCount(), 1u);
  EXPECT_EQ(delegate.lastTally(), TallyEntries{});
  EXPECT_EQ(delegate.counts().back(), 128);

  client->deliver({{3, 1}});
  client->deliver({{3, 1}});  // changes nothing: no report
  ASSERT_EQ(delegate.tallyCount(), 2u);
  EXPECT_EQ(delegate.lastTally(), entries({{3, 1}}));

  client->deliver({{3, 1}, {7, 2}});
  ASSERT_EQ(delegate.tallyCount(), 3u);
  EXPECT_EQ(delegate.lastTally(), entries({{3, 1}, {7, 2}}));
}

TEST_F(TallyFrameTest, ReactivationStartsFromACleanArray) {
  startWithType(0);
  client->deliver({{1, 1}});
  client->newTallySettings({"", 0, 5});  // another client's type: idle
  client->deliver({{1, 2}});             // an idle client takes nothing
  client->newTallySettings({"", 0, 2});
  client->queue().sync([] {});
  EXPECT_EQ(client->activations, 2);
  EXPECT_EQ(client->tallySnapshot(), TallyEntries{});
  // The source still shows entry 1 on program: the first message reports
  // it even though the client had entry 1 on program before it went idle.
  client->deliver({{1, 1}});
  EXPECT_EQ(delegate.lastTally(), entries({{1, 1}}));
  EXPECT_EQ(delegate.tallyCount(), 2u);
}

TEST_F(TallyFrameTest, NothingIsReportedAfterStop) {
  startWithType(0);
  client->deliver({{4, 1}});
  const auto tallies = delegate.tallyCount();
  const auto statuses = delegate.statuses().size();
  client->stop();
  client->stop();  // twice is harmless
  client->deliver({{4, 2}});
  client->fail();
  client->newTallySettings({"", 0, 0});
  client->queue().sync([] {});
  EXPECT_EQ(delegate.tallyCount(), tallies);
  EXPECT_EQ(delegate.statuses().size(), statuses);
}

// The engine end of the frame: each client's reporter, the clearing on a
// change of type, and the factory called once at start.
class EngineTallyTest : public ::testing::Test {
 protected:
  EngineTallyTest() {
    ZRKUserPreference preference;
    preference.tallyType = 1;
    preference.tallyIPAddress = "10.1.2.3";
    engine = std::make_unique<ZRKAudioHandler>(
        &delegate, preference,
        EngineEnvironment{.mainExecutor = main,
                          .ioPool = pool,
                          .clock = clock,
                          .hostName = std::string("tally-host"),
                          .bindAddress = boost::asio::ip::make_address("127.0.0.1"),
                          .udpPort = std::uint16_t{0},
                          .tallyClientFactory = [this](TallyReporterSource& reporters, const TallySettings& initial) {
                            ++factoryCalls;
                            initialSettings = initial;
                            TallyEnvironment environment = loopbackEnvironment(pool, clock);
                            switcher = std::make_shared<ScriptedTallyClient>(reporters.reporterForTypes({1}),
                                                                             environment, std::vector<int>{1});
                            listener = std::make_shared<ScriptedTallyClient>(reporters.reporterForTypes({5}),
                                                                             environment, std::vector<int>{5});
                            switcher->start(initial);
                            listener->start(initial);
                            TallyClientList list;
                            list.push_back(makeTallyClientHandle(switcher));
                            list.push_back(makeTallyClientHandle(listener));
                            return list;
                          }});
    switcher->queue().sync([] {});
    listener->queue().sync([] {});
  }
  ~EngineTallyTest() override {
    engine.reset();
    main.drain();
  }

  TallyEntries engineTally() const {
    TallyEntries tally{};
    for (int i = 0; i < 128; ++i) tally[static_cast<std::size_t>(i)] = engine->tally(i);
    return tally;
  }
  void switchTo(int type) {
    ZRKUserPreference preference;
    preference.tallyType = type;
    engine->applyTallySettings(preference);
    switcher->queue().sync([] {});
    listener->queue().sync([] {});
    main.drain();
  }

  IoContextPool pool{2};
  HeadlessMainExecutor main;
  ManualClock clock;
  RecordingDelegate delegate{main};
  int factoryCalls = 0;
  TallySettings initialSettings;
  std::shared_ptr<ScriptedTallyClient> switcher;
  std::shared_ptr<ScriptedTallyClient> listener;
  std::unique_ptr<ZRKAudioHandler> engine;
};

TEST_F(EngineTallyTest, FactoryRunsOnceWithThePreferenceSettings) {
  EXPECT_EQ(factoryCalls, 1);
  EXPECT_EQ(initialSettings.address, "10.1.2.3");
  EXPECT_EQ(initialSettings.port, 20110);
  EXPECT_EQ(initialSettings.type, 1);
  EXPECT_TRUE(switcher->activeSnapshot());
  EXPECT_FALSE(listener->activeSnapshot());
  switchTo(5);
  switchTo(1);
  EXPECT_EQ(factoryCalls, 1);
}

TEST_F(EngineTallyTest, OnlyTheConfiguredTypesClientReaches) {
  switcher->deliver({{0, 1}, {1, 2}});
  main.drain();
  EXPECT_EQ(engineTally(), entries({{0, 1}, {1, 2}}));
  ASSERT_FALSE(delegate.tallies.empty());
  EXPECT_EQ(delegate.tallies.back().first[1], 2);

  // A client of another type is dropped by its reporter even when it
  // believes itself active (as a late callback of a switched-off client).
  listener->newTallySettings({"", 0, 5});  // the client thinks it runs; the engine still has type 1
  listener->deliver({{0, 2}, {9, 1}});
  main.drain();
  EXPECT_EQ(engineTally(), entries({{0, 1}, {1, 2}}));
  EXPECT_EQ(delegate.tallyStatuses, (std::vector<int>{1}));
}

TEST_F(EngineTallyTest, ChangingTheTypeClearsTheArrayAndTheNewSourceRules) {
  switcher->deliver({{0, 1}, {1, 2}});
  switchTo(5);
  EXPECT_EQ(engineTally(), TallyEntries{});
  EXPECT_EQ(delegate.tallies.back().first, TallyEntries{});
  EXPECT_FALSE(switcher->activeSnapshot());
  EXPECT_TRUE(listener->activeSnapshot());

  // The switcher is idle now: whatever it still says changes nothing.
  switcher->deliver({{2, 1}});
  main.drain();
  EXPECT_EQ(engineTally(), TallyEntries{});

  listener->deliver({{6, 2}});
  main.drain();
  EXPECT_EQ(engineTally(), entries({{6, 2}}));

  // Back to the switcher, whose source still shows entry 0 on program: it
  // reaches the engine though the client had it before.
  switchTo(1);
  EXPECT_EQ(engineTally(), TallyEntries{});
  switcher->deliver({{0, 1}});
  main.drain();
  EXPECT_EQ(engineTally(), entries({{0, 1}}));
}

TEST_F(EngineTallyTest, SameTypeKeepsTheArray) {
  switcher->deliver({{3, 1}});
  main.drain();
  const auto reports = delegate.tallies.size();
  ZRKUserPreference preference;
  preference.tallyType = 1;
  preference.tallyIPAddress = "10.1.2.3";
  engine->applyTallySettings(preference);
  switcher->queue().sync([] {});
  main.drain();
  EXPECT_EQ(engineTally(), entries({{3, 1}}));
  EXPECT_EQ(delegate.tallies.size(), reports);
}

}  // namespace
}  // namespace talvo::testing
