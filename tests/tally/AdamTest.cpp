// The Modbus input-module client: the request byte for byte, both input
// mappings, and polling a Modbus/TCP server (libmodbus's server side) on
// 127.0.0.1 with the clock moved by hand: connect, poll, silence, recovery,
// hostile replies.

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "LoopbackPeers.h"
#include "TallyTestSupport.h"
#include "tally/AdamFrames.h"
#include "tally/ZRKAdamInterface.h"

namespace talvo::testing {
namespace {

TEST(AdamFramesTest, RequestAndMappings) {
  EXPECT_EQ(Bytes(kAdamRequest.begin(), kAdamRequest.end()),
            (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x10}));

  struct Case {
    const char* name;
    int type;
    std::uint8_t d1, d2;
    TallyEntries expected;
  };
  const Case cases[] = {
      {"type 0: inputs 1, 3 and 16", 0, 0x05, 0x80, entries({{0, 1}, {2, 1}, {15, 1}})},
      {"type 0: all on", 0, 0xFF, 0xFF,
       [] {
         TallyEntries t{};
         for (int i = 0; i < 16; ++i) t[static_cast<std::size_t>(i)] = 1;
         return t;
       }()},
      {"type 2: second of the pair wins", 2, 0x03, 0x00, entries({{0, 1}})},
      {"type 2: first of the pair is preview", 2, 0x01, 0x00, entries({{0, 2}})},
      {"type 2: pairs of both bytes", 2, 0x84, 0x09, entries({{1, 2}, {3, 1}, {4, 2}, {5, 1}})},
  };
  for (const auto& c : cases) {
    TallyEntries tally{};
    applyAdamInputs(c.type, c.d1, c.d2, tally);
    EXPECT_EQ(tally, c.expected) << c.name;
  }
  TallyEntries tally = entries({{0, 1}});
  EXPECT_FALSE(applyAdamInputs(0, 0x01, 0x00, tally));
  EXPECT_TRUE(applyAdamInputs(0, 0x00, 0x00, tally));

  const std::array<std::uint8_t, 6> good = {0x00, 0x01, 0x00, 0x00, 0x00, 0x05};
  const std::array<std::uint8_t, 6> exception = {0x00, 0x01, 0x00, 0x00, 0x00, 0x03};
  const std::array<std::uint8_t, 6> otherProtocol = {0x00, 0x01, 0x00, 0x07, 0x00, 0x05};
  EXPECT_TRUE(adamHeaderAnnouncesBody(good));
  EXPECT_FALSE(adamHeaderAnnouncesBody(exception));
  EXPECT_FALSE(adamHeaderAnnouncesBody(otherProtocol));
  const std::array<std::uint8_t, 5> body = {0xFF, 0x02, 0x02, 0x05, 0x80};
  const std::array<std::uint8_t, 5> wrongFunction = {0xFF, 0x01, 0x02, 0x05, 0x80};
  ASSERT_TRUE(adamInputs(body));
  EXPECT_EQ(adamInputs(body)->first, 0x05);
  EXPECT_EQ(adamInputs(body)->second, 0x80);
  EXPECT_FALSE(adamInputs(wrongFunction));
}

// A digital-input module: libmodbus's Modbus/TCP server on 127.0.0.1 and a
// free port, answering Read Discrete Inputs from its 16 inputs.
class InputModule {
 public:
  InputModule() {
    context_ = modbus_new_tcp("127.0.0.1", 0);
    mapping_ = modbus_mapping_new(0, 16, 0, 0);
    listenFd_ = modbus_tcp_listen(context_, 1);
    if (listenFd_ < 0) throw std::runtime_error("no Modbus listener");
    port_ = boundPort(listenFd_);
    thread_ = std::thread([this] { serve(); });
  }
  ~InputModule() {
    stopping_ = true;
    thread_.join();
    ::close(listenFd_);
    modbus_mapping_free(mapping_);
    modbus_free(context_);
  }

