// The switcher client over UDP: its packets byte for byte, the command
// walk, and whole sessions against a switcher emulator on 127.0.0.1 with
// the clock moved by hand.

#include <gtest/gtest.h>

#include "LoopbackPeers.h"
#include "TallyTestSupport.h"
#include "tally/AtemPackets.h"
#include "tally/ZRKAtemInterface.h"

namespace talvo::testing {
namespace {

template <std::size_t N>
Bytes bytesOf(const std::array<std::uint8_t, N>& packet) {
  return Bytes(packet.begin(), packet.end());
}

TEST(AtemPacketsTest, PacketsTheClientSends) {
  struct Case {
    const char* name;
    Bytes actual;
    Bytes expected;
  };
  const Case cases[] = {
      {"hello, seed 0x13E8 keeps bits 11-0",
       bytesOf(atemHello(0x13E8)),
       {0x10, 0x14, 0x03, 0xE8, 0, 0, 0, 0, 0x00, 0x0E, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0}},
      {"hello acknowledgement",
       bytesOf(atemHelloAck(0x03E8, 0x0102)),
       {0x80, 0x0C, 0x03, 0xE8, 0x01, 0x02, 0, 0, 0, 0, 0, 0}},
      {"acknowledgement sets the session's top bit",
       bytesOf(atemAck(0x0123, 0x0005)),
       {0x80, 0x0C, 0x81, 0x23, 0x00, 0x05, 0, 0, 0, 0x0E, 0, 0}},
      {"ping", bytesOf(atemPing(0x0123, 7, false)), {0x08, 0x0C, 0x81, 0x23, 0, 0, 0, 0, 0x00, 0xCC, 0x00, 0x07}},
      {"repeated ping",
       bytesOf(atemPing(0x0123, 7, true)),
       {0x28, 0x0C, 0x81, 0x23, 0, 0, 0, 0, 0x00, 0xCC, 0x00, 0x07}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(AtemPacketsTest, HeaderRefusesShortAndLyingDatagrams) {
  const Bytes good = {0x08, 0x0E, 0x01, 0x23, 0x00, 0x07, 0, 0, 0, 0, 0x00, 0x09, 0xAA, 0xBB};
  const auto header = parseAtemHeader(good);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->flags, 0x08);
  EXPECT_EQ(header->length, 14);
  EXPECT_EQ(header->session, 0x0123);
  EXPECT_EQ(header->acknowledged, 7);
  EXPECT_EQ(header->packetNumber, 9);

  Bytes longLength = good;
  longLength[0] = 0x09;  // 11-bit length 0x10E, more than was received
  EXPECT_FALSE(parseAtemHeader(longLength));
  Bytes tinyLength = good;
  tinyLength[1] = 0x0B;  // below a header
  EXPECT_FALSE(parseAtemHeader(tinyLength));
  EXPECT_FALSE(parseAtemHeader(Bytes(good.begin(), good.begin() + 11)));
}

// A reliable packet from session `session` carrying `commands`.
Bytes reliablePacket(std::uint16_t session, std::uint16_t number, const Bytes& commands = {}) {
  const std::size_t length = 12 + commands.size();
  Bytes packet = {static_cast<std::uint8_t>(0x08 | (length >> 8)),
                  static_cast<std::uint8_t>(length & 0xFF),
                  static_cast<std::uint8_t>(session >> 8),
                  static_cast<std::uint8_t>(session & 0xFF),
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  static_cast<std::uint8_t>(number >> 8),
                  static_cast<std::uint8_t>(number & 0xFF)};
  packet.insert(packet.end(), commands.begin(), commands.end());
  return packet;
}

// A command with a 2-byte length, 2 unused bytes, its name and data.
Bytes command(const char* name, const Bytes& data, std::size_t padTo = 0) {
  std::size_t length = 8 + data.size();
  length = std::max(length, padTo);
  Bytes bytes = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF), 0, 0};
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(name[i]));
  bytes.insert(bytes.end(), data.begin(), data.end());
  bytes.resize(length, 0);
  return bytes;
}

Bytes tallyCommand(const Bytes& inputs, std::size_t padTo = 0) {
  Bytes data = {static_cast<std::uint8_t>(inputs.size() >> 8), static_cast<std::uint8_t>(inputs.size() & 0xFF)};
  data.insert(data.end(), inputs.begin(), inputs.end());
  return command("TlIn", data, padTo);
}

TEST(AtemPacketsTest, CommandWalk) {
  struct Case {
    const char* name;
    Bytes commands;
    TallyEntries expected;
    int tallyCommands;
  };
  Bytes twoHundred(200, 0x00);
  twoHundred[0] = 0x01;
  twoHundred[127] = 0x02;
  twoHundred[128] = 0x01;  // beyond the array
  Bytes unfit = tallyCommand({0x01, 0x01});
  unfit[9] = 0x09;  // claims 9 inputs in a 12-byte command
  const Case cases[] = {
      {"bits: 1 program, 2 preview, 3 program, 0 off", tallyCommand({0x01, 0x02, 0x03, 0x00}, 16),
       entries({{0, 1}, {1, 2}, {2, 1}}), 1},
      {"200 inputs set only the first 128", tallyCommand(twoHundred), entries({{0, 1}, {127, 2}}), 1},
      {"a count that does not fit ends the walk",
       [&] {
         Bytes b = unfit;
         const Bytes after = tallyCommand({0x01});
         b.insert(b.end(), after.begin(), after.end());
         return b;
       }(),
       {},
       0},
      {"zero length ends the walk",
       [&] {
         Bytes b = {0, 0, 0, 0, 'T', 'l', 'I', 'n'};
         const Bytes after = tallyCommand({0x01});
         b.insert(b.end(), after.begin(), after.end());
         return b;
       }(),
       {},
       0},
      {"a command running past the packet ends the walk",
       [&] {
         Bytes b = tallyCommand({0x02});
         b[1] = 0x40;
         return b;
       }(),
       {},
       0},
  };
  for (const auto& c : cases) {
    const Bytes packet = reliablePacket(1, 1, c.commands);
    TallyEntries tally{};
    int calls = 0;
    walkAtemCommands(packet, tally, [&](bool) { ++calls; });
    EXPECT_EQ(tally, c.expected) << c.name;
    EXPECT_EQ(calls, c.tallyCommands) << c.name;
  }

  // Commands of another name before the tally command are stepped over,
  // and a second tally command that changes nothing still counts as one.
  Bytes mixed = command("Time", {1, 2, 3, 4});
  const Bytes first = tallyCommand({0x02, 0x01});
  mixed.insert(mixed.end(), first.begin(), first.end());
  mixed.insert(mixed.end(), first.begin(), first.end());
  TallyEntries tally{};
  std::vector<bool> changes;
  walkAtemCommands(reliablePacket(1, 1, mixed), tally, [&](bool changed) { changes.push_back(changed); });
  EXPECT_EQ(tally, entries({{0, 2}, {1, 1}}));
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

// The switcher's side of a session, written from the protocol.
class SwitcherEmulator {
 public:
  static constexpr std::uint16_t kSession = 0x0123;

  std::uint16_t port() const { return socket.port(); }

  // Waits for a datagram from the client and checks it came from its port.
  Bytes expectFromClient(const char* what) {
    auto datagram = socket.receive();
    EXPECT_TRUE(datagram) << "no " << what;
    if (!datagram) return {};
    clientPort = datagram->fromPort;
    return datagram->bytes;
  }
  bool silentFor(std::chrono::milliseconds span) { return !socket.receive(span); }

  void answerHello(std::uint16_t ourID, std::uint16_t session = kSession) {
    socket.sendTo(clientPort, {0x10,
                               0x14,
                               static_cast<std::uint8_t>(ourID >> 8),
                               static_cast<std::uint8_t>(ourID),
                               0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0x00,
                               0x00,
                               0x02,
                               0,
                               static_cast<std::uint8_t>(session >> 8),
                               static_cast<std::uint8_t>(session),
                               0,
                               0,
                               0,
                               0});
  }
  void send(const Bytes& bytes) { socket.sendTo(clientPort, bytes); }
  // Sends a reliable packet and returns the acknowledgement it drew.
  Bytes sendReliable(std::uint16_t number, const Bytes& commands = {}) {
    send(reliablePacket(kSession, number, commands));
    Bytes ack = expectFromClient("acknowledgement");
    // The acknowledgement goes out first; what the packet brought is
    // applied in the same task on the client's queue.
    if (clientQueue) clientQueue->sync([] {});
    return ack;
  }
  // A full session opening: hello in, answer out, acknowledgement in.
  void open(ZRKAtemInterface&, ManualClock& clock) {
    clock.advance(100ms);
    const Bytes hello = expectFromClient("hello");
    ASSERT_EQ(hello.size(), 20u);
    answerHello(static_cast<std::uint16_t>(hello[2] << 8 | hello[3]));
    const Bytes hack = expectFromClient("hello acknowledgement");
    ASSERT_EQ(hack.size(), 12u);
    ASSERT_EQ(hack[0], 0x80);
  }

  LoopbackUdp socket;
  std::uint16_t clientPort = 0;
  SerialQueue* clientQueue = nullptr;
};

class AtemSessionTest : public ::testing::Test {
 protected:
  AtemSessionTest() {
    TallyEnvironment environment = loopbackEnvironment(pool, clock);
    environment.atemRemotePort = switcher.port();
    client = std::make_shared<ZRKAtemInterface>(delegate, environment);
    switcher.clientQueue = &client->queue();
  }
  ~AtemSessionTest() override { client->stop(); }

  void start(const std::string& address = "127.0.0.1", int type = 1) {
    client->start({address, 20110, type});
    client->queue().sync([] {});
  }

  IoContextPool pool{2};
  ManualClock clock;
  RecordingTally delegate;
  SwitcherEmulator switcher;
  std::shared_ptr<ZRKAtemInterface> client;
};

TEST_F(AtemSessionTest, SessionFromHelloToTallyAndPings) {
  start();
  clock.advance(100ms);
  const Bytes hello = switcher.expectFromClient("hello");
  // The clock reads 1000.1 s: the session number is 1000 = 0x3E8.
  EXPECT_EQ(hello, (Bytes{0x10, 0x14, 0x03, 0xE8, 0, 0, 0, 0, 0x00, 0x0E, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(client->machineStateSnapshot(), 1);
  EXPECT_TRUE(delegate.statuses().empty());

  // The switcher answers under another number: the client takes it.
  switcher.answerHello(0x03E9);
  EXPECT_EQ(switcher.expectFromClient("hello acknowledgement"),
            (Bytes{0x80, 0x0C, 0x03, 0xE9, 0x00, 0x00, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(delegate.waitForStatus(1));
  EXPECT_EQ(client->machineStateSnapshot(), 3);

  // A reliable packet of exactly a header is acknowledged and sets nothing.
  EXPECT_EQ(switcher.sendReliable(4), (Bytes{0x80, 0x0C, 0x81, 0x23, 0x00, 0x04, 0, 0, 0, 0x0E, 0, 0}));
  EXPECT_EQ(client->machineStateSnapshot(), 4);
  // The first good message of the run reported the whole (empty) array.
  EXPECT_EQ(delegate.tallyCount(), 0u);

  EXPECT_EQ(switcher.sendReliable(5, tallyCommand({0x01, 0x02, 0x03, 0x00}, 16)),
            (Bytes{0x80, 0x0C, 0x81, 0x23, 0x00, 0x05, 0, 0, 0, 0x0E, 0, 0}));
  ASSERT_TRUE(delegate.waitForTallies(1));
  EXPECT_EQ(delegate.lastTally(), entries({{0, 1}, {1, 2}, {2, 1}}));
  EXPECT_EQ(delegate.counts().back(), 128);

  // The same tally again: acknowledged, no report.
  switcher.sendReliable(6, tallyCommand({0x01, 0x02, 0x03, 0x00}, 16));
  EXPECT_EQ(delegate.tallyCount(), 1u);

  // Pings: the first at once, an unanswered one repeated with the same
  // number and the repeat flag, a new number after the acknowledgement.
  clock.advance(100ms);
  EXPECT_EQ(switcher.expectFromClient("ping"), (Bytes{0x08, 0x0C, 0x81, 0x23, 0, 0, 0, 0, 0x00, 0xCC, 0x00, 0x01}));
  clock.advance(900ms);
  EXPECT_TRUE(switcher.silentFor(50ms));
  clock.advance(100ms);
  EXPECT_EQ(switcher.expectFromClient("repeated ping"),
            (Bytes{0x28, 0x0C, 0x81, 0x23, 0, 0, 0, 0, 0x00, 0xCC, 0x00, 0x01}));
  switcher.send({0x80, 0x0C, 0x01, 0x23, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
  switcher.sendReliable(7);  // the acknowledgement above is handled before this one
  clock.advance(1s);
  EXPECT_EQ(switcher.expectFromClient("next ping"),
            (Bytes{0x08, 0x0C, 0x81, 0x23, 0, 0, 0, 0, 0x00, 0xCC, 0x00, 0x02}));
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1}));
}

// The top bit of a reliable packet's session number is a flag of the
// switcher's, not part of the number: a switcher that sets it is still the
// one the session was opened with.
TEST_F(AtemSessionTest, TheSessionsTopBitIsNotPartOfItsNumber) {
  start();
  switcher.open(*client, clock);
  ASSERT_TRUE(delegate.waitForStatus(1));
  struct Case {
    const char* name;
    std::uint16_t session;
    std::uint8_t number;
    Bytes inputs;
    TallyEntries tally;
  };
  const Case cases[] = {
      {"0x8123", 0x8123, 1, {0x01, 0x02}, entries({{0, 1}, {1, 2}})},
      {"0x0123", 0x0123, 2, {0x02, 0x01}, entries({{0, 2}, {1, 1}})},
      {"0x8123 again", 0x8123, 3, {0x00, 0x00, 0x01}, entries({{2, 1}})},
  };
  std::size_t reports = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("session ") + c.name);
    switcher.send(reliablePacket(c.session, c.number, tallyCommand(c.inputs)));
    const Bytes ack = switcher.expectFromClient("acknowledgement");
    // A client that took the packet for another session's went quiet (state 5).
    ASSERT_EQ(ack, (Bytes{0x80, 0x0C, 0x81, 0x23, 0x00, c.number, 0, 0, 0, 0x0E, 0, 0}))
        << "state " << client->machineStateSnapshot() << ", last status " << client->statusSnapshot();
    ASSERT_TRUE(delegate.waitForTallies(++reports));
    EXPECT_EQ(delegate.lastTally(), c.tally);
    EXPECT_EQ(client->machineStateSnapshot(), 4);
  }
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1}));
}

TEST_F(AtemSessionTest, HostileDatagramsChangeNothing) {
  start();
  switcher.open(*client, clock);
  ASSERT_TRUE(delegate.waitForStatus(1));
  switcher.sendReliable(1, tallyCommand({0x02}));
  ASSERT_TRUE(delegate.waitForTallies(1));
  const TallyEntries before = delegate.lastTally();

  // A stranger on another port sends a perfect tally packet.
  LoopbackUdp stranger;
  stranger.sendTo(switcher.clientPort, reliablePacket(SwitcherEmulator::kSession, 2, tallyCommand({0x01, 0x01})));
  // Short, lying and oversized datagrams from the switcher itself.
  switcher.send({0x08, 0x0C, 0x01});
  Bytes lying = reliablePacket(SwitcherEmulator::kSession, 3, tallyCommand({0x01, 0x01}));
  lying[0] = 0x0F;  // claims 0x7xx bytes
  switcher.send(lying);
  Bytes oversized = reliablePacket(SwitcherEmulator::kSession, 4, tallyCommand({0x01, 0x01}));
  oversized.resize(5000, 0);
  switcher.send(oversized);
  // None of them drew an acknowledgement: the next one answers packet 5.
  EXPECT_EQ(switcher.sendReliable(5), (Bytes{0x80, 0x0C, 0x81, 0x23, 0x00, 0x05, 0, 0, 0, 0x0E, 0, 0}));
  EXPECT_EQ(delegate.tallyCount(), 1u);
  EXPECT_EQ(client->tallySnapshot(), before);
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1}));
}

