#include "tally/ZRKSonyVirtual.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

namespace talvo {

namespace ip = boost::asio::ip;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kMessageLimit = 64 * 1024;  // a state message is a few hundred bytes

// The TLS layer of a link, a type of its own so that the WebSocket layer's
// teardown below is the one used for it.
class TlsStream : public ssl::stream<ip::tcp::socket> {
 public:
  using ssl::stream<ip::tcp::socket>::stream;
};

// The WebSocket layer tears the connection down after a closing handshake or
// when it fails the connection (a bad frame), and only then completes the
// pending read. The usual TLS teardown waits for the peer's close_notify,
// which a peer that stops reading or never answers holds back for ever: the
// loss would never be reported nor the reconnection armed. The TCP connection
// is closed at once instead; nothing more is owed to a peer that is being
// left.
template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  boost::system::error_code ignored;
  stream.next_layer().shutdown(ip::tcp::socket::shutdown_both, ignored);
  stream.next_layer().close(ignored);
  boost::asio::post(stream.get_executor(),
                    boost::beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}));
}

}  // namespace

// One WebSocket connection: resolve, TCP, TLS with the peer's certificate
// checked against the host name, the WebSocket handshake, then reads until
// it ends. Runs on the client's queue; reports through the callbacks.
class ZRKSonyVirtual::Link : public std::enable_shared_from_this<Link> {
 public:
  struct Callbacks {
    std::function<void()> opened;
    std::function<void(std::string)> text;
    std::function<void()> closed;  // once, whatever the reason
  };

  Link(SerialQueue& queue, ssl::context& tls, Callbacks callbacks)
      : resolver_(queue.strand()), stream_(queue.strand(), tls), callbacks_(std::move(callbacks)) {
    // The size limit is kept by read() as the data arrives: a message past it
    // drops the TCP connection at once, with no closing handshake for the
    // peer to stall.
    stream_.read_message_max(0);
  }

  void connect(const std::string& host, std::uint16_t port, const std::string& target) {
    host_ = host;
    target_ = target;
    auto self = shared_from_this();
    resolver_.async_resolve(host, std::to_string(port),
                            [self](const boost::system::error_code& error, ip::tcp::resolver::results_type results) {
                              if (error) return self->end();
                              boost::asio::async_connect(
                                  self->tcp(), results,
                                  [self](const boost::system::error_code& error, const ip::tcp::endpoint&) {
                                    if (error) return self->end();
                                    self->secure();
                                  });
                            });
  }

  void send(const std::string& text) {
    outgoing_.push_back(text);
    if (outgoing_.size() == 1) writeNext();
  }

  void close() {
    // The connection ends at once; its pending operations finish with
    // errors and the closed callback still comes (once).
    boost::system::error_code ignored;
    resolver_.cancel();
    tcp().shutdown(ip::tcp::socket::shutdown_both, ignored);
    tcp().close(ignored);
  }

 private:
  ip::tcp::socket& tcp() { return boost::beast::get_lowest_layer(stream_); }

  void secure() {
    auto self = shared_from_this();
    auto& tlsStream = stream_.next_layer();
    boost::system::error_code error;
    ip::make_address(host_, error);
    if (error) SSL_set_tlsext_host_name(tlsStream.native_handle(), host_.c_str());  // names only, not addresses
    tlsStream.set_verify_mode(ssl::verify_peer);
    tlsStream.set_verify_callback(ssl::host_name_verification(host_));
    tlsStream.async_handshake(ssl::stream_base::client, [self](const boost::system::error_code& error) {
      if (error) return self->end();
      self->stream_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(http::field::sec_websocket_protocol, "appProtocol");
        request.set(http::field::user_agent, "Talvo Server");
      }));
      self->stream_.async_handshake(self->host_, self->target_, [self](const boost::system::error_code& error) {
        if (error) return self->end();
        self->callbacks_.opened();
        self->read();
      });
    });
  }

  void read() {
    auto self = shared_from_this();
    // At most one byte past the limit is taken in: enough to tell that a
    // message is too large.
    const std::size_t room = kMessageLimit + 1 - buffer_.size();
    stream_.async_read_some(buffer_, room, [self](const boost::system::error_code& error, std::size_t) {
      if (error) return self->end();
      if (self->buffer_.size() > kMessageLimit) return self->end();
      if (!self->stream_.is_message_done()) return self->read();
      if (self->stream_.got_text()) {
        std::string text = boost::beast::buffers_to_string(self->buffer_.data());
        self->buffer_.consume(self->buffer_.size());
        self->callbacks_.text(std::move(text));
      } else {
        self->buffer_.consume(self->buffer_.size());  // binary messages are not used
      }
      self->read();
    });
  }

  void writeNext() {
    auto self = shared_from_this();
    stream_.text(true);
    stream_.async_write(boost::asio::buffer(outgoing_.front()),
                        [self](const boost::system::error_code& error, std::size_t) {
                          self->outgoing_.pop_front();
                          if (error) return self->end();
                          if (!self->outgoing_.empty()) self->writeNext();
                        });
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    close();
    callbacks_.closed();
  }

  ip::tcp::resolver resolver_;
  websocket::stream<TlsStream> stream_;
  Callbacks callbacks_;
  std::string host_;
  std::string target_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> outgoing_;
  bool ended_ = false;
};

