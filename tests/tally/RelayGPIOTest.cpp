// The relay-module client against modules on 127.0.0.1: the commands each
// module gets, the counts behind them, failing and recovering with a manual
// clock, and answers that must not count.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "GPIOTestSupport.h"
#include "platform/Clock.h"
#include "tally/ZRKAdamRelayGPIO.h"

namespace talvo::testing {
namespace {

class RelayGPIOTest : public ::testing::Test {
 protected:
  RelayGPIOTest() {
    environment.relayLocalAddress = "127.0.0.1";
    // Module k of base 127.0.0.1 is 127.0.0.(1 + k); each is a peer of its
    // own on 127.0.0.1.
    environment.relayModuleEndpoint = [this](const std::string& address) -> std::optional<udp::endpoint> {
      std::lock_guard lock(askedMutex);
      asked.insert(address);
      const auto it = modulePorts.find(address);
      if (it == modulePorts.end()) return std::nullopt;
      return udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), it->second);
    };
    modulePorts = {{"127.0.0.1", module0.port()}, {"127.0.0.2", module1.port()}};
  }
  ~RelayGPIOTest() override {
    if (relay) relay->stop();
  }

  using udp = boost::asio::ip::udp;

  void start(const std::string& address = "127.0.0.1", int type = 0) {
    relay = std::make_shared<ZRKAdamRelayGPIO>(reporter, environment);
    relay->start({address, 9800, type, false});
    relay->flush();
  }
  // Outputs 2 and 7 in use: two modules.
  void useOutputs(std::initializer_list<int> outputs) {
    GPIOUsage used{};
    for (int output : outputs) used[static_cast<std::size_t>(output - 1)] = 1;
    relay->setUsedGPIO(used);
  }
  // Runs the state machine `runs` times (250 ms each).
  void run(int runs = 1) {
    for (int i = 0; i < runs; ++i) clock.advance(250ms);
  }
  // Opens the socket and sends the first round; waits until both modules
  // have it and their answers were taken.
  void openAndSendFirstRound(int modules = 1) {
    run(2);
    ASSERT_TRUE(module0.waitForCount(1));
    if (modules > 1) {
      ASSERT_TRUE(module1.waitForCount(1));
    }
    ASSERT_TRUE(reporter.waitForStatus(1));
  }
  // Waits (real time, for the modules' I/O) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kGPIOPeerWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Waits until module 0 received everything the client sent it.
  void settle() {
    relay->flush();
    ASSERT_TRUE(module0.waitForCount(relay->sentSnapshot(0)));
  }
  // Waits for the answer to the last round, then runs once: a new round.
  void nextRound() {
    ASSERT_TRUE(eventually([&] { return relay->stateSnapshot() == 1; }));
    const auto before = relay->sentSnapshot(0);
    run();
    ASSERT_GT(relay->sentSnapshot(0), before);
    settle();
  }

  IoContextPool pool{2};
  ManualClock clock;
  RecordingGPIO reporter;
  RelayModulePeer module0;
  RelayModulePeer module1;
  GPIOEnvironment environment{pool, clock};
  std::map<std::string, std::uint16_t> modulePorts;
  std::mutex askedMutex;
  std::set<std::string> asked;
  std::shared_ptr<ZRKAdamRelayGPIO> relay;
};

TEST_F(RelayGPIOTest, EachModuleGetsItsSixRelaysAsOneCommand) {
  start();
  useOutputs({2, 7});
  relay->addRemoveGPIO(2, true);  // a login holds output 2: sent with the next round
  openAndSendFirstRound(2);
  EXPECT_EQ(module0.commands().front(), relayText(0x02));
  EXPECT_EQ(module1.commands().front(), relayText(0x00));

  // Talk switches output 7 on: both modules get their command at once.
  const auto before0 = module0.count();
  const auto before1 = module1.count();
  relay->setGPIO(7, true);
  ASSERT_TRUE(module1.waitForCount(before1 + 1));
  ASSERT_TRUE(module0.waitForCount(before0 + 1));
  EXPECT_EQ(module1.commands().back(), relayText(0x01));
  EXPECT_EQ(module0.commands().back(), relayText(0x02));
  EXPECT_EQ(relay->totalUnitsSnapshot(), 2);
}

