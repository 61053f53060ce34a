// Sending into a full send buffer. On a network card the kernel holds every
// datagram against the socket's send buffer until the card has taken it, so
// a tick's burst can find the buffer full; the sender waits a moment for
// room rather than dropping audio. Loopback never fills the buffer, so a
// local datagram socket pair stands in: its sender is refused while the
// receiver's queue is full, and gets room as the receiver reads.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "engine/net/ClientSocket.h"

namespace talvo::testing {
namespace {

using namespace std::chrono_literals;

// Datagrams of 64 bytes, each starting with its 32-bit number.
class Burst {
 public:
  Burst(std::uint32_t first, std::size_t count) : payloads_(count), pieces_(count), messages_(count) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t number = first + static_cast<std::uint32_t>(i);
      std::memcpy(payloads_[i].data(), &number, sizeof number);
      pieces_[i] = iovec{payloads_[i].data(), payloads_[i].size()};
      messages_[i].msg_hdr.msg_iov = &pieces_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  std::span<mmsghdr> messages() { return messages_; }

 private:
  std::vector<std::array<std::uint8_t, 64>> payloads_;
  std::vector<iovec> pieces_;
  std::vector<mmsghdr> messages_;
};

class DatagramSendTest : public ::testing::Test {
 protected:
  DatagramSendTest() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds_), 0);
    // Fill the receiver's queue: from here on the sender is refused until
    // the receiver reads.
    for (std::uint32_t n = 0;; ++n) {
      Burst one(n, 1);
      if (sendDatagramsWaiting(fds_[0], one.messages(), 0us) == 0) break;
      ++queued_;
      if (queued_ > 100000) break;
    }
  }
  ~DatagramSendTest() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // Reads `count` datagrams (waiting up to 5 s in all), checking that they
  // are numbered 0, 1, 2, ... in order; returns how many arrived.
  std::size_t readInOrder(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    std::size_t got = 0;
    std::array<std::uint8_t, 128> buffer{};
    while (got < count && std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::recv(fds_[1], buffer.data(), buffer.size(), 0);
      if (n < 0) {
        std::this_thread::yield();
        continue;
      }
      std::uint32_t number = 0;
      std::memcpy(&number, buffer.data(), sizeof number);
      EXPECT_EQ(number, got) << "in order, none lost";
      ++got;
    }
    return got;
  }

  int fds_[2] = {-1, -1};
  std::size_t queued_ = 0;
};

TEST_F(DatagramSendTest, FullBufferIsWaitedForInsteadOfDropping) {
  ASSERT_GT(queued_, 0u);
  constexpr std::size_t kBurst = 200;
  Burst burst(static_cast<std::uint32_t>(queued_), kBurst);
  std::size_t received = 0;
  std::thread reader([&] {
    // The receiver comes back a little later, as a network card would.
    std::this_thread::sleep_for(5ms);
    received = readInOrder(queued_ + kBurst);
  });
  // Patience far beyond what the reader needs, so the outcome does not
  // depend on the machine's speed.
  EXPECT_EQ(sendDatagramsWaiting(fds_[0], burst.messages(), 2s), kBurst);
  reader.join();
  EXPECT_EQ(received, queued_ + kBurst);
}

TEST_F(DatagramSendTest, WithoutRoomTheWaitEndsAndTheRestIsDropped) {
  ASSERT_GT(queued_, 0u);
  Burst burst(static_cast<std::uint32_t>(queued_), 50);
  // Nobody reads: the call gives up after its patience instead of hanging.
  EXPECT_EQ(sendDatagramsWaiting(fds_[0], burst.messages(), 20ms), 0u);
  for (const mmsghdr& message : burst.messages()) EXPECT_EQ(message.msg_len, 0u);
  // What was queued before is intact.
  EXPECT_EQ(readInOrder(queued_), queued_);
}

}  // namespace
}  // namespace talvo::testing