// Before the hello is answered the client knows the switcher's session as
// 0: a reliable packet under 0 is the switcher's and is acknowledged and
// applied, one under any other session is someone else's.
TEST(AtemStateOneTest, PacketsBeforeTheHelloAnswer) {
  struct Case {
    const char* name;
    Bytes datagram;
    int status;
    int state;
    Bytes acknowledgement;  // empty: none
    TallyEntries tally;
  };
  const Case cases[] = {
      {"reliable under session 0: working, acknowledged, applied",
       reliablePacket(0, 7, tallyCommand({0x02, 0x01})),
       1,
       1,
       {0x80, 0x0C, 0x80, 0x00, 0x00, 0x07, 0, 0, 0, 0x0E, 0, 0},
       entries({{0, 2}, {1, 1}})},
      {"reliable under another session: failing, foreign session",
       reliablePacket(0x0555, 7, tallyCommand({0x01})),
       2,
       5,
       {},
       {}},
      {"acknowledgement: working", {0x80, 0x0C, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0}, 1, 1, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoContextPool pool{2};
    ManualClock clock;
    RecordingTally delegate;
    SwitcherEmulator switcher;
    TallyEnvironment environment = loopbackEnvironment(pool, clock);
    environment.atemRemotePort = switcher.port();
    auto client = std::make_shared<ZRKAtemInterface>(delegate, environment);
    client->start({"127.0.0.1", 20110, 1});
    client->queue().sync([] {});
    clock.advance(100ms);
    switcher.expectFromClient("hello");

    switcher.send(c.datagram);
    ASSERT_TRUE(delegate.waitForStatus(c.status));
    if (c.acknowledgement.empty()) {
      EXPECT_TRUE(switcher.silentFor(100ms));
    } else {
      EXPECT_EQ(switcher.expectFromClient("acknowledgement"), c.acknowledgement);
    }
    client->queue().sync([] {});
    EXPECT_EQ(delegate.statuses(), (std::vector<int>{c.status}));
    EXPECT_EQ(client->machineStateSnapshot(), c.state);
    EXPECT_EQ(client->tallySnapshot(), c.tally);
    client->stop();
  }
}

TEST_F(AtemSessionTest, AnyDatagramFromTheSwitcherKeepsItAlive) {
  start();
  switcher.open(*client, clock);
  switcher.sendReliable(1);
  ASSERT_EQ(client->machineStateSnapshot(), 4);
  // Twenty seconds of pings, then a packet flagged acknowledgement and
  // reliable at once, which carries nothing for tally.
  clock.advance(100ms);
  switcher.expectFromClient("ping");
  for (int second = 1; second < 20; ++second) {
    clock.advance(1s);
    switcher.expectFromClient("ping");
  }
  switcher.send({0x88, 0x0C, 0x01, 0x23, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x02});
  const Clock::Duration heard = clock.now();
  ASSERT_TRUE(delegate.waitFor([&] { return client->lastReceiveSnapshot() == heard; }));
  EXPECT_TRUE(switcher.silentFor(50ms));  // it draws no acknowledgement

  // 30 s after the reliable packet the session still stands...
  for (int second = 0; second < 29; ++second) {
    clock.advance(1s);
    EXPECT_EQ(switcher.expectFromClient("ping").size(), 12u);
  }
  EXPECT_EQ(client->machineStateSnapshot(), 4);
  // ...and it ends 30 s after the last datagram.
  clock.advance(1s);
  EXPECT_EQ(client->machineStateSnapshot(), 0);
  clock.advance(100ms);
  EXPECT_EQ(switcher.expectFromClient("hello after silence").size(), 20u);
}

TEST_F(AtemSessionTest, HelloAnswerWhileConnectedReportsWorkingAndStartsOver) {
  start();
  switcher.open(*client, clock);
  switcher.sendReliable(1);
  ASSERT_EQ(client->machineStateSnapshot(), 4);
  // The same settings again: status 0, the session kept.
  client->newTallySettings({"127.0.0.1", 0, 1});
  client->queue().sync([] {});
  ASSERT_EQ(delegate.statuses(), (std::vector<int>{1, 0}));
  ASSERT_EQ(client->machineStateSnapshot(), 4);

  // The switcher answers a hello while connected: it is working, and a new
  // session follows.
  switcher.answerHello(0x0200);
  ASSERT_TRUE(delegate.waitForStatus(1));
  EXPECT_EQ(client->machineStateSnapshot(), 0);
  clock.advance(100ms);
  EXPECT_EQ(switcher.expectFromClient("new hello").size(), 20u);
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1, 0, 1}));
}

