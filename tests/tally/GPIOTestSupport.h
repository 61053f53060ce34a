#pragma once

// Fixtures of the GPIO tests: a reporter that records every status, relay
// modules answering on UDP and a TSL 3.1 display receiver on TCP, all on
// 127.0.0.1 and ephemeral ports, each served by its own thread.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ZRKTallyProtocol.h"
#include "tally/GPIOClientBase.h"
#include "tally/GPIOEnvironment.h"

namespace talvo::testing {

using namespace std::chrono_literals;

// Default timeout for every wait below, long enough for a loaded machine.
inline constexpr auto kGPIOPeerWait = 5s;

// Waits on a condition that other threads change, signalled by `changed`.
template <class Predicate>
bool waitOn(std::mutex& mutex, std::condition_variable& changed, Predicate done,
            std::chrono::milliseconds timeout = kGPIOPeerWait) {
  std::unique_lock lock(mutex);
  // The predicate is checked under the lock and again after every wake-up, so spurious wake-ups
  // are harmless. The result is the predicate's last value, so false means the time ran out with
  // the condition unmet.
  return changed.wait_for(lock, timeout, done);
}

class RecordingGPIO final : public ZRKGPIOProtocol {
 public:
  // May be called from client threads, so every access goes through mutex_.
  void gpioStatus(int status) override {
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
    changed_.notify_all();
  }
  std::vector<int> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  bool waitForStatus(int status) {
    // Only the latest status counts: a matching status followed by any other does not satisfy the
    // wait.
    return waitOn(mutex_, changed_, [&] { return !statuses_.empty() && statuses_.back() == status; });
  }
  bool waitForCount(std::size_t count) {
    return waitOn(mutex_, changed_, [&] { return statuses_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> statuses_;
};

// Port 0 lets the kernel pick an ephemeral port when the socket is bound.
inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Reads back the port the kernel assigned, in host byte order.
inline std::uint16_t boundPort(int descriptor) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// One relay module: records every datagram and, while answering, answers
// each one from its own port.
class RelayModulePeer {
 public:
  RelayModulePeer() {
    descriptor_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in address = loopback(0);
    EXPECT_EQ(::bind(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    port_ = boundPort(descriptor_);
    // Started last, so the thread only ever polls a bound socket.
    thread_ = std::thread([this] { run(); });
  }
  ~RelayModulePeer() {
    running_ = false;
    thread_.join();
    ::close(descriptor_);
  }

  std::uint16_t port() const { return port_; }
  // The same address and port, in the form the clients' Boost.Asio sockets take.
  boost::asio::ip::udp::endpoint endpoint() const { return {boost::asio::ip::make_address("127.0.0.1"), port_}; }
  // Atomic because the receiving thread reads it for each datagram.
  void setAnswering(bool answering) { answering_ = answering; }
  // What the module answers, when answering.
  void setAnswer(std::string answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return commands_.size();
  }
  bool waitForCount(std::size_t count) {
    return waitOn(mutex_, changed_, [&] { return commands_.size() >= count; });
  }
  // Where the client's socket sends from (known once a command came).
  std::uint16_t clientPort() const {
    std::lock_guard lock(mutex_);
    // Stays 0 until the first datagram has arrived.
    return clientPort_;
  }
  // A datagram from this module's own port to `port` on 127.0.0.1.
  void sendTo(std::uint16_t port, const std::string& bytes) const {
    const sockaddr_in to = loopback(port);
    ::sendto(descriptor_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }

 private:
  void run() {
    std::array<char, 2048> buffer{};
    while (running_) {
      pollfd ready{descriptor_, POLLIN, 0};
      // The 20 ms timeout bounds how long the destructor waits for running_ to be seen.
      if (::poll(&ready, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      // Datagrams longer than the 2048-byte buffer are cut to its size.
      const auto got =
          ::recvfrom(descriptor_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 0) continue;
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        commands_.emplace_back(buffer.data(), static_cast<std::size_t>(got));
        clientPort_ = ntohs(from.sin_port);
        // The answer is copied under the lock and sent outside it, so setAnswer never waits on the
        // network.
        answer = answer_;
        changed_.notify_all();
      }
      // The reply goes back to the sender's address and port. An empty answer or
      // setAnswering(false) suppresses it, but the command is still recorded.
      if (answering_ && !answer.empty()) {
        ::sendto(descriptor_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), length);
      }
    }
  }

  int descriptor_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::atomic<bool> answering_{true};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> commands_;
  // Sent back for every command until setAnswer changes it.
  std::string answer_ = "!01\r";
  std::uint16_t clientPort_ = 0;
};

// A TSL 3.1 display receiver: accepts one link at a time and cuts what
// arrives into 18-byte messages.
class DisplayPeer {
 public:
  using Message = std::vector<std::uint8_t>;

  DisplayPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_in address = loopback(0);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    port_ = boundPort(listener_);
    thread_ = std::thread([this] { run(); });
  }
  ~DisplayPeer() {
    running_ = false;
    thread_.join();
    if (link_ >= 0) ::close(link_);
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  bool waitForCount(std::size_t count) {
    return waitOn(mutex_, changed_, [&] { return messages_.size() >= count; });
  }
  bool waitForConnections(int count) {
    return waitOn(mutex_, changed_, [&] { return connections_ >= count; });
  }
  // Ends the current link from the receiver's side.
  void dropLink() { dropRequested_ = true; }
  // Sends bytes to the client over the current link.
  void sendToClient(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    toSend_ += bytes;
  }

 private:
  void run() {
    std::array<std::uint8_t, 4096> buffer{};
    std::vector<std::uint8_t> partial;
    while (running_) {
      // Dropping comes first in each loop, so bytes queued before a drop are not sent on the old
      // link.
      if (dropRequested_.exchange(false) && link_ >= 0) {
        ::close(link_);
        link_ = -1;
        partial.clear();
      }
      {
        std::lock_guard lock(mutex_);
        if (link_ >= 0 && !toSend_.empty()) {
          ::send(link_, toSend_.data(), toSend_.size(), MSG_NOSIGNAL);
          toSend_.clear();
        }
      }
      pollfd ready[2] = {{listener_, POLLIN, 0}, {link_, POLLIN, 0}};
      // While no link is open only the listener is polled.
      if (::poll(ready, link_ >= 0 ? 2 : 1, 20) <= 0) continue;
      if (ready[0].revents & POLLIN) {
        const int accepted = ::accept(listener_, nullptr, nullptr);
        if (accepted >= 0) {
          // A new connection replaces the current one: the old socket is closed and its unfinished
          // bytes are discarded. Every accept adds one to connections_.
          if (link_ >= 0) ::close(link_);
          link_ = accepted;
          partial.clear();
          std::lock_guard lock(mutex_);
          ++connections_;
          changed_.notify_all();
        }
      }
      // Hang-up and error wake the loop too, so recv returns 0 or an error and the link is closed.
      if (link_ >= 0 && (ready[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        const auto got = ::recv(link_, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          ::close(link_);
          link_ = -1;
          partial.clear();
          continue;
        }
        // Bytes stay in partial across reads until eighteen are there. For example, 40 bytes give
        // two messages and leave 4 bytes for the next read.
        partial.insert(partial.end(), buffer.begin(), buffer.begin() + got);
        std::lock_guard lock(mutex_);
        while (partial.size() >= 18) {
          messages_.emplace_back(partial.begin(), partial.begin() + 18);
          partial.erase(partial.begin(), partial.begin() + 18);
        }
        changed_.notify_all();
      }
    }
  }

  int listener_ = -1;
  int link_ = -1;  // the receiver thread's
  std::uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::atomic<bool> dropRequested_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
  std::string toSend_;
  int connections_ = 0;
};

// A free TCP port on 127.0.0.1 with nothing listening (connections are
// refused).
inline std::uint16_t refusingPort() {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(0);
  ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const std::uint16_t port = boundPort(descriptor);
  ::close(descriptor);
  return port;
}

// The relay command for a mask, as text.
inline std::string relayText(std::uint8_t mask) {
  const RelayCommand command = relayCommand(mask);
  return std::string(command.begin(), command.end());
}

// A display message: address byte, tally byte and 16 characters.
inline DisplayPeer::Message displayFrame(int output, bool on, const std::string& text) {
  DisplayPeer::Message message{static_cast<std::uint8_t>(0x80 + output - 1), static_cast<std::uint8_t>(on ? 2 : 0)};
  std::string shown = text;
  shown.resize(16, ' ');
  message.insert(message.end(), shown.begin(), shown.end());
  return message;
}

// The messages that changed what their display address shows, in order.
inline std::vector<DisplayPeer::Message> displayChanges(const std::vector<DisplayPeer::Message>& messages) {
  std::map<std::uint8_t, DisplayPeer::Message> shown;
  std::vector<DisplayPeer::Message> changes;
  for (const auto& message : messages) {
    auto& last = shown[message[0]];
    if (last != message) changes.push_back(message);
    last = message;
  }
  return changes;
}

// The commands that changed what a module was told, in order.
inline std::vector<std::string> relayChanges(const std::vector<std::string>& commands) {
  std::vector<std::string> changes;
  for (const auto& command : commands) {
    if (changes.empty() || changes.back() != command) changes.push_back(command);
  }
  return changes;
}

}  // namespace talvo::testing