ZRKSonyVirtual::ZRKSonyVirtual(ZRKTallyProtocol& delegate, const TallyEnvironment& environment)
    : TallyClientFrame(delegate, environment, "com.brenwick.deraruzever.sonyvirtualbgqueue", {kTallyType}),
      tls_(ssl::context::tls_client) {
  tls_.set_default_verify_paths();
  if (!environment.caFile.empty()) {
    boost::system::error_code error;
    // A CA file that cannot be read adds nothing: connections to a switcher
    // whose certificate only it would vouch for then fail, and say so.
    tls_.load_verify_file(environment.caFile, error);
  }
  tls_.set_verify_mode(ssl::verify_peer);
  pollTimer_ = makeTimer();
  reconnectTimer_ = makeTimer();
  connectTimer_ = makeTimer();
}

bool ZRKSonyVirtual::connectedSnapshot() {
  bool connected = false;
  queue_.sync([&] { connected = socketConnected_; });
  return connected;
}

bool ZRKSonyVirtual::takeAddress(const std::string& address) {
  auto parts = parseCloudSwitcherAddress(address);
  if (!parts) return false;
  address_ = std::move(parts);
  return true;
}

void ZRKSonyVirtual::initialise(const TallySettings& initial) {
  takeAddress(initial.address);
  setRunState(initial.type);
}

void ZRKSonyVirtual::applySettings(const TallySettings& settings) { newIPInfo(settings.address, settings.type); }

void ZRKSonyVirtual::newIPInfo(const std::string& address, int type) {
  // Anything but "host:event" leaves URL, run state and status as they were.
  if (!takeAddress(address)) return;
  setErrorStatus(0);
  setRunState(type);
}

void ZRKSonyVirtual::setRunState(int type) {
  if (runsForType(type)) {
    if (!currentlyActive_) {
      currentlyActive_ = true;
      beginRun();
    }
    // Active already: a fresh connection to the (possibly new) URL; the old
    // one is dropped without a word.
    createAndConnectSocket();
  } else {
    currentlyActive_ = false;
    reconnectTimer_->cancel();
    pollTimer_->cancel();
    dropSocket();
  }
}

void ZRKSonyVirtual::shutdown() {
  reconnectTimer_->cancel();
  pollTimer_->cancel();
  dropSocket();
}

void ZRKSonyVirtual::dropSocket() {
  ++socketGeneration_;
  connectTimer_->cancel();
  socketConnected_ = false;
  if (socket_) {
    socket_->close();
    socket_.reset();
  }
}

void ZRKSonyVirtual::createAndConnectSocket() {
  dropSocket();
  reconnectTimer_->cancel();
  if (!address_) return;  // no valid address was ever given
  const std::uint64_t generation = socketGeneration_;
  auto self = std::static_pointer_cast<ZRKSonyVirtual>(shared_from_this());
  Link::Callbacks callbacks{
      guarded(self, [this, generation] { websocketDidConnect(generation); }),
      guarded(self, [this, generation](std::string text) { websocketDidReceiveMessage(generation, text); }),
      guarded(self, [this, generation] { websocketDidDisconnect(generation); }),
  };
  socket_ = std::make_shared<Link>(queue_, tls_, std::move(callbacks));
  arm(*connectTimer_, environment_.cloudTiming.connectTimeout, [this, generation] {
    if (generation == socketGeneration_ && !socketConnected_ && socket_) socket_->close();
  });
  socket_->connect(address_->host, environment_.cloudSwitcherPort,
                   cloudSwitcherTarget(environment_.cloudSwitcherUserID, address_->event));
}

void ZRKSonyVirtual::websocketDidConnect(std::uint64_t generation) {
  if (generation != socketGeneration_) return;
  connectTimer_->cancel();
  socketConnected_ = true;
  pollForTally();
}

void ZRKSonyVirtual::websocketDidDisconnect(std::uint64_t generation) {
  if (generation != socketGeneration_) return;
  connectTimer_->cancel();
  socketConnected_ = false;
  socket_.reset();
  if (currentlyActive_) {
    arm(*reconnectTimer_, environment_.cloudTiming.reconnectDelay, [this] {
      if (currentlyActive_) createAndConnectSocket();
    });
  }
  setErrorStatus(2);
}

void ZRKSonyVirtual::websocketDidReceiveMessage(std::uint64_t generation, const std::string& text) {
  if (generation != socketGeneration_ || !currentlyActive_) return;
  setErrorStatus(1);
  processJSONResponse(text);
  pollForTally();
}

void ZRKSonyVirtual::pollForTally() {
  if (!currentlyActive_ || !socketConnected_) return;
  const Clock::Duration spacing = environment_.cloudTiming.pollSpacing;
  const Clock::Duration elapsed = now() - lastPollTime_;
  if (lastPollTime_ == Clock::Duration::zero() || elapsed >= spacing) {
    writeRequest();
    return;
  }
  arm(*pollTimer_, spacing - elapsed, [this] { writeRequest(); });
}

void ZRKSonyVirtual::writeRequest() {
  if (!currentlyActive_ || !socketConnected_ || !socket_) return;
  lastPollTime_ = now();
  socket_->send(kCloudSwitcherStateRequest);
}

void ZRKSonyVirtual::processJSONResponse(const std::string& text) {
  const auto tally = parseCloudSwitcherState(text);
  if (!tally) return;  // malformed: ignored (the next request still follows)
  bool changed = false;
  for (int i = 0; i < kCloudSwitcherInputs; ++i) changed |= writeEntry(i, (*tally)[static_cast<std::size_t>(i)]);
  reportTally(changed);
}

}  // namespace talvo
