#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "client/TalvoClient.h"
#include "engine/net/ClientSocket.h"
#include "engine/net/DatagramBatch.h"
#include "platform/SerialQueue.h"

namespace talvo {
namespace {

namespace ip = boost::asio::ip;
using Family = NetworkInterfaceAddress::Family;

// The plan every test here binds with: 127.0.0.1 only.
BindPlan loopbackPlan() { return BindPlan{{BindTarget{ip::make_address("127.0.0.1"), false}}, std::nullopt}; }

// A socket whose datagrams and closing no test watches.
std::shared_ptr<ClientSocket> quietSocket(SerialQueue& delegateQueue) {
  return ClientSocket::create(
      delegateQueue, [](ByteSpan, const PeerAddress&, const ReceiveLoad&) {},
      [](ClientSocket&, const std::optional<SocketError>&) {});
}

const std::vector<NetworkInterfaceAddress> kInterfaces = {
    {"lo", Family::IPv4, "127.0.0.1", 0, true, true},       {"lo", Family::IPv6, "::1", 0, true, true},
    {"eth0", Family::IPv6, "fe80::1", 2, true, false},      {"eth0", Family::IPv4, "192.0.2.10", 0, true, false},
    {"eth0", Family::IPv6, "2001:db8::10", 0, true, false}, {"eth0", Family::IPv4, "192.0.2.11", 0, true, false},
    {"wlan0", Family::IPv6, "fe80::2", 3, true, false},
};

TEST(ClientSocketPlanTest, AnyInEveryLetterCaseBindsAllInterfaces) {
  for (const char* name : {"Any", "any", "ANY", "aNy"}) {
    SCOPED_TRACE(name);
    const BindPlan dual = planClientSocketBind(name, kInterfaces, true);
    ASSERT_FALSE(dual.error);
    ASSERT_EQ(dual.targets.size(), 1u);
    EXPECT_EQ(dual.targets[0].address, ip::address(ip::address_v6::any()));
    EXPECT_TRUE(dual.targets[0].dualStack);
  }
  EXPECT_FALSE(isAnyInterface("Anyhow"));
}

TEST(ClientSocketPlanTest, HostWithoutIPv6FallsBackToIPv4) {
  const BindPlan plan = planClientSocketBind("Any", {}, false);
  ASSERT_EQ(plan.targets.size(), 1u);
  EXPECT_EQ(plan.targets[0].address, ip::address(ip::address_v4::any()));
  EXPECT_FALSE(plan.targets[0].dualStack);

  const BindPlan named = planClientSocketBind("eth0", kInterfaces, false);
  ASSERT_EQ(named.targets.size(), 1u);
  EXPECT_EQ(named.targets[0].address.to_string(), "192.0.2.10");
}

TEST(ClientSocketPlanTest, NamedInterfaceBindsItsFirstAddressOfEachFamily) {
  const BindPlan plan = planClientSocketBind("eth0", kInterfaces, true);
  ASSERT_FALSE(plan.error);
  ASSERT_EQ(plan.targets.size(), 2u);
  EXPECT_EQ(plan.targets[0].address.to_string(), "192.0.2.10");
  EXPECT_EQ(plan.targets[1].address.to_string(), "2001:db8::10");  // a global address before a link-local one
  EXPECT_FALSE(plan.targets[1].dualStack);

  const BindPlan linkLocal = planClientSocketBind("wlan0", kInterfaces, true);
  ASSERT_EQ(linkLocal.targets.size(), 1u);
  EXPECT_TRUE(linkLocal.targets[0].address.is_v6());
  EXPECT_EQ(linkLocal.targets[0].address.to_v6().scope_id(), 3u);
}

TEST(ClientSocketPlanTest, UnknownInterfaceCannotBind) {
  const BindPlan plan = planClientSocketBind("eth9", kInterfaces, true);
  EXPECT_TRUE(plan.targets.empty());
  ASSERT_TRUE(plan.error);
  EXPECT_NE(plan.error->description.find("eth9"), std::string::npos);
}

// A socket on 127.0.0.1: datagrams arrive on the delegate queue, a close on
// purpose reports no error, and a second bind of the same object works.
TEST(ClientSocketTest, ReceivesOnDelegateQueueClosesAndRebinds) {
  IoContextPool pool(2);
  SerialQueue delegateQueue(pool, "delegate");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::uint8_t>> received;
  int closes = 0;
  bool closedWithError = false;
  std::atomic<bool> offQueue{false};
  auto socket = ClientSocket::create(
      delegateQueue,
      [&](ByteSpan data, const PeerAddress& from, const ReceiveLoad&) {
        if (!delegateQueue.isCurrent()) offQueue = true;
        EXPECT_EQ(from.hostText(), "127.0.0.1");
        std::lock_guard lock(mutex);
        received.emplace_back(data.begin(), data.end());
        changed.notify_all();
      },
      [&](ClientSocket&, const std::optional<SocketError>& error) {
        std::lock_guard lock(mutex);
        ++closes;
        closedWithError = error.has_value();
        changed.notify_all();
      });
  const BindPlan loopback = loopbackPlan();
  ASSERT_FALSE(socket->bind(loopback, 0));
  ASSERT_FALSE(socket->beginReceiving());
  EXPECT_TRUE(socket->isReceiving());
  const std::uint16_t port = socket->localPort();
  ASSERT_NE(port, 0);
  // A burst waits in the kernel: never less than the floor (the kernel shows
  // twice what it grants, for its own overhead).
  EXPECT_GE(socket->receiveBufferSize(), 2 * 65535);

  TalvoClient client({.port = port});
  const std::vector<std::uint8_t> big(5000, 0x80);  // longer than any accepted datagram
  client.sendRaw(std::vector<std::uint8_t>{1, 2, 3});
  client.sendRaw(big);
  // A burst of several batches comes whole and in order.
  constexpr int kBurst = 3 * static_cast<int>(kReceiveBatch) + 5;
  for (int i = 0; i < kBurst; ++i) client.sendRaw(std::vector<std::uint8_t>{9, static_cast<std::uint8_t>(i)});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return received.size() == 2 + kBurst; }));
    EXPECT_EQ(received[0], (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(received[1].size(), kMaxDatagramLength + 1);  // seen as too long, never as 4000 bytes
    for (int i = 0; i < kBurst; ++i) {
      EXPECT_EQ(received[2 + static_cast<std::size_t>(i)],
                (std::vector<std::uint8_t>{9, static_cast<std::uint8_t>(i)}));
    }
  }
  EXPECT_FALSE(offQueue);

  // Sends go to the client from any thread.
  const std::vector<std::uint8_t> hello = {'h', 'i'};
  EXPECT_TRUE(socket->sendTo(hello, PeerAddress(ip::make_address("127.0.0.1"), client.localPort())));
  EXPECT_EQ(client.receiveRaw(std::chrono::seconds(5)), hello);

  socket->close();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return closes == 1; }));
    EXPECT_FALSE(closedWithError);
  }
  EXPECT_TRUE(socket->isClosed());
  EXPECT_FALSE(socket->sendTo(hello, PeerAddress(ip::make_address("127.0.0.1"), client.localPort())));
  socket->close();  // already closed: no second report
  delegateQueue.sync([] {});
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(closes, 1);
  }

  ASSERT_FALSE(socket->bind(loopback, 0));
  ASSERT_FALSE(socket->beginReceiving());
  TalvoClient second({.port = socket->localPort()});
  second.sendRaw(std::vector<std::uint8_t>{9});
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return received.size() == 3 + kBurst; }));
  }
  socket->shutdown();
  delegateQueue.sync([] {});
}