  std::uint16_t port() const { return port_; }
  void setInputs(std::uint16_t bits) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < 16; ++i) mapping_->tab_input_bits[i] = (bits >> i) & 1;
  }
  void setSilent(bool silent) { silent_ = silent; }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  bool waitForRequests(int count) {
    const auto deadline = std::chrono::steady_clock::now() + kPeerWait;
    while (requests_ < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  void serve() {
    while (!stopping_) {
      if (!waitReadable(listenFd_, 50ms)) continue;
      int server = listenFd_;
      if (modbus_tcp_accept(context_, &server) < 0) continue;
      ++connections_;
      modbus_set_indication_timeout(context_, 0, 50000);
      std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
      while (!stopping_) {
        const int length = modbus_receive(context_, query);
        if (length > 0) {
          ++requests_;
          if (silent_) continue;
          std::lock_guard lock(mutex_);
          modbus_reply(context_, query, length, mapping_);
        } else if (length < 0 && errno != ETIMEDOUT) {
          break;  // the client closed the link
        }
      }
      modbus_close(context_);
    }
  }

  modbus_t* context_ = nullptr;
  modbus_mapping_t* mapping_ = nullptr;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> silent_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class AdamClientTest : public ::testing::Test {
 protected:
  void makeClient(std::uint16_t port) {
    TallyEnvironment environment = loopbackEnvironment(pool, clock);
    environment.modbusPort = port;
    client = std::make_shared<ZRKAdamInterface>(delegate, environment);
  }
  ~AdamClientTest() override {
    if (client) client->stop();
  }
  void start(int type) {
    client->start({"127.0.0.1", 0, type});
    client->queue().sync([] {});
  }
  bool waitState(int state) {
    const auto deadline = std::chrono::steady_clock::now() + kPeerWait;
    while (client->machineStateSnapshot() != state) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // The client started with tally type `type` and connected to `module`:
  // the module's end of the link, once the client stands connected (null
  // when it never did).
  std::unique_ptr<LoopbackTcp> connectedLink(LoopbackListener& module, int type) {
    makeClient(module.port());
    start(type);
    clock.advance(250ms);
    auto link = module.accept();
    if (!link || !waitState(2)) return nullptr;
    return link;
  }
  // One run: connect (when needed) and poll; waits for the reply handled.
  void connectAndPoll() {
    clock.advance(250ms);
    ASSERT_TRUE(waitState(2));
    pollOnce();
  }
  void pollOnce() {
    ASSERT_EQ(client->machineStateSnapshot(), 2);
    clock.advance(250ms);
    ASSERT_TRUE(waitState(2)) << "no complete reply";
  }

  IoContextPool pool{2};
  ManualClock clock;
  RecordingTally delegate;
  std::shared_ptr<ZRKAdamInterface> client;
};

TEST_F(AdamClientTest, PollsAndMapsBothTypes) {
  InputModule module;
  module.setInputs(0x8005);
  makeClient(module.port());
  start(0);
  connectAndPoll();
  ASSERT_EQ(delegate.tallyCount(), 1u);
  EXPECT_EQ(delegate.lastTally(), entries({{0, 1}, {2, 1}, {15, 1}}));
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1}));

  // Unchanged inputs: polled, not reported.
  pollOnce();
  EXPECT_EQ(module.requests(), 2);
  EXPECT_EQ(delegate.tallyCount(), 1u);

  // To type 2 on the same link: the old mapping's entries are put out and
  // the next reply is read in pairs.
  module.setInputs(0x0001);
  client->newTallySettings({"127.0.0.1", 0, 2});
  pollOnce();
  EXPECT_EQ(module.connections(), 1);
  EXPECT_EQ(delegate.lastTally(), entries({{0, 2}}));
  module.setInputs(0x0003);
  pollOnce();
  EXPECT_EQ(delegate.lastTally(), entries({{0, 1}}));
}

