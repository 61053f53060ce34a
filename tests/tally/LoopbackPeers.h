#pragma once

// Plain blocking sockets on 127.0.0.1 for the test peers, with a time-out
// on every wait so that a peer that hears nothing fails the test instead of
// hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace talvo::testing {

using Bytes = std::vector<std::uint8_t>;

// Port 0 asks the kernel for a free port when the address is bound; both fields are converted to
// network byte order.
inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Reads back the port the kernel actually assigned, in host byte order, which is how the port-0
// binds learn their number.
inline std::uint16_t boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// True only when poll reports this one descriptor ready within the time-out; a zero time-out
// checks without waiting, and a hang-up or error also counts as ready.
inline bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
}

// A UDP socket on 127.0.0.1 and a free port.
class LoopbackUdp {
 public:
  // Binding to loopback(0) gives a free port; a failed socket or bind throws rather than leaving
  // an unusable peer.
  LoopbackUdp() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    const sockaddr_in address = loopback(0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("no loopback UDP socket");
    }
  }
  ~LoopbackUdp() { ::close(fd_); }
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;

  std::uint16_t port() const { return boundPort(fd_); }

  struct Datagram {
    Bytes bytes;
    std::uint16_t fromPort = 0;
  };
  // The buffer is sized to 8192 and shrunk to the received length, so an empty datagram gives
  // empty bytes rather than nullopt. A longer datagram is cut to 8192 bytes. fromPort is the
  // sender's port, which a caller can use to reply.
  std::optional<Datagram> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (!waitReadable(fd_, timeout)) return std::nullopt;
    Datagram datagram;
    datagram.bytes.resize(8192);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const auto got =
        ::recvfrom(fd_, datagram.bytes.data(), datagram.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) return std::nullopt;
    datagram.bytes.resize(static_cast<std::size_t>(got));
    datagram.fromPort = ntohs(from.sin_port);
    return datagram;
  }
  void sendTo(std::uint16_t port, const Bytes& bytes) {
    const sockaddr_in to = loopback(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
};

// A TCP connection to 127.0.0.1.
class LoopbackTcp {
 public:
  // Unlike the other peers, a failed connect does not throw; it is only recorded in connected_.
  explicit LoopbackTcp(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const sockaddr_in address = loopback(port);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  // Wraps a descriptor from accept; a failed accept's -1 gives an object that reports not
  // connected and closes nothing.
  explicit LoopbackTcp(int acceptedFd) : fd_(acceptedFd), connected_(acceptedFd >= 0) {}
  ~LoopbackTcp() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackTcp(const LoopbackTcp&) = delete;
  LoopbackTcp& operator=(const LoopbackTcp&) = delete;

  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. The result is
  // true only when one call took the whole buffer.
  bool send(const Bytes& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // True when the other end has closed (a read returns 0 or fails) within the time-out.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (!waitReadable(fd_, timeout)) return false;
    std::uint8_t byte = 0;
    // MSG_DONTWAIT keeps this probe from blocking. A pending data byte means not closed, and that
    // byte is consumed.
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }
  // Exactly `count` bytes, or nullopt after the time-out.
  std::optional<Bytes> receive(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    Bytes bytes;
    while (bytes.size() < count) {
      if (!waitReadable(fd_, timeout)) return std::nullopt;
      std::uint8_t buffer[512];
      // Never asks for more than is still missing, so bytes past count stay in the socket. For
      // count 600 this reads 512, then 88. Each wait gets the full time-out again.
      const auto got = ::recv(fd_, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
      if (got <= 0) return std::nullopt;
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Setting -1 keeps the destructor and a second close from closing the descriptor again.
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool connected_ = false;
};

// A TCP listener on 127.0.0.1 and a free port.
class LoopbackListener {
 public:
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const sockaddr_in address = loopback(0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0) {
      throw std::runtime_error("no loopback TCP listener");
    }
  }
  ~LoopbackListener() { ::close(fd_); }
  std::uint16_t port() const { return boundPort(fd_); }
  int fd() const { return fd_; }
  // The next connection, or null after the time-out.
  std::unique_ptr<LoopbackTcp> accept(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (!waitReadable(fd_, timeout)) return nullptr;
    // A failed accept still returns an object, whose connected() is false.
    return std::make_unique<LoopbackTcp>(::accept(fd_, nullptr, nullptr));
  }

 private:
  int fd_;
};

}  // namespace talvo::testing
