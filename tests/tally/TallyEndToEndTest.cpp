// End to end: a tally change at a test peer (a switcher emulator, a TSL 3.1
// sender) reaches a logged-in client's packet flags through the engine, and
// switching the tally type while a lamp is lit leaves nothing stale.

#include <gtest/gtest.h>

#include "../engine/SessionTestSupport.h"
#include "LoopbackPeers.h"
#include "TallyTestSupport.h"
#include "engine/net/ClientPackets.h"
#include "tally/AtemPackets.h"
#include "tally/TallyClients.h"
#include "tally/ZRKAtemInterface.h"
#include "tally/ZRKTSL31.h"

namespace talvo::testing {
namespace {

// Index 2 of the engine's tally table, read as kAliceTally - 1, belongs to alice's tally number.
constexpr int kAliceTally = 3;  // tally number 3 is entry 2

// The flag byte of the next server packets, after the tick has run a while.
std::uint8_t flagsAfterTicks(SessionHarness& harness, TalvoClient& client) {
  // Drains packets already queued, so only packets sent after the clock advance are inspected.
  while (client.receivePacket(20ms)) {
  }
  harness.clock.advance(500ms);
  std::optional<std::uint8_t> flags;
  while (auto packet = client.receivePacket(100ms)) {
    // Keeps byte 16 of the last packet long enough to have it, so the returned flags are the
    // newest ones.
    if (packet->size() > 16) flags = (*packet)[16];
  }
  EXPECT_TRUE(flags) << "no packet reached the client";
  // 0xFF comes back only after the expectation above has already failed the test.
  return flags.value_or(0xFF);
}

// The engine's tally factory builds a switcher client of type 1 and a TSL 3.1 client of type 5,
// and keeps both in atem and tsl. Tests then drive them through switcher and raw TCP.
class TallyEndToEndTest : public ::testing::Test {
 protected:
  // The factory runs while harness is built, so pool, switcher, atem and tsl must stay declared
  // before harness.
  TallyEndToEndTest() : harness(options(), configuration()) {
    harness.engine->startMixingTick();
    alice = harness.listener("alice", "secret1", 0, 0x03);
  }
  ~TallyEndToEndTest() override { alice.reset(); }

  SessionOptions options() {
    SessionOptions o;
    o.tallyType = 1;
    o.tallyIPAddress = "127.0.0.1";
    o.tallyPort = 0;
    o.tallyClientFactory = [this](TallyReporterSource& reporters, const TallySettings& initial) {
      // The harness's clock is made before its engine, which calls this.
      TallyEnvironment environment = loopbackEnvironment(pool, harness.clock);
      // The switcher client sends to the test's UDP peer, whose kernel-chosen port is only known
      // at run time.
      environment.atemRemotePort = switcher.port();
      atem = std::make_shared<ZRKAtemInterface>(reporters.reporterForTypes({1}), environment);
      tsl = std::make_shared<ZRKTSL31>(reporters.reporterForTypes({5}), environment);
      atem->start(initial);
      tsl->start(initial);
      TallyClientList list;
      list.push_back(makeTallyClientHandle(atem));
      list.push_back(makeTallyClientHandle(tsl));
      return list;
    };
    return o;
  }
  static TestConfiguration configuration() {
    TestConfiguration config = TestConfiguration::standard();
    config.user("alice").setTallyIDNumber(kAliceTally);
    config.user("alice").setTalentTally(false);
    return config;
  }
  // Advancing the clock makes the client send its hello. Its source port is kept, because every
  // later switcher packet goes to it. The reply echoes bytes 2 and 3 of the hello.
  void openSwitcherSession() {
    harness.clock.advance(100ms);
    auto hello = switcher.receive();
    ASSERT_TRUE(hello);
    switcherPort = hello->fromPort;
    switcher.sendTo(
        switcherPort,
        {0x10, 0x14, hello->bytes[2], hello->bytes[3], 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0x01, 0x23, 0, 0, 0, 0});
    ASSERT_TRUE(switcher.receive());  // hello acknowledgement
  }
  void sendSwitcherTally(std::uint16_t number, const Bytes& inputs) {
    Bytes packet = {0x08,
                    0,
                    0x01,
                    0x23,
                    0,
                    0,
                    0,
                    0,
                    0,
                    0,
                    static_cast<std::uint8_t>(number >> 8),
                    static_cast<std::uint8_t>(number)};
    // Ten header bytes plus the inputs: three inputs give 13. The packet is 12 + 13 = 25 bytes,
    // and byte 1 is overwritten with that total once the command is appended.
    const std::size_t commandLength = 10 + inputs.size();
    Bytes command = {0, static_cast<std::uint8_t>(commandLength), 0, 0, 'T', 'l', 'I', 'n',
                     0, static_cast<std::uint8_t>(inputs.size())};
    command.insert(command.end(), inputs.begin(), inputs.end());
    packet.insert(packet.end(), command.begin(), command.end());
    packet[1] = static_cast<std::uint8_t>(packet.size());
    switcher.sendTo(switcherPort, packet);
    ASSERT_TRUE(switcher.receive());  // its acknowledgement goes out first,
    atem->queue().sync([] {});        // the tally follows in the same task
  }