TEST_F(AtemSessionTest, UnansweredHelloReopensAndWaits) {
  start();
  const std::uint16_t firstPort = client->localPort();
  ASSERT_NE(firstPort, 0);
  clock.advance(100ms);
  switcher.expectFromClient("hello");
  clock.advance(4900ms);
  EXPECT_EQ(client->localPort(), firstPort);
  clock.advance(100ms);  // 5 s after the hello: the socket closes
  EXPECT_EQ(client->localPort(), 0);
  EXPECT_EQ(client->machineStateSnapshot(), 0);
  clock.advance(100ms);  // cannot send: the socket opens again, 5 s pause
  EXPECT_NE(client->localPort(), 0);
  EXPECT_TRUE(switcher.silentFor(50ms));
  clock.advance(4900ms);
  EXPECT_TRUE(switcher.silentFor(50ms));
  clock.advance(100ms);
  switcher.expectFromClient("second hello");
  EXPECT_TRUE(delegate.statuses().empty());
}

TEST_F(AtemSessionTest, SilenceForeignSessionAndRecovery) {
  start();
  switcher.open(*client, clock);
  switcher.sendReliable(1, tallyCommand({0x01}));
  ASSERT_TRUE(delegate.waitForTallies(1));

  // A reliable packet of another session: failing, then 15 s without hellos.
  switcher.send(reliablePacket(0x0555, 2));
  ASSERT_TRUE(delegate.waitForStatus(2));
  EXPECT_EQ(client->machineStateSnapshot(), 5);
  clock.advance(14s);
  EXPECT_TRUE(switcher.silentFor(50ms));
  clock.advance(1100ms);
  const Bytes hello = switcher.expectFromClient("hello after the foreign session");
  ASSERT_EQ(hello.size(), 20u);
  switcher.answerHello(static_cast<std::uint16_t>(hello[2] << 8 | hello[3]));
  switcher.expectFromClient("hello acknowledgement");
  ASSERT_TRUE(delegate.waitForStatus(1));
  switcher.sendReliable(3);
  ASSERT_EQ(client->machineStateSnapshot(), 4);
  // The tally array kept its values meanwhile.
  EXPECT_EQ(client->tallySnapshot(), entries({{0, 1}}));

  // Connected and then silent for 30 s: a new hello; status unchanged.
  clock.advance(100ms);
  switcher.expectFromClient("ping");
  for (int second = 1; second < 30; ++second) {
    clock.advance(1s);
    switcher.expectFromClient("ping");
  }
  clock.advance(800ms);
  EXPECT_EQ(client->machineStateSnapshot(), 4);
  clock.advance(100ms);  // 30 s after the last datagram
  EXPECT_EQ(client->machineStateSnapshot(), 0);
  clock.advance(100ms);
  EXPECT_EQ(switcher.expectFromClient("hello after silence").size(), 20u);
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1, 2, 1}));
}

