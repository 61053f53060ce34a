#include "engine/services/ZRKHttpServer.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <optional>
#include <utility>

#include "engine/net/PeerAddress.h"
#include "engine/services/HttpRequest.h"

namespace talvo {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using Strand = SerialQueue::Strand;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Acceptor = asio::basic_socket_acceptor<tcp, Strand>;

// The end of a request head: the first blank line.
constexpr std::string_view kHeadEnd = "\r\n\r\n";

struct Connection {
  Connection(std::uint64_t id, Socket socket, asio::ip::address host)
      : id(id), socket(std::move(socket)), host(std::move(host)) {}
  const std::uint64_t id;
  Socket socket;
  const asio::ip::address host;  // the peer's host, IPv4-mapped folded to IPv4
  std::string received;          // the head, and whatever came after it in the same reads
  std::unique_ptr<Timer> deadline;
  std::string reply;
  bool closed = false;
};

}  // namespace

struct ZRKHttpServer::Impl : std::enable_shared_from_this<ZRKHttpServer::Impl> {
  Impl(ZRKHttpProtocol* delegate, IoContextPool& pool, Clock& clock, std::optional<asio::ip::address> bindAddress,
       std::function<void(const std::string&)> log, HttpServiceLimits limits)
      : delegate(delegate),
        queue(pool, "talvo.http"),
        clock(clock),
        bindAddress(std::move(bindAddress)),
        log(std::move(log)),
        limits(limits),
        retryTimer(clock.createTimer(queue)) {}

  // ---- All below on the queue ----

  void start(int port, std::uint32_t settings) {
    if (stopped) return;
    if (requestedPort.load() == port && acceptor && acceptor->is_open()) return;
    stopListener();
    requestedPort.store(port);
    requestedSettings = settings;
    listen();
  }

  // A stop asked from outside: the next failure, whatever was tried
  // before, is a new attempt and says so.
  void stop() {
    stopListener();
    loggedFailure.reset();
  }