TEST_F(AdamClientTest, SilenceFailsThenTheLinkIsRebuilt) {
  InputModule module;
  module.setInputs(0x0002);
  makeClient(module.port());
  start(0);
  connectAndPoll();
  ASSERT_EQ(delegate.statuses(), (std::vector<int>{1}));

  module.setSilent(true);
  clock.advance(250ms);  // the poll that gets no answer
  ASSERT_TRUE(module.waitForRequests(2));
  clock.advance(4750ms);
  EXPECT_EQ(client->machineStateSnapshot(), 3);
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1}));
  module.setSilent(false);
  module.setInputs(0x0004);
  clock.advance(250ms);  // 5 s after the poll: failing, link closed, and a new one
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1, 2}));
  // The tally keeps its values while the module fails.
  EXPECT_EQ(client->tallySnapshot(), entries({{1, 1}}));
  ASSERT_TRUE(waitState(2));
  pollOnce();
  EXPECT_EQ(module.connections(), 2);
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(delegate.lastTally(), entries({{2, 1}}));
}

TEST_F(AdamClientTest, RefusedConnectionFailsAndRetries) {
  std::uint16_t closedPort = 0;
  {
    LoopbackListener gone;
    closedPort = gone.port();
  }
  makeClient(closedPort);
  start(0);
  clock.advance(250ms);
  ASSERT_TRUE(delegate.waitForStatus(2));
  ASSERT_TRUE(waitState(0));
  clock.advance(250ms);  // the next run tries again
  EXPECT_TRUE(client->machineStateSnapshot() == 1 || client->machineStateSnapshot() == 0);
  EXPECT_EQ(delegate.statuses(), (std::vector<int>{2}));
}

