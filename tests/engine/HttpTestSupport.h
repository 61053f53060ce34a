#pragma once

// A plain TCP client for the HTTP service tests: connects from a chosen
// loopback address, sends bytes, and reads until the server closes or a
// time-out passes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "engine/ZRKAudioHandler.h"
#include "platform/MainExecutor.h"

namespace talvo::testing {

class HttpTestClient {
 public:
  // Connects to 127.0.0.1:port from `localHost` (any 127.x.y.z address).
  HttpTestClient(std::uint16_t port, const std::string& localHost = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, localHost.c_str(), &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  ~HttpTestClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpTestClient(const HttpTestClient&) = delete;
  HttpTestClient& operator=(const HttpTestClient&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  struct Result {
    std::string bytes;
    bool closed = false;  // the server ended the connection (EOF or reset)
  };
  // Reads until the server closes or `timeout` passes without data.
  Result readUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    Result result;
    char buffer[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return result;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        result.closed = true;
        return result;
      }
      result.bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// One request, its whole answer.
inline HttpTestClient::Result httpExchange(std::uint16_t port, const std::string& request,
                                           const std::string& localHost = "127.0.0.1") {
  HttpTestClient client(port, localHost);
  if (!client.connected() || !client.send(request)) return {};
  return client.readUntilClosed();
}

inline std::string getRequest(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
}

// Polls `pred` (delivering the main thread's reports in between) until it
// holds or `timeout` passes: for states that change off the main thread.
template <class Pred>
bool pollUntil(HeadlessMainExecutor& main, Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    main.drain();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Waits until the HTTP service has taken every start or stop asked of it.
inline std::uint16_t httpPort(ZRKAudioHandler& engine) {
  engine.httpServer().queue().sync([] {});
  return engine.httpServer().localPort();
}

// A port free for TCP and UDP on 127.0.0.1 just now.
inline std::uint16_t freeTcpAndUdpPort() {
  for (;;) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    boost::system::error_code error;
    boost::asio::ip::udp::socket udp(context);
    udp.open(boost::asio::ip::udp::v4());
    udp.bind({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    if (!error) return port;
  }
}

}  // namespace talvo::testing
