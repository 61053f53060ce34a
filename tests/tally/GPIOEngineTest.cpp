// The GPIO clients as the engine drives them: made once at start from the
// preference, counting logins, switched by channel talk in the mixing tick,
// falling back when users leave, and handed new settings by the engine.
// Protocol clients log in and talk on 127.0.0.1; relay modules answer on
// UDP and a TSL 3.1 receiver takes the display messages over TCP.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "../engine/AudioTestSupport.h"
#include "../engine/SessionTestSupport.h"
#include "GPIOTestSupport.h"
#include "engine/audio/OpusCodec.h"
#include "tally/ZRKAdamRelayGPIO.h"
#include "tally/ZRKTSL31GPIO.h"

namespace talvo::testing {
namespace {

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kGPIOPeerWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ann owns output 2 and talks on channel 0, which switches output 7; ben,
// cat and dan share output 3 with channel 1.
TestConfiguration gpioConfiguration() {
  TestConfiguration config = TestConfiguration::standard();
  ZRKConfiguredUser ann = account("ann", "talk1111", 11, {membership(0, 0x03, 0x03)});
  ann.setDisplayName("Ann Producer");
  ann.setGpioIDNumber(2);
  config.users.push_back(ann);
  for (const auto& [name, password, id] : std::vector<std::tuple<std::string, std::string, int>>{
           {"ben", "shar2222", 12}, {"cat", "shar3333", 13}, {"dan", "shar4444", 14}}) {
    ZRKConfiguredUser user = account(name, password, id, {membership(0, 0x02, 0x03)});
    user.setGpioIDNumber(3);
    config.users.push_back(user);
  }
  config.channels[0].setGpioIDNumber(7);
  config.channels[1].setGpioIDNumber(3);
  return config;
}

// One talker's coded tone on the channels of `transmitMask`.
class Talker {
 public:
  Talker(TalvoClient& client, std::uint8_t transmitMask)
      : client_(client), mask_(transmitMask), tone_(sineWave(1000.0, kFrameLength * 2, 0.5f)) {}
  bool send() {
    std::array<std::uint8_t, 600> payload{};
    const int length =
        coder_.encode(std::span<const float>(tone_).subspan((sequence_ % 2) * kFrameLength, kFrameLength), payload);
    if (length <= 0) return false;
    ClientHeaderFields fields;
    fields.sequence = sequence_;
    fields.timeStamp = static_cast<std::uint32_t>(sequence_) * kFrameLength;
    fields.latency = 3;
    fields.transmitMask = mask_;
    ++sequence_;
    ClientAudio audio;
    audio.payload = std::span<const std::uint8_t>(payload).first(static_cast<std::size_t>(length));
    return client_.sendAudio(fields, audio);
  }
  std::uint16_t sent() const { return sequence_; }