TEST_F(AdamClientTest, HostileRepliesChangeNothing) {
  LoopbackListener module;
  auto link = connectedLink(module, 0);
  ASSERT_TRUE(link);

  struct Case {
    const char* name;
    Bytes reply;
  };
  const Case cases[] = {
      {"exception reply (length 3)", {0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0xFF, 0x82, 0x02}},
      {"wrong function in the body", {0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0xFF, 0x01, 0x02, 0xFF, 0xFF}},
      {"short reply", {0x00, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    clock.advance(250ms);
    const auto request = link->receive(12);
    ASSERT_TRUE(request) << c.name;
    EXPECT_EQ(*request, Bytes(kAdamRequest.begin(), kAdamRequest.end())) << c.name;
    ASSERT_TRUE(link->send(c.reply)) << c.name;
    client->queue().sync([] {});
    clock.advance(5s);  // no usable reply: the poll times out
    EXPECT_EQ(delegate.statuses().back(), 2) << c.name;
    EXPECT_EQ(client->tallySnapshot(), TallyEntries{}) << c.name;
    EXPECT_EQ(delegate.tallyCount(), 0u) << c.name;
    EXPECT_TRUE(link->closedByPeer()) << c.name;
    // The next run connects again (the same run, when a read time-out
    // closed the link just before it).
    if (client->machineStateSnapshot() == 0) clock.advance(250ms);
    link = module.accept();
    ASSERT_TRUE(link) << c.name;
    ASSERT_TRUE(waitState(2)) << c.name;
  }

  // A good reply after all that.
  clock.advance(250ms);
  ASSERT_TRUE(link->receive(12));
  ASSERT_TRUE(link->send({0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0xFF, 0x02, 0x02, 0x01, 0x00}));
  ASSERT_TRUE(delegate.waitForTallies(1));
  EXPECT_EQ(delegate.lastTally(), entries({{0, 1}}));
  EXPECT_EQ(delegate.statuses().back(), 1);
}

TEST_F(AdamClientTest, NewAddressRestartsAndIgnoresTheOldLink) {
  LoopbackListener module;
  auto link = connectedLink(module, 0);
  ASSERT_TRUE(link);
  clock.advance(250ms);
  ASSERT_TRUE(link->receive(12));
  ASSERT_TRUE(link->send({0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0xFF, 0x02, 0x02, 0x03, 0x00}));
  ASSERT_TRUE(delegate.waitForTallies(1));
  ASSERT_TRUE(waitState(2));
  clock.advance(250ms);
  ASSERT_TRUE(link->receive(12));

  // Another module (a name, which this client never connects to): the old
  // link closes, its late reply is not read, and its lamps go out.
  client->newTallySettings({"studio-module", 0, 0});
  client->queue().sync([] {});
  EXPECT_EQ(delegate.statuses().back(), 0);
  EXPECT_EQ(delegate.lastTally(), TallyEntries{});
  EXPECT_EQ(client->machineStateSnapshot(), 0);
  link->send({0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0xFF, 0x02, 0x02, 0xFF, 0xFF});
  EXPECT_TRUE(link->closedByPeer());
  client->queue().sync([] {});
  EXPECT_EQ(client->tallySnapshot(), TallyEntries{});
  clock.advance(250ms);
  EXPECT_EQ(delegate.statuses().back(), 2);  // nothing to connect to
  EXPECT_FALSE(module.accept(50ms));

  // Back to the module's address: a new link.
  client->newTallySettings({"127.0.0.1", 0, 0});
  clock.advance(250ms);
  EXPECT_TRUE(module.accept());
}

TEST_F(AdamClientTest, IdleClosesTheLinkAndIgnoresLateReplies) {
  LoopbackListener module;
  auto link = connectedLink(module, 2);
  ASSERT_TRUE(link);
  clock.advance(250ms);
  ASSERT_TRUE(link->receive(12));

  client->newTallySettings({"127.0.0.1", 0, -1});
  client->queue().sync([] {});
  link->send({0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0xFF, 0x02, 0x02, 0x02, 0x00});
  EXPECT_TRUE(link->closedByPeer());
  client->queue().sync([] {});
  EXPECT_EQ(client->tallySnapshot(), TallyEntries{});
  EXPECT_EQ(delegate.tallyCount(), 0u);
  clock.advance(10s);
  EXPECT_FALSE(module.accept(50ms));
  // Idle reports nothing; status 0 was already the last one.
  EXPECT_TRUE(delegate.statuses().empty());
}

// Holds a client's queue until released, so that what is posted meanwhile
// lines up behind it in a known order.
class QueueGate {
 public:
  explicit QueueGate(SerialQueue& queue) {
    queue.post([opened = opened_.get_future().share()] { opened.wait(); });
  }
  ~QueueGate() { release(); }
  void release() {
    if (released_) return;
    released_ = true;
    opened_.set_value();
  }

 private:
  std::promise<void> opened_;
  bool released_ = false;
};

// Waits until the client's end of the link holds nothing unread in the
// system: its read has taken the bytes, whenever its completion runs.
bool clientTookEverything(const LoopbackTcp& link, std::uint16_t modulePort) {
  sockaddr_in client{};
  socklen_t length = sizeof client;
  if (::getpeername(link.fd(), reinterpret_cast<sockaddr*>(&client), &length) != 0) return false;
  char row[32];
  std::snprintf(row, sizeof row, "0100007F:%04X 0100007F:%04X", ntohs(client.sin_port), modulePort);
  const auto deadline = std::chrono::steady_clock::now() + kPeerWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (local + " " + remote != row) continue;
      if (std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A reply that comes in pieces is read in steps; a piece read just as the
// link closes is handed over after the close, and the read's next step
// must find the socket closed, not gone.
TEST_F(AdamClientTest, APieceOfAReplyReadAsTheLinkClosesGoesWithTheLink) {
  LoopbackListener module;
  auto link = connectedLink(module, 0);
  ASSERT_TRUE(link);
  clock.advance(250ms);
  ASSERT_TRUE(link->receive(12));

  QueueGate gate(client->queue());
  client->newTallySettings({"127.0.0.1", 0, -1});  // going idle closes the link
  ASSERT_TRUE(link->send({0x00, 0x01, 0x00}));     // half a header
  ASSERT_TRUE(clientTookEverything(*link, module.port()));
  gate.release();
  client->queue().sync([] {});
  EXPECT_TRUE(link->closedByPeer());
  EXPECT_FALSE(client->activeSnapshot());
  EXPECT_EQ(client->tallySnapshot(), TallyEntries{});
  EXPECT_TRUE(delegate.statuses().empty());
}

}  // namespace
}  // namespace talvo::testing