  IoContextPool pool{2};
  LoopbackUdp switcher;
  std::uint16_t switcherPort = 0;
  std::shared_ptr<ZRKAtemInterface> atem;
  std::shared_ptr<ZRKTSL31> tsl;
  SessionHarness harness;
  std::unique_ptr<TalvoClient> alice;
};

TEST_F(TallyEndToEndTest, SwitcherTallyReachesTheClientsFlags) {
  EXPECT_EQ(flagsAfterTicks(harness, *alice) & (ServerFlag::TallyProgram | ServerFlag::TallyPreview), 0);

  openSwitcherSession();
  sendSwitcherTally(1, {0x00, 0x00, 0x01});
  // The third input byte reaches alice's entry: tally 1 gives 1 there, program. Tally 2 with 0x02
  // later gives 2, preview.
  EXPECT_EQ(harness.engine->tally(kAliceTally - 1), 1);
  const std::uint8_t program = flagsAfterTicks(harness, *alice);
  EXPECT_EQ(program & ServerFlag::TallyProgram, ServerFlag::TallyProgram);
  EXPECT_EQ(program & ServerFlag::TallyPreview, 0);

  sendSwitcherTally(2, {0x00, 0x00, 0x02});
  const std::uint8_t preview = flagsAfterTicks(harness, *alice);
  EXPECT_EQ(preview & ServerFlag::TallyProgram, 0);
  EXPECT_EQ(preview & ServerFlag::TallyPreview, ServerFlag::TallyPreview);
  // Runs queued main-side work so the delegate's recorded tallies include the preview.
  harness.main.drain();
  ASSERT_FALSE(harness.delegate.tallies.empty());
  EXPECT_EQ(harness.delegate.tallies.back().first[kAliceTally - 1], 2);
}

TEST_F(TallyEndToEndTest, SwitchingTypeWhileLitLeavesNothingStale) {
  openSwitcherSession();
  sendSwitcherTally(1, {0x00, 0x00, 0x01});
  ASSERT_EQ(flagsAfterTicks(harness, *alice) & ServerFlag::TallyProgram, ServerFlag::TallyProgram);

  // To the TSL 3.1 listener: the switcher's program lamp goes out at once.
  ZRKUserPreference preference;
  preference.tallyType = 5;
  preference.tallyPort = 0;
  // The status is reset before the type 5 settings are applied, and the flags must clear without
  // any new tally.
  harness.engine->tallyStatus(0);
  harness.engine->applyTallySettings(preference);
  EXPECT_EQ(flagsAfterTicks(harness, *alice) & (ServerFlag::TallyProgram | ServerFlag::TallyPreview), 0);
  // The switcher keeps talking; nothing of it gets through.
  sendSwitcherTally(2, {0x01, 0x01, 0x01});
  // Every input set to 1 still leaves alice's entry at 0 while type 5 is active.
  EXPECT_EQ(harness.engine->tally(kAliceTally - 1), 0);

  // The TSL sender puts display address 2 on preview: the right lamp.
  const std::uint16_t port = tsl->listeningPort();
  ASSERT_NE(port, 0);
  LoopbackTcp sender(port);
  ASSERT_TRUE(
      sender.send({0x82, 0x01, 'C', 'A', 'M', ' ', '3', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}));
  // TCP delivery to the TSL client is asynchronous, so this waits in real time up to kPeerWait.
  // Reaching the deadline is not itself a failure; the flag checks below catch it.
  const auto deadline = std::chrono::steady_clock::now() + kPeerWait;
  while (harness.engine->tally(kAliceTally - 1) != 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const std::uint8_t flags = flagsAfterTicks(harness, *alice);
  EXPECT_EQ(flags & ServerFlag::TallyPreview, ServerFlag::TallyPreview);
  EXPECT_EQ(flags & ServerFlag::TallyProgram, 0);

  // And back: the TSL lamp goes out, the switcher's next message rules.
  preference.tallyType = 1;
  // tallyPort stays 0 from the earlier change; only the type and address are set back.
  preference.tallyIPAddress = "127.0.0.1";
  harness.engine->applyTallySettings(preference);
  EXPECT_EQ(flagsAfterTicks(harness, *alice) & (ServerFlag::TallyProgram | ServerFlag::TallyPreview), 0);
  // The switcher client must send a hello again before its tally is accepted.
  openSwitcherSession();
  sendSwitcherTally(1, {0x00, 0x00, 0x01});
  EXPECT_EQ(flagsAfterTicks(harness, *alice) & ServerFlag::TallyProgram, ServerFlag::TallyProgram);
}

TEST(TallyFactoryTest, MakesEveryClientOnceWithItsReporter) {
  IoContextPool pool(2);
  ManualClock clock;
  struct Reporters final : TallyReporterSource {
    ZRKTallyProtocol& reporterForTypes(std::vector<int> types) override {
      asked.push_back(types);
      return sink;
    }
    RecordingTally sink;
    std::vector<std::vector<int>> asked;
  } reporters;
  const auto factory = makeTallyClientFactory(loopbackEnvironment(pool, clock));
  auto clients = factory(reporters, {"", 20110, -1});
  // Pairs asked[i] with clients[i], so the factory must request one reporter per client, in client
  // order.
  ASSERT_EQ(clients.size(), reporters.asked.size());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    for (const int type : reporters.asked[i]) EXPECT_TRUE(clients[i]->runsForType(type));
    // Type -1 comes from the initial settings and no client may run for it.
    EXPECT_FALSE(clients[i]->runsForType(-1));
  }
  for (auto& client : clients) client->stop();
}

}  // namespace
}  // namespace talvo::testing