  void stopListener() {
    ++generation;
    retryTimer->cancel();
    if (acceptor) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
      acceptor.reset();
    }
    requestedPort.store(-1);
    boundPort.store(0);
  }

  std::optional<std::string> openAcceptor(std::uint16_t port) {
    boost::system::error_code error;
    auto open = [&](const asio::ip::address& address, bool dualStack) -> bool {
      acceptor = std::make_unique<Acceptor>(queue.strand());
      const tcp::endpoint endpoint(address, port);
      acceptor->open(endpoint.protocol(), error);
      if (error) return false;
      acceptor->set_option(asio::socket_base::reuse_address(true), error);
      if (dualStack) acceptor->set_option(asio::ip::v6_only(false), error);
      error.clear();
      acceptor->bind(endpoint, error);
      if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
      if (error) {
        boost::system::error_code ignored;
        acceptor->close(ignored);
        return false;
      }
      return true;
    };
    if (bindAddress) {
      if (open(*bindAddress, false)) return std::nullopt;
    } else if (open(asio::ip::address_v6::any(), true) || open(asio::ip::address_v4::any(), false)) {
      return std::nullopt;
    }
    acceptor.reset();
    return error.message();
  }

  // A listen that fails leaves the service stopped until it is started
  // again (a change of port, or of the settings that open the service):
  // the port stays another program's until the user frees it or picks
  // another. The one line tells why clients cannot fetch the list over TCP;
  // the same port and settings failing again tell nothing new.
  void listen() {
    const int port = requestedPort.load();
    if (stopped || port < 0) return;
    if (auto failure = openAcceptor(static_cast<std::uint16_t>(port))) {
      stopListener();
      lastListenFailed = true;
      const Attempt attempt{port, requestedSettings};
      if (loggedFailure != attempt) {
        loggedFailure = attempt;
        log("HTTP service cannot listen on TCP port " + std::to_string(port) + " ('" + *failure + "')");
      }
      return;
    }
    boost::system::error_code error;
    boundPort.store(acceptor->local_endpoint(error).port());
    if (lastListenFailed) log("HTTP service is listening on TCP port " + std::to_string(boundPort.load()));
    lastListenFailed = false;
    loggedFailure.reset();
    accept();
  }

  void accept() {
    if (!acceptor) return;
    const std::uint64_t armed = generation;
    acceptor->async_accept(queue.strand(),
                           [self = shared_from_this(), armed](boost::system::error_code error, Socket socket) {
                             if (self->generation != armed || self->stopped) return;
                             if (error) {
                               if (error == asio::error::operation_aborted) return;
                               // Out of descriptors or the like: listen again a little later
                               // rather than spin on a failing accept.
                               const int port = self->requestedPort.load();
                               self->stopListener();
                               self->requestedPort.store(port);
                               self->log("HTTP service stopped accepting ('" + error.message() + "')");
                               self->scheduleRelisten();
                               return;
                             }
                             self->admit(std::move(socket));
                             self->accept();
                           });
  }

  void scheduleRelisten() {
    const std::uint64_t armed = generation;
    std::weak_ptr<Impl> weak = weak_from_this();
    retryTimer->start(limits.acceptRetry, Clock::Duration::zero(), [weak, armed] {
      if (auto self = weak.lock()) {
        self->queue.post([self, armed] {
          if (self->generation == armed) self->listen();
        });
      }
    });
  }

  void admit(Socket socket) {
    boost::system::error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    const asio::ip::address host = error ? asio::ip::address() : PeerAddress(peer.address(), 0).address();
    const auto held = connectionsByHost.find(host);
    if (error || connections.size() >= limits.maxConnections ||
        (held != connectionsByHost.end() && held->second >= limits.maxConnectionsPerHost)) {
      refused.fetch_add(1);
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    auto connection = std::make_shared<Connection>(nextConnection++, std::move(socket), host);
    connections.emplace(connection->id, connection);
    ++connectionsByHost[host];
    connection->deadline = clock.createTimer(queue);
    arm(connection, limits.readTimeout);
    // Counted once its deadline runs, so that whoever sees the count (a
    // test moving a manual clock on) knows the deadline is already armed.
    connectionCount.store(connections.size());
    // A head that fills the limit without a blank line ends the read with an
    // error, and the connection with it.
    asio::async_read_until(connection->socket, asio::dynamic_buffer(connection->received, limits.maxHeadBytes),
                           kHeadEnd,
                           [self = shared_from_this(), connection](boost::system::error_code error, std::size_t head) {
                             if (error) {
                               self->close(*connection);
                               return;
                             }
                             self->answer(connection, std::string_view(connection->received).substr(0, head));
                           });
  }

  void arm(const std::shared_ptr<Connection>& connection, Clock::Duration limit) {
    std::weak_ptr<Impl> weakSelf = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection;
    connection->deadline->start(limit, Clock::Duration::zero(), [weakSelf, weakConnection] {
      auto self = weakSelf.lock();
      if (!self) return;
      self->queue.post([self, weakConnection] {
        if (auto c = weakConnection.lock()) self->close(*c);
      });
    });
  }

  void answer(const std::shared_ptr<Connection>& connection, std::string_view head) {
    const HttpRequestRoute route = routeHttpRequest(head);
    boost::system::error_code error;
    const tcp::endpoint peer = connection->socket.remote_endpoint(error);
    if (error || !delegate) {
      close(*connection);
      return;
    }
    const std::string host = PeerAddress(peer.address(), peer.port()).hostText();
    switch (route.route) {
      case HttpRoute::UserConfig:
        if (auto json = delegate->getUserJSON(host)) {
          write(connection, httpJsonReply(*json));
          return;
        }
        break;
      case HttpRoute::Verify:
        write(connection, httpJsonReply(kHttpVerifyBody));
        return;
      case HttpRoute::Notify:
        if (route.notifyUser && route.notifySender) {
          delegate->sendPushNotification(*route.notifyUser, host, *route.notifySender);
        }
        break;
      case HttpRoute::Unknown:
        break;
    }
    close(*connection);
  }

  void write(const std::shared_ptr<Connection>& connection, std::string reply) {
    connection->reply = std::move(reply);
    arm(connection, limits.writeTimeout);
    asio::async_write(
        connection->socket, asio::buffer(connection->reply),
        [self = shared_from_this(), connection](boost::system::error_code, std::size_t) { self->close(*connection); });
  }

  void close(Connection& connection) {
    if (connection.closed) return;
    connection.closed = true;
    if (connection.deadline) connection.deadline->cancel();
    boost::system::error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_both, ignored);
    connection.socket.close(ignored);
    if (connections.erase(connection.id) > 0) {
      if (auto it = connectionsByHost.find(connection.host); it != connectionsByHost.end() && --it->second == 0) {
        connectionsByHost.erase(it);
      }
    }
    connectionCount.store(connections.size());
  }

  void shutdown() {
    stopped = true;
    delegate = nullptr;
    stopListener();
    std::vector<std::shared_ptr<Connection>> open;
    for (auto& [id, connection] : connections) open.push_back(connection);
    for (auto& connection : open) close(*connection);
  }

  ZRKHttpProtocol* delegate;  // on the queue only; cleared at shut-down
  SerialQueue queue;
  Clock& clock;
  const std::optional<asio::ip::address> bindAddress;
  const std::function<void(const std::string&)> log;
  const HttpServiceLimits limits;

  std::unique_ptr<Timer> retryTimer;
  std::unique_ptr<Acceptor> acceptor;
  std::uint64_t generation = 0;   // bumped whenever the listener changes
  bool lastListenFailed = false;  // so that a later success is logged too
  // The port and settings of a listen: the failure of one is logged once
  // until a listen succeeds or the service is stopped from outside.
  using Attempt = std::pair<int, std::uint32_t>;
  std::uint32_t requestedSettings = 0;
  std::optional<Attempt> loggedFailure;
  bool stopped = false;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::map<asio::ip::address, std::size_t> connectionsByHost;  // open connections per host
  std::uint64_t nextConnection = 0;

  // Read from any thread.
  std::atomic<int> requestedPort{-1};
  std::atomic<std::uint16_t> boundPort{0};
  std::atomic<std::size_t> connectionCount{0};
  std::atomic<std::uint64_t> refused{0};
};