// The listener pass hands each thread's packets to the socket in batches:
// every datagram reaches its peer in the order given, across more than one
// system call's worth; one the system refuses (longer than UDP allows) or
// one no open socket can reach (an IPv6 peer of an IPv4 socket) is dropped
// alone, and the rest still go.
TEST(ClientSocketTest, SendAllDeliversInOrderAndDropsOnlyWhatCannotGo) {
  IoContextPool pool(2);
  SerialQueue delegateQueue(pool, "delegate");
  auto socket = quietSocket(delegateQueue);
  const BindPlan loopback = loopbackPlan();
  ASSERT_FALSE(socket->bind(loopback, 0));
  TalvoClient first({.port = socket->localPort()});
  TalvoClient second({.port = socket->localPort()});
  const PeerAddress toFirst(ip::make_address("127.0.0.1"), first.localPort());
  const PeerAddress toSecond(ip::make_address("127.0.0.1"), second.localPort());
  const PeerAddress unreachable(ip::make_address("::1"), first.localPort());

  constexpr std::size_t kCount = 2 * kDatagramBatchCapacity + 3;
  constexpr std::size_t kTooLong = 4;
  constexpr std::size_t kNoSocket = 9;
  std::vector<std::vector<std::uint8_t>> payloads;
  std::vector<OutgoingDatagram> datagrams;
  std::vector<std::vector<std::uint8_t>> expectFirst, expectSecond;
  for (std::size_t i = 0; i < kCount; ++i) {
    payloads.push_back(i == kTooLong ? std::vector<std::uint8_t>(70000, 0x11)
                                     : std::vector<std::uint8_t>{static_cast<std::uint8_t>(i), 0xA5});
  }
  for (std::size_t i = 0; i < kCount; ++i) {
    const bool toOne = i % 3 != 0;
    datagrams.push_back({payloads[i], i == kNoSocket ? unreachable : toOne ? toFirst : toSecond});
    if (i == kTooLong || i == kNoSocket) continue;
    (toOne ? expectFirst : expectSecond).push_back(payloads[i]);
  }
  EXPECT_EQ(socket->sendAll(datagrams), kCount - 2);
  for (auto [client, expected] : {std::pair{&first, &expectFirst}, std::pair{&second, &expectSecond}}) {
    for (const auto& payload : *expected) {
      const auto got = client->receiveRaw(std::chrono::seconds(5));
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, payload);
    }
    EXPECT_FALSE(client->receiveRaw(std::chrono::milliseconds(50)).has_value());
  }

  socket->shutdown();
  EXPECT_EQ(socket->sendAll(datagrams), 0u);
  delegateQueue.sync([] {});
}