TEST_F(RelayGPIOTest, NoUsedOutputStillAddressesOneModuleWithMaskZero) {
  start();
  run(2);
  ASSERT_TRUE(module0.waitForCount(1));
  EXPECT_EQ(module0.commands().front(), relayText(0x00));
  relay->flush();
  EXPECT_EQ(module1.count(), 0u);
  std::lock_guard lock(askedMutex);
  EXPECT_EQ(asked, (std::set<std::string>{"127.0.0.1"}));
}

TEST_F(RelayGPIOTest, ModuleAddressesNeverRunPastTwoFiftyFour) {
  modulePorts = {{"127.0.0.253", module0.port()}, {"127.0.0.254", module1.port()}};
  start("127.0.0.253");
  useOutputs({127});  // 22 modules wanted
  relay->setGPIO(127, true);
  openAndSendFirstRound(2);
  relay->flush();
  {
    std::lock_guard lock(askedMutex);
    EXPECT_EQ(asked, (std::set<std::string>{"127.0.0.253", "127.0.0.254"}));
  }
  EXPECT_EQ(relay->totalUnitsSnapshot(), 22);
}

TEST_F(RelayGPIOTest, ManyLoginsAndTalkOnSharedOutputs) {
  start();
  useOutputs({1, 2, 3});
  openAndSendFirstRound();
  struct Step {
    const char* what;
    std::function<void()> act;
    std::uint8_t mask;  // module 0 after the step
  };
  const std::vector<Step> steps = {
      {"two logins on output 1", [&] { relay->addRemoveGPIO(1, true), relay->addRemoveGPIO(1, true); }, 0x01},
      {"talk on output 1 does not switch it", [&] { relay->setGPIO(1, true); }, 0x01},
      {"talk ends: still held by both", [&] { relay->setGPIO(1, false); }, 0x01},
      {"one leaves", [&] { relay->addRemoveGPIO(1, false); }, 0x01},
      {"talk on output 3", [&] { relay->setGPIO(3, true); }, 0x05},
      {"a login on output 3 during its talk", [&] { relay->addRemoveGPIO(3, true); }, 0x05},
      {"talk on 3 ends: the login holds it", [&] { relay->setGPIO(3, false); }, 0x05},
      {"talk on output 1 ends with one login: off", [&] { relay->setGPIO(1, false); }, 0x04},
      {"the last login on 1 leaves: stays off", [&] { relay->addRemoveGPIO(1, false); }, 0x04},
      {"both leave output 3", [&] { relay->addRemoveGPIO(3, false), relay->addRemoveGPIO(3, false); }, 0x00},
      {"output 0 and 128 are ignored",
       [&] { relay->setGPIO(0, true), relay->setGPIO(128, true), relay->addRemoveGPIO(128, true); }, 0x00},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    // The next round sends what the counts say now.
    nextRound();
    EXPECT_EQ(module0.commands().back(), relayText(step.mask));
  }
}

TEST_F(RelayGPIOTest, SilentModulesFailAndANewSocketRecoversWithTheManualClock) {
  start();
  useOutputs({2});
  relay->addRemoveGPIO(2, true);
  openAndSendFirstRound();
  const std::uint16_t firstSocket = module0.clientPort();

  module0.setAnswering(false);
  module1.setAnswering(false);
  // The first unanswered round starts the 5 s wait.
  nextRound();
  ASSERT_TRUE(module1.waitForCount(relay->sentSnapshot(1)));
  const auto unanswered = module0.count();
  const auto sentAt = clock.nowSeconds();
  EXPECT_EQ(relay->stateSnapshot(), 2);
  run(19);  // 4.75 s after the last send: still waiting
  EXPECT_EQ(relay->stateSnapshot(), 2);
  EXPECT_EQ(reporter.statuses().back(), 1);
  run();  // 5 s: failing, socket closed
  ASSERT_TRUE(reporter.waitForStatus(2));
  EXPECT_EQ(relay->stateSnapshot(), 3);
  EXPECT_GE(clock.nowSeconds() - sentAt, 5.0);
  EXPECT_EQ(module0.count(), unanswered) << "nothing is sent while failed";

  // 10 s after that send: a fresh socket, a new round.
  module0.setAnswering(true);
  module1.setAnswering(true);
  while (clock.nowSeconds() - sentAt < 10.0) run();
  run(2);
  ASSERT_TRUE(module0.waitForCount(unanswered + 1));
  EXPECT_EQ(module0.commands().back(), relayText(0x02)) << "the counts survive the failure";
  ASSERT_TRUE(reporter.waitForStatus(1));
  EXPECT_NE(module0.clientPort(), firstSocket) << "the round went out from a new socket";
  EXPECT_EQ(reporter.statuses(), (std::vector<int>{1, 2, 1}));
}