ZRKHttpServer::ZRKHttpServer(ZRKHttpProtocol* delegate, IoContextPool& pool, Clock& clock,
                             std::optional<asio::ip::address> bindAddress, std::function<void(const std::string&)> log,
                             HttpServiceLimits limits)
    : impl_(std::make_shared<Impl>(delegate, pool, clock, std::move(bindAddress), std::move(log), limits)) {}

ZRKHttpServer::~ZRKHttpServer() {
  auto impl = impl_;
  impl->queue.sync([impl] { impl->shutdown(); });
}

void ZRKHttpServer::startListening(int port, std::uint32_t settings) {
  impl_->queue.post([impl = impl_, port, settings] { impl->start(port, settings); });
}

void ZRKHttpServer::stopListening() {
  impl_->queue.post([impl = impl_] { impl->stop(); });
}

int ZRKHttpServer::portNumber() const { return impl_->requestedPort.load(); }
std::uint16_t ZRKHttpServer::localPort() const { return impl_->boundPort.load(); }
std::size_t ZRKHttpServer::connectionCount() const { return impl_->connectionCount.load(); }
std::uint64_t ZRKHttpServer::refusedConnections() const { return impl_->refused.load(); }
SerialQueue& ZRKHttpServer::queue() { return impl_->queue; }

}  // namespace talvo