TEST_F(AtemSessionTest, NewAddressRestartsAndIdleClosesThePort) {
  start();
  switcher.open(*client, clock);
  switcher.sendReliable(1, tallyCommand({0x01, 0x02}));
  ASSERT_TRUE(delegate.waitForTallies(1));

  // Another switcher (a name, which this client never sends to): status 0,
  // the old tally cleared, the session back at its start.
  client->newTallySettings({"studio-switcher", 0, 1});
  client->queue().sync([] {});
  EXPECT_EQ(delegate.statuses().back(), 0);
  EXPECT_EQ(delegate.lastTally(), TallyEntries{});
  EXPECT_EQ(client->machineStateSnapshot(), 0);
  // The old switcher is no longer heard.
  switcher.send(reliablePacket(SwitcherEmulator::kSession, 2, tallyCommand({0x01, 0x01})));
  EXPECT_TRUE(switcher.silentFor(100ms));
  EXPECT_EQ(client->tallySnapshot(), TallyEntries{});
  clock.advance(5s);
  EXPECT_TRUE(switcher.silentFor(50ms));

  // Back to the first address: a new session starts with a hello.
  client->newTallySettings({"127.0.0.1", 0, 1});
  client->queue().sync([] {});
  clock.advance(100ms);
  EXPECT_EQ(switcher.expectFromClient("hello to the address set again").size(), 20u);

  // Another tally type: the client is idle and its port closed.
  client->newTallySettings({"127.0.0.1", 0, 5});
  client->queue().sync([] {});
  EXPECT_FALSE(client->activeSnapshot());
  EXPECT_EQ(client->localPort(), 0);
  clock.advance(10s);
  EXPECT_TRUE(switcher.silentFor(50ms));
}

}  // namespace
}  // namespace talvo::testing
