/*
 * Loads the server certificate and key, listens on a port the system picks, and runs serve() on
 * its own thread, which accepts and answers each connection in turn. handle() does the TLS
 * handshake, readRequest() parses the request, and the request is recorded before the handler
 * builds the reply. requests_ and failedConnections_ are shared with the test thread under mutex_,
 * and changed_ wakes the wait calls. The destructor sets stopping_, then connects once to release
 * the blocked accept, then joins.
 */
#pragma once

// A fake HTTPS backup service on 127.0.0.1 and an ephemeral port: it records
// every request as it arrives and answers with what the test's handler
// returns. One connection at a time, "Connection: close" on every reply.

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestCertificates.h"

namespace talvo::backup_test {

using test::TestCertificates;
using test::makeTestCertificates;

struct SeenRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class FakeBackupService {
 public:
  using Handler = std::function<FakeReply(const SeenRequest&)>;

  // Members initialise in declaration order, so io_ exists before acceptor_ is built on it.
  FakeBackupService(const TestCertificates& certificates, Handler handler)
      : ssl_(boost::asio::ssl::context::tls_server), acceptor_(io_), handler_(std::move(handler)) {
    ssl_.use_certificate_chain(boost::asio::buffer(certificates.serverCertPem));
    ssl_.use_private_key(boost::asio::buffer(certificates.serverKeyPem), boost::asio::ssl::context::pem);
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // The port is read only after bind and listen, because port 0 leaves the choice to the system.
    port_ = acceptor_.local_endpoint().port();
    // The thread starts last, so serve() only ever sees a listening acceptor and a known port_.
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeBackupService() {
    // Set before the wake-up connection, so serve() returns on that connection instead of handling
    // it.
    stopping_ = true;
    // Wakes the blocking accept.
    try {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket poke(io);
      poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    } catch (...) {
    }
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits for the I/O of the service, not for a time rule of the server.
  bool waitForRequests(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }
  // Connections that ended without a whole request (a client that refused
  // the certificate, say).
  int failedConnections() {
    std::lock_guard lock(mutex_);
    return failedConnections_;
  }
  bool waitForFailedConnections(int count, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return failedConnections_ >= count; });
  }

 private:
  void serve() {
    while (true) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      // Checked before the error, so any accept that returns while stopping ends the loop.
      if (stopping_) return;
      if (error) continue;
      handle(std::move(socket));
    }
  }

  void handle(boost::asio::ip::tcp::socket socket) {
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), ssl_);
    boost::system::error_code error;
    stream.handshake(boost::asio::ssl::stream_base::server, error);
    SeenRequest request;
    // The request is read only after a good handshake. Either failure counts once in
    // failedConnections_ and the handler is never called.
    if (!error) error = readRequest(stream, request);
    if (error) {
      std::lock_guard lock(mutex_);
      ++failedConnections_;
      changed_.notify_all();
      return;
    }
    {
      // The request is recorded and announced before the handler runs. The handler runs outside
      // the lock, so it may itself call requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      changed_.notify_all();
    }
    const FakeReply reply = handler_(request);
    // The reason phrase is always "Reply". The handler's headers come first, then Content-Length
    // from the body size and the closing header.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Reply\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    boost::asio::write(stream, boost::asio::buffer(head), error);
    if (!error) boost::asio::write(stream, boost::asio::buffer(reply.body), error);
    // The TLS shutdown is sent only when both writes succeeded. The socket closes when the stream
    // leaves scope.
    if (!error) stream.shutdown(error);
  }

  static boost::system::error_code readRequest(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                                               SeenRequest& request) {
    boost::asio::streambuf buffer;
    boost::system::error_code error;
    // read_until can read past the blank line. headEnd counts up to and including "\r\n\r\n", so
    // with a 120-byte head and 150 bytes buffered, rest holds 30 body bytes.
    const std::size_t headEnd = boost::asio::read_until(stream, buffer, "\r\n\r\n", error);
    if (error) return error;
    std::string all(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
    const std::string head = all.substr(0, headEnd);
    std::string rest = all.substr(headEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    // The method runs to the first space and the target to the last, so "GET /a?b HTTP/1.1" gives
    // "/a?b".
    const std::size_t space1 = requestLine.find(' '), space2 = requestLine.rfind(' ');
    request.method = requestLine.substr(0, space1);
    request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
    std::size_t at = lineEnd + 2;
    // The head ends in an empty line, which is skipped for having no colon, and that leaves at
    // equal to head.size().
    while (at < head.size()) {
      const std::size_t end = head.find("\r\n", at);
      const std::string line = head.substr(at, end - at);
      at = end + 2;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      // Only leading spaces are stripped. A repeated header name keeps its last value.
      value.erase(0, value.find_first_not_of(' '));
      request.headers[name] = value;
    }
    std::size_t length = 0;
    // With no content-length header the body is empty, whatever bytes follow the head.
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
    if (rest.size() < length) {
      // Only the missing bytes are read, since boost::asio::read fills the whole buffer or fails.
      std::string more(length - rest.size(), '\0');
      boost::asio::read(stream, boost::asio::buffer(more), error);
      if (error) return error;
      rest += more;
    }
    // Bytes beyond the declared length are dropped.
    request.body = rest.substr(0, length);
    return {};
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  std::uint16_t port_ = 0;
  // Atomic because the test thread writes it while the serve thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenRequest> requests_;
  int failedConnections_ = 0;
};

}  // namespace talvo::backup_test