// A batch owns copies: the buffer a packet came from may be rewritten
// before the batch goes out (a session's keepalive is written over its
// audio packet).
TEST(DatagramBatchTest, HoldsCopiesUpToItsCapacity) {
  DatagramBatch batch;
  const PeerAddress to(ip::make_address("127.0.0.1"), 4000);
  std::vector<std::uint8_t> buffer = {1, 2, 3};
  ASSERT_TRUE(batch.add(buffer, to));
  buffer = {9, 9, 9};
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(batch.datagrams()[0].bytes.begin(), batch.datagrams()[0].bytes.end()),
            (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(batch.datagrams()[0].to, to);

  const std::vector<std::uint8_t> longest(kMaxOutgoingDatagram, 7);
  const std::vector<std::uint8_t> tooLong(kMaxOutgoingDatagram + 1, 7);
  EXPECT_FALSE(batch.add(tooLong, to));
  while (!batch.full()) ASSERT_TRUE(batch.add(longest, to));
  EXPECT_EQ(batch.size(), kDatagramBatchCapacity);
  EXPECT_FALSE(batch.add(buffer, to));
  EXPECT_EQ(batch.datagrams().back().bytes.size(), kMaxOutgoingDatagram);
  batch.clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(batch.add(buffer, to));
  EXPECT_EQ(batch.datagrams()[0].bytes[0], 9);
}

TEST(ClientSocketTest, BindFailureLeavesTheObjectClosed) {
  IoContextPool pool(1);
  SerialQueue delegateQueue(pool, "delegate");
  // Holds the port without address reuse, as another program would.
  boost::asio::io_context context;
  ip::udp::socket holder(context, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const std::uint16_t held = holder.local_endpoint().port();

  auto socket = quietSocket(delegateQueue);
  const BindPlan loopback = loopbackPlan();
  const auto failure = socket->bind(loopback, held);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->description, boost::system::error_code(EADDRINUSE, boost::system::system_category()).message());
  EXPECT_TRUE(socket->isClosed());
  EXPECT_FALSE(socket->isBound());
  EXPECT_TRUE(socket->beginReceiving());  // an error: nothing to receive on

  holder.close();
  EXPECT_FALSE(socket->bind(loopback, held));
  EXPECT_EQ(socket->localPort(), held);
  socket->shutdown();
}

// Another program asking for address reuse must not be able to bind the
// server's port and take its clients' datagrams.
TEST(ClientSocketTest, PortCannotBeSharedByAnotherSocket) {
  IoContextPool pool(1);
  SerialQueue delegateQueue(pool, "delegate");
  auto socket = quietSocket(delegateQueue);
  const BindPlan loopback = loopbackPlan();
  ASSERT_FALSE(socket->bind(loopback, 0));
  const std::uint16_t port = socket->localPort();

  boost::asio::io_context context;
  ip::udp::socket intruder(context, ip::udp::v4());
  intruder.set_option(ip::udp::socket::reuse_address(true));
  boost::system::error_code error;
  intruder.bind(ip::udp::endpoint(ip::make_address("127.0.0.1"), port), error);
  EXPECT_EQ(error, boost::system::error_code(EADDRINUSE, boost::system::system_category()));
  socket->shutdown();
}

}  // namespace
}  // namespace talvo