 private:
  TalvoClient& client_;
  std::uint8_t mask_;
  OpusMonoEncoder coder_;
  std::vector<float> tone_;
  std::uint16_t sequence_ = 0;
};

class GPIOEngineTest : public ::testing::Test {
 protected:
  // An engine whose GPIO clients the test can watch: made by the engine's
  // factory call like the server's, kept here as well.
  void startEngine(GPIOSettings settings) {
    GPIOEnvironment environment(pool, gpioClock);
    environment.relayLocalAddress = "127.0.0.1";
    environment.relayModuleEndpoint = [this](const std::string& address) -> std::optional<udp::endpoint> {
      if (address == "127.0.0.1") return module0.endpoint();
      if (address == "127.0.0.2") return module1.endpoint();
      return std::nullopt;
    };
    SessionOptions options;
    options.gpio = std::move(settings);
    options.gpioClientFactory = [this, environment](ZRKGPIOProtocol& relayReporter, ZRKGPIOProtocol& displayReporter,
                                                    const GPIOSettings& initial) {
      ++factoryCalls;
      relay = std::make_shared<ZRKAdamRelayGPIO>(relayReporter, environment);
      display = std::make_shared<ZRKTSL31GPIO>(displayReporter, environment);
      relay->start(initial);
      display->start(initial);
      // Their first timers are armed before the test moves the clock.
      relay->flush();
      display->flush();
      return GPIOClientPair{makeGPIOClientHandle(relay), makeGPIOClientHandle(display)};
    };
    harness = std::make_unique<SessionHarness>(std::move(options), gpioConfiguration());
    harness->engine->startMixingTick();
  }
  std::unique_ptr<TalvoClient> logIn(const std::string& name, const std::string& password) {
    return harness->listener(name, password, 0, 0x03);
  }
  // Talks for `frames` 20 ms frames, the tick running along.
  void talk(Talker& talker, int frames) {
    const auto before = harness->engine->audioReceivePath().packetsProcessed();
    for (int k = 0; k < frames; ++k) {
      ASSERT_TRUE(talker.send());
      ASSERT_TRUE(harness->waitForDecoded(before + static_cast<std::uint64_t>(k) + 1));
      advance();
    }
  }
  // The engine's clock (the tick) and the GPIO clients' clock move on
  // together, 20 ms at a time.
  void advance() {
    harness->clock.advance(20ms);
    gpioClock.advance(20ms);
  }
  void pass(std::chrono::milliseconds span) {
    for (auto done = 0ms; done < span; done += 20ms) advance();
  }
  // Lets time pass, a quarter second at a time, until `done` holds: the
  // relay modules' answers come in real time, and a round goes out only
  // after the last one was answered.
  bool passUntil(const std::function<bool()>& done) {
    for (int k = 0; k < 400 && !done(); ++k) {
      pass(240ms);
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }
  // Takes the user out of the configuration: the intake ends its session.
  void removeUser(const std::string& name) {
    auto& users = harness->configuration.users;
    std::erase_if(users, [&](const ZRKConfiguredUser& user) { return user.userName() == name; });
    harness->configuration.pushTo(*harness->engine);
  }
  int count(int output) { return relay->outputsSnapshot().count(output - 1); }

  using udp = boost::asio::ip::udp;

  ManualClock gpioClock;
  IoContextPool pool{2};
  RelayModulePeer module0;
  RelayModulePeer module1;
  DisplayPeer receiver;
  int factoryCalls = 0;
  std::shared_ptr<ZRKAdamRelayGPIO> relay;
  std::shared_ptr<ZRKTSL31GPIO> display;
  std::unique_ptr<SessionHarness> harness;
};

TEST_F(GPIOEngineTest, ALoginAndTalkDriveTheRelayModules) {
  startEngine({"127.0.0.1", 9800, 0, false});
  ASSERT_EQ(factoryCalls, 1);
  auto ann = logIn("ann", "talk1111");
  pass(500ms);  // the relay client opens its socket and sends its first round
  ASSERT_TRUE(module1.waitForCount(1));

  Talker talker(*ann, 0x01);  // channel 0: output 7
  talk(talker, 25);
  pass(1s);  // the hold ends a quarter second after the last talk
  ann.reset();
  pass(21s);  // ann's session times out in the tick: output 2 falls back
  ASSERT_TRUE(passUntil([&] { return relayChanges(module0.commands()).size() >= 2; }));
  ASSERT_TRUE(passUntil([&] { return relayChanges(module1.commands()).size() >= 3; }));
  pass(1s);
  EXPECT_EQ(relayChanges(module0.commands()), (std::vector<std::string>{relayText(0x02), relayText(0x00)}));
  EXPECT_EQ(relayChanges(module1.commands()),
            (std::vector<std::string>{relayText(0x00), relayText(0x01), relayText(0x00)}));
  EXPECT_EQ(count(2), 0);
  EXPECT_EQ(count(7), 0);
  harness->main.drain();
  ASSERT_FALSE(harness->delegate.gpioStatuses.empty());
  EXPECT_EQ(harness->delegate.gpioStatuses.front(), 1) << "the modules answer";
}

TEST_F(GPIOEngineTest, ALoginAndTalkDriveTheDisplay) {
  startEngine({"127.0.0.1", receiver.port(), 1, false});
  pass(200ms);  // connect
  ASSERT_TRUE(receiver.waitForConnections(1));
  ASSERT_TRUE(eventually([&] { return display->stateSnapshot() == 2; }));
  pass(800ms);  // the round robin shows outputs 2, 3, 5 (alice) and 7 off
  ASSERT_TRUE(receiver.waitForCount(4));

  auto ann = logIn("ann", "talk1111");
  Talker talker(*ann, 0x01);
  talk(talker, 25);
  pass(1s);
  ann.reset();
  pass(21s);
  const std::vector<DisplayPeer::Message> expected = {
      displayFrame(2, false, "Ann Producer"),
      displayFrame(3, false, ""),
      displayFrame(5, false, "Alice A."),
      displayFrame(7, false, ""),
      displayFrame(2, true, "Ann Producer"),
      displayFrame(7, true, ""),
      displayFrame(7, false, ""),
      displayFrame(2, false, "Ann Producer"),
  };
  ASSERT_TRUE(eventually([&] { return displayChanges(receiver.messages()).size() >= expected.size(); }));
  EXPECT_EQ(displayChanges(receiver.messages()), expected);
  harness->main.drain();
  EXPECT_EQ(harness->delegate.gpioStatuses, (std::vector<int>{1}));
}

TEST_F(GPIOEngineTest, ManyLoginsAndTalkShareAnOutput) {
  startEngine({"127.0.0.1", 9800, 0, false});
  auto ben = logIn("ben", "shar2222");
  auto cat = logIn("cat", "shar3333");
  auto dan = logIn("dan", "shar4444");
  EXPECT_EQ(count(3), 3);

  // Talk on channel 1 (output 3) while three logins hold it: no switch.
  Talker talker(*ben, 0x02);
  talk(talker, 15);
  pass(1s);
  EXPECT_EQ(count(3), 3);

  removeUser("cat");
  removeUser("dan");
  EXPECT_EQ(count(3), 1);
  // The relay module shows it: output 3 is bit 2 of module 0.
  const auto lastCommand = [&] {
    relay->flush();
    module0.waitForCount(relay->sentSnapshot(0));
    const auto commands = module0.commands();
    return commands.empty() ? std::string() : commands.back();
  };
  EXPECT_TRUE(passUntil([&] { return lastCommand() == relayText(0x04); }));
  // One login holds it: talk leaves it on, the end of talk switches it off.
  talk(talker, 15);
  EXPECT_EQ(count(3), 1);
  pass(1s);
  EXPECT_EQ(count(3), 0);
  // Talk alone switches it on and off again.
  talk(talker, 15);
  EXPECT_EQ(count(3), 1);
  pass(1s);
  EXPECT_EQ(count(3), 0);
  removeUser("ben");
  EXPECT_EQ(count(3), 0);
  EXPECT_TRUE(passUntil([&] { return lastCommand() == relayText(0x00); }));
}

TEST_F(GPIOEngineTest, NewSettingsReportZeroAndHandOverToTheOtherClient) {
  startEngine({"127.0.0.1", 9800, 0, false});
  pass(500ms);
  ASSERT_TRUE(module0.waitForCount(1));
  ASSERT_TRUE(harness->main.drainUntil([&] { return !harness->delegate.gpioStatuses.empty(); }, 5s));
  EXPECT_EQ(harness->delegate.gpioStatuses, (std::vector<int>{1}));

  ZRKUserPreference preference;
  preference.gpioIPAddress = "127.0.0.1";
  preference.gpioPort = receiver.port();
  preference.gpioType = 1;
  harness->engine->newGPIOIPAddress(preference);
  EXPECT_EQ(harness->engine->currentGPIOType(), 1);
  pass(5s);  // the idle display client's next run connects
  ASSERT_TRUE(receiver.waitForConnections(1));
  ASSERT_TRUE(harness->main.drainUntil([&] { return harness->delegate.gpioStatuses.size() >= 3; }, 5s));
  EXPECT_EQ(harness->delegate.gpioStatuses, (std::vector<int>{1, 0, 1}));
  EXPECT_FALSE(relay->activeSnapshot());
  EXPECT_TRUE(display->activeSnapshot());
  // The relay client sends nothing more once idle.
  relay->flush();
  const auto sent = relay->sentSnapshot(0);
  pass(2s);
  EXPECT_EQ(relay->sentSnapshot(0), sent);
  EXPECT_EQ(factoryCalls, 1);
}

// The engine shows status 0 when the settings change; what the display
// client finds next must replace it, also when the receiver was down before
// the change and stays down after it.
TEST_F(GPIOEngineTest, TheLampEndsOnTheLinksStateAfterASettingsChange) {
  startEngine({"127.0.0.1", refusingPort(), 1, false});
  auto& statuses = harness->delegate.gpioStatuses;
  pass(200ms);
  ASSERT_TRUE(harness->main.drainUntil([&] { return !statuses.empty(); }, 5s));
  EXPECT_EQ(statuses.back(), 2);

  ZRKUserPreference preference;
  preference.gpioIPAddress = "127.0.0.1";
  preference.gpioPort = refusingPort();
  preference.gpioType = 1;
  harness->engine->newGPIOIPAddress(preference);
  ASSERT_TRUE(harness->main.drainUntil([&] { return !statuses.empty() && statuses.back() == 0; }, 5s));
  const std::size_t atChange = statuses.size();
  pass(200ms);  // the next run tries the new port: refused
  ASSERT_TRUE(harness->main.drainUntil([&] { return statuses.size() > atChange; }, 5s));
  EXPECT_EQ(statuses.back(), 2);
  // Every further refusal is shown too.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::size_t before = statuses.size();
    pass(200ms);
    ASSERT_TRUE(harness->main.drainUntil([&] { return statuses.size() > before; }, 5s)) << attempt;
  }
  EXPECT_EQ(std::vector<int>(statuses.begin() + static_cast<std::ptrdiff_t>(atChange), statuses.end()),
            std::vector<int>(statuses.size() - atChange, 2));

  // A receiver that answers on the next change turns the lamp to working.
  preference.gpioPort = receiver.port();
  harness->engine->newGPIOIPAddress(preference);
  pass(200ms);
  ASSERT_TRUE(receiver.waitForConnections(1));
  ASSERT_TRUE(harness->main.drainUntil([&] { return statuses.back() == 1; }, 5s));
  pass(1s);
  display->flush();
  harness->main.drain();
  EXPECT_EQ(statuses.back(), 1);
}

}  // namespace
}  // namespace talvo::testing
