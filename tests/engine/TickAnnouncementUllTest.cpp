// The local announcement in low-latency mode: the tick still runs every
// 10 ms, so the announcement waits 40 ticks instead of 20 to keep its pace.
// It goes to 127.0.0.1 as services.json's "announce" section says, to the
// test's own socket; the ticks run on a manual clock.

#include <gtest/gtest.h>

#include "SessionTestSupport.h"
#include "engine/audio/MixingTick.h"
#include "model/ServiceSettings.h"

namespace talvo::testing {
namespace {

TEST(TickAnnouncementTest, EveryFortyTicksInLowLatencyModeAndTheModeSwitchedEitherWay) {
  IoContextPool pool(2);
  HeadlessMainExecutor main;
  ManualClock clock;
  RecordingDelegate delegate(main);
  boost::asio::io_context context;
  boost::asio::ip::udp::socket listener(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  listener.non_blocking(true);
  const ServiceSettingsResult settings =
      parseServiceSettings(R"({ "announce": { "enabled": true, "address": "127.0.0.1", "port": )" +
                           std::to_string(listener.local_endpoint().port()) + R"( }, "dnssd": { "enabled": false } })");
  ASSERT_TRUE(settings.ok) << settings.error;
  ZRKUserPreference preference;
  preference.ullMode = true;
  std::vector<std::uint64_t> sentAtTick;
  {
    ZRKAudioHandler engine(&delegate, preference,
                           EngineEnvironment{.mainExecutor = main,
                                             .ioPool = pool,
                                             .clock = clock,
                                             .hostName = std::string("ull-host"),
                                             .bindAddress = boost::asio::ip::make_address("127.0.0.1"),
                                             .udpPort = std::uint16_t{0},
                                             .announce = settings.settings.announce,
                                             .mixWorkers = 1});
    ASSERT_TRUE(main.drainUntil([&] { return engine.boundPort() != 0; }, 5s));
    ASSERT_TRUE(engine.ullMode());
    engine.startMixingTick();
    // Runs the tick until it has run `ticks` times in all, noting the tick
    // after which each announcement left.
    auto runUntil = [&](std::uint64_t ticks) {
      while (engine.mixingTick().stats().ticks < ticks) {
        const std::uint64_t before = engine.mixingTick().stats().announcementsSent;
        clock.advance(10ms);
        const MixingTickStats now = engine.mixingTick().stats();
        for (std::uint64_t n = before; n < now.announcementsSent; ++n) sentAtTick.push_back(now.ticks);
      }
    };
    auto switchMode = [&](bool on) {
      ZRKUserPreference changed = preference;
      changed.ullMode = on;
      engine.newAudioDeviceInfo(changed);
      ASSERT_EQ(engine.ullMode(), on);
    };
    runUntil(120);
    EXPECT_EQ(sentAtTick, (std::vector<std::uint64_t>{40, 80, 120}));
    // Switched off 25 ticks after the last one: the count has passed 20,
    // so the next tick announces, and from there every 20th.
    runUntil(145);
    switchMode(false);
    runUntil(170);
    EXPECT_EQ(sentAtTick, (std::vector<std::uint64_t>{40, 80, 120, 146, 166}));
    // Switched on 15 ticks after: the running count goes on to 40.
    runUntil(181);
    switchMode(true);
    runUntil(230);
    EXPECT_EQ(sentAtTick, (std::vector<std::uint64_t>{40, 80, 120, 146, 166, 206}));

    std::array<char, 1024> buffer{};
    std::vector<std::string> received;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (received.size() < sentAtTick.size() && std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code error;
      const std::size_t n = listener.receive(boost::asio::buffer(buffer), 0, error);
      if (!error) received.emplace_back(buffer.data(), n);
    }
    ASSERT_EQ(received.size(), sentAtTick.size());
    for (const std::string& text : received) EXPECT_EQ(text, ZRKAudioHandler::discoveryStringFor("ull host"));
  }
  main.drain();
}

}  // namespace
}  // namespace talvo::testing
