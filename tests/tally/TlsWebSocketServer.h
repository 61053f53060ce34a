#pragma once

// A secure WebSocket server on 127.0.0.1 and a free port, standing in for
// the cloud switcher: it records the request target, the subprotocol and
// every text message, and sends what the test tells it to. One connection
// at a time; a newer one replaces the older. A deaf server never reads
// after the WebSocket handshake: it stands in for a peer that stops reading
// and never answers a closing handshake.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestCertificates.h"

namespace talvo::testing {

using test::TestCertificates;

class TlsWebSocketServer {
 public:
  using Stream = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

  explicit TlsWebSocketServer(const TestCertificates& certificates, bool deaf = false)
      : deaf_(deaf),
        tls_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        guard_(io_.get_executor()) {
    tls_.use_certificate_chain(boost::asio::buffer(certificates.serverCertPem));
    tls_.use_private_key(boost::asio::buffer(certificates.serverKeyPem), boost::asio::ssl::context::pem);
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsWebSocketServer() {
    // Every connection ever accepted is closed, not only the current one,
    // and the loop is stopped rather than left to drain: a WebSocket
    // operation parked on its stream (waiting for another to let go of it)
    // is no socket operation, closing the sockets does not end it, and the
    // thread would never end. Whatever is still pending goes with io_.
    boost::asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (const auto& weak : streams_) {
        if (auto stream = weak.lock()) boost::beast::get_lowest_layer(*stream).close(ignored);
      }
      current_.reset();
      guard_.reset();
      io_.stop();
    });
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Sends a text message on the current connection.
  void send(std::string text) {
    boost::asio::post(io_, [this, text = std::move(text)]() mutable {
      if (current_) enqueue(current_, {std::move(text), false});
    });
  }
  // Sends a close frame on the current connection of a deaf server, which
  // then never reads the answer nor ends its side.
  void sendCloseFrame() {
    boost::asio::post(io_, [this] {
      if (!current_ || !deaf_) return;
      enqueue(current_, {std::string("\x88\x02\x03\xe8", 4), true});  // close, code 1000, unmasked
    });
  }
  // Ends the current connection without a closing handshake.
  void dropConnection() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ignored;
      if (current_) boost::beast::get_lowest_layer(*current_->stream).close(ignored);
      current_.reset();
    });
  }

  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(); });
  }
  bool waitForMessages(std::size_t count) {
    return waitFor([&] { return messages_.size() >= count; });
  }
  bool waitForConnections(int count) {
    return waitFor([&] { return connections_ >= count; });
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  int failedHandshakes() const {
    std::lock_guard lock(mutex_);
    return failedHandshakes_;
  }
  std::string target() const {
    std::lock_guard lock(mutex_);
    return target_;
  }
  std::string subprotocol() const {
    std::lock_guard lock(mutex_);
    return subprotocol_;
  }

  // Fields waited on inside waitFor() predicates (read under the lock).
  std::vector<std::string> messages_;
  int connections_ = 0;
  int failedHandshakes_ = 0;

 private:
  struct Outgoing {
    std::string bytes;
    bool raw;  // written on the TLS layer as it stands, not as a WebSocket message
  };
  struct Session {
    std::shared_ptr<Stream> stream;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::empty_body> request;
    std::deque<Outgoing> outgoing;  // front() is being written
  };

  // One write at a time per connection: a second write started while one is
  // under way would wait on the stream for ever and never be sent.
  static void enqueue(const std::shared_ptr<Session>& session, Outgoing outgoing) {
    session->outgoing.push_back(std::move(outgoing));
    if (session->outgoing.size() == 1) writeNext(session);
  }
  static void writeNext(const std::shared_ptr<Session>& session) {
    auto done = [session](const boost::system::error_code& error, std::size_t) {
      if (error) return session->outgoing.clear();
      session->outgoing.pop_front();
      if (!session->outgoing.empty()) writeNext(session);
    };
    const auto& next = session->outgoing.front();
    if (next.raw) {
      boost::asio::async_write(session->stream->next_layer(), boost::asio::buffer(next.bytes), std::move(done));
    } else {
      session->stream->text(true);
      session->stream->async_write(boost::asio::buffer(next.bytes), std::move(done));
    }
  }

  void accept() {
    acceptor_.async_accept([this](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
      if (error) return;
      auto session = std::make_shared<Session>();
      session->stream = std::make_shared<Stream>(std::move(socket), tls_);
      streams_.push_back(session->stream);
      session->stream->next_layer().async_handshake(boost::asio::ssl::stream_base::server,
                                                    [this, session](const boost::system::error_code& error) {
                                                      if (error) {
                                                        note([&] { ++failedHandshakes_; });
                                                        return;
                                                      }
                                                      readUpgrade(session);
                                                    });
      accept();
    });
  }

  void readUpgrade(std::shared_ptr<Session> session) {
    boost::beast::http::async_read(
        session->stream->next_layer(), session->buffer, session->request,
        [this, session](const boost::system::error_code& error, std::size_t) {
          if (error) return;
          note([&] {
            target_ = std::string(session->request.target());
            subprotocol_ = std::string(session->request[boost::beast::http::field::sec_websocket_protocol]);
          });
          session->stream->set_option(
              boost::beast::websocket::stream_base::decorator([](boost::beast::websocket::response_type& response) {
                response.set(boost::beast::http::field::sec_websocket_protocol, "appProtocol");
              }));
          session->stream->async_accept(session->request, [this, session](const boost::system::error_code& error) {
            if (error) return;
            if (current_) {
              boost::system::error_code ignored;
              boost::beast::get_lowest_layer(*current_->stream).close(ignored);
            }
            current_ = session;
            note([&] { ++connections_; });
            if (!deaf_) read(session);
          });
        });
  }

  void read(std::shared_ptr<Session> session) {
    session->buffer.consume(session->buffer.size());
    session->stream->async_read(session->buffer, [this, session](const boost::system::error_code& error, std::size_t) {
      if (error) return;
      note([&] { messages_.push_back(boost::beast::buffers_to_string(session->buffer.data())); });
      read(session);
    });
  }

  template <class F>
  void note(F&& f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }

  const bool deaf_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::shared_ptr<Session> current_;            // used on io_'s thread only
  std::vector<std::weak_ptr<Stream>> streams_;  // every connection accepted; io_'s thread only
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string target_;
  std::string subprotocol_;
  std::thread thread_;
};

}  // namespace talvo::testing