TEST_F(RelayGPIOTest, OnlyAModulesOwnAddressAndPortAnswer) {
  start();
  useOutputs({2});
  openAndSendFirstRound();
  module0.setAnswering(false);
  module1.setAnswering(false);
  nextRound();
  const std::uint16_t client = module0.clientPort();
  ASSERT_NE(client, 0);
  const auto sentAt = clock.nowSeconds();

  // A stranger on another port, an empty datagram from the module, and a
  // module that was never addressed (module 1: one module in use), all
  // taken by the client before each run: none counts, and the modules
  // fail 5 s after the last send as if nothing had come.
  RelayModulePeer stranger;
  for (int k = 0; k < 19; ++k) {
    const auto received = relay->receivedSnapshot();
    stranger.sendTo(client, "!01\r");
    stranger.sendTo(client, std::string(4000, 'x'));
    module0.sendTo(client, "");
    module1.sendTo(client, "!01\r");
    ASSERT_TRUE(eventually([&] { return relay->receivedSnapshot() >= received + 4; }));
    run();
    EXPECT_EQ(relay->stateSnapshot(), 2);
  }
  run();
  ASSERT_TRUE(reporter.waitForStatus(2));
  EXPECT_EQ(relay->stateSnapshot(), 3);
  EXPECT_DOUBLE_EQ(clock.nowSeconds() - sentAt, 5.0);

  // The module itself answers from its own port: counted.
  module0.setAnswering(true);
  while (clock.nowSeconds() - sentAt < 10.0) run();
  run(2);
  ASSERT_TRUE(reporter.waitForStatus(1));
  EXPECT_EQ(reporter.statuses(), (std::vector<int>{1, 2, 1}));
}

TEST_F(RelayGPIOTest, AnIdleClientSendsNothingAndNewSettingsReportZero) {
  start("127.0.0.1", 1);  // the display client's type
  useOutputs({2});
  relay->setGPIO(2, true);
  run(8);
  relay->flush();
  EXPECT_FALSE(relay->activeSnapshot());
  EXPECT_EQ(module0.count(), 0u);
  EXPECT_TRUE(reporter.statuses().empty());

  relay->newGPIOSettings({"127.0.0.1", 9800, 0, false});
  relay->flush();
  EXPECT_TRUE(relay->activeSnapshot());
  // Status 0 was the last status already: no report.
  EXPECT_TRUE(reporter.statuses().empty());
  // The idle client's next run, at most 5 s on, opens the socket.
  run(20);
  ASSERT_TRUE(module0.waitForCount(1));
  ASSERT_TRUE(reporter.waitForStatus(1));
  EXPECT_EQ(module0.commands().front(), relayText(0x02));
  relay->newGPIOSettings({"127.0.0.1", 9800, 0, false});
  relay->flush();
  // The new settings report 0 at once; a round still in flight from the
  // runs above may be answered afterwards and report the live link again.
  const auto statuses = reporter.statuses();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], 1);
  EXPECT_EQ(statuses[1], 0);
  for (std::size_t i = 2; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 1);
}

TEST_F(RelayGPIOTest, AnAddressThatIsNoIPv4AddressSendsNothing) {
  start("relays.example");
  useOutputs({1});
  relay->setGPIO(1, true);
  run(12);
  relay->flush();
  EXPECT_EQ(relay->stateSnapshot(), 0);
  EXPECT_EQ(module0.count(), 0u);
  std::lock_guard lock(askedMutex);
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace talvo::testing
