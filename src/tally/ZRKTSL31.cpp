/*
 * Listens on a TCP port of the local address for a TSL 3.1 sender and feeds the bytes it sends to
 * the parser, which writes the tally array. setRunState either restarts listening (closeAll, then
 * listen) or closes everything and calls clearAndReport when leaving an active run. listen starts
 * an accept loop; each accepted socket replaces the active one and starts its own read loop. Two
 * generation counters, raised whenever the listener or the connection is closed, let callbacks
 * still due from a closed acceptor or a replaced socket return without touching state.
 */
#include "tally/ZRKTSL31.h"

#include <boost/asio/ip/address.hpp>

namespace talvo {

namespace ip = boost::asio::ip;

ZRKTSL31::ZRKTSL31(ZRKTallyProtocol& delegate, const TallyEnvironment& environment)
    : TallyClientFrame(delegate, environment, "com.brenwick.deraruzever.tslbgqueue", {kTallyType}) {}

// Read through queue_.sync so the acceptor is only touched on its own queue; the port stays 0 when
// no acceptor is open.
std::uint16_t ZRKTSL31::listeningPort() {
  std::uint16_t port = 0;
  queue_.sync([&] {
    boost::system::error_code error;
    if (listenSocket_ && listenSocket_->is_open()) port = listenSocket_->local_endpoint(error).port();
  });
  return port;
}

void ZRKTSL31::initialise(const TallySettings& initial) {
  tslPortNumber_ = initial.port;
  setRunState(initial.type);
}

void ZRKTSL31::applySettings(const TallySettings& settings) { newPortInfo(settings.port, settings.type); }

void ZRKTSL31::newPortInfo(int port, int type) {
  tslPortNumber_ = port;
  setErrorStatus(0);
  setRunState(type);
}

void ZRKTSL31::setRunState(int type) {
  currentTallyType_ = type;
  if (runsForType(type)) {
    // Already active: listening starts again (on the port just set).
    closeAll();
    // beginRun is called only on the step from inactive to active; a restart with new settings
    // does not begin the run again.
    if (!currentlyActive_) beginRun();
    listen();
    // Set even when listen returned early (bad port or address), so the client stays active with
    // no listener until new settings arrive.
    currentlyActive_ = true;
  } else {
    closeAll();
    if (currentlyActive_) {
      currentlyActive_ = false;
      clearAndReport();
    }
  }
}

void ZRKTSL31::shutdown() { closeAll(); }

void ZRKTSL31::listen() {
  // Out-of-range ports, e.g. -1 or 70000, leave the client without a listener and with the status
  // left at 0.
  if (tslPortNumber_ < 0 || tslPortNumber_ > 65535) return;
  boost::system::error_code error;
  const auto address = ip::make_address(environment_.localAddress, error);
  if (error) return;
  auto acceptor = std::make_unique<ip::tcp::acceptor>(queue_.strand());
  const ip::tcp::endpoint endpoint(address, static_cast<std::uint16_t>(tslPortNumber_));
  acceptor->open(endpoint.protocol(), error);
  // reuse_address lets a restart bind a port that a just-closed listener held.
  if (!error) acceptor->set_option(ip::tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor->bind(endpoint, error);
  if (!error) acceptor->listen(ip::tcp::socket::max_listen_connections, error);
  // A port that cannot be opened is not reported: no sender can connect.
  if (error) return;
  listenSocket_ = std::move(acceptor);
  // Raised after closeAll's own raise, so the new accept loop captures a value no earlier callback
  // carries.
  ++listenGeneration_;
  startAccept();
}

void ZRKTSL31::closeAll() {
  // Raised before closing, so the aborted accept's callback finds a stale generation and returns.
  ++listenGeneration_;
  if (listenSocket_) {
    boost::system::error_code error;
    listenSocket_->close(error);
    listenSocket_.reset();
  }
  closeActive();
}

void ZRKTSL31::closeActive() {
  // The closing of a connection we end ourselves is not reported.
  ++connectionGeneration_;
  if (activeSocket_) {
    boost::system::error_code error;
    activeSocket_->shutdown(ip::tcp::socket::shutdown_both, error);
    activeSocket_->close(error);
    activeSocket_.reset();
  }
}

void ZRKTSL31::startAccept() {
  auto self = std::static_pointer_cast<ZRKTSL31>(shared_from_this());
  auto socket = std::make_shared<ip::tcp::socket>(queue_.strand());
  listenSocket_->async_accept(
      *socket, [this, self, socket, generation = listenGeneration_](const boost::system::error_code& error) {
        // stopped_ also ends the loop once the client is stopped, whatever the generation.
        if (stopped_ || generation != listenGeneration_ || !listenSocket_) return;
        if (!error) didAcceptNewSocket(socket);
        // Only an aborted accept ends the loop; any other error, or a successful accept, arms the
        // next accept.
        if (error == boost::asio::error::operation_aborted) return;
        startAccept();
      });
}

void ZRKTSL31::didAcceptNewSocket(std::shared_ptr<ip::tcp::socket> socket) {
  // The old connection is closed even when the new one is then refused because the client is
  // inactive.
  closeActive();  // the newest sender replaces the older
  if (!currentlyActive_) {
    boost::system::error_code error;
    socket->close(error);
    return;
  }
  activeSocket_ = std::move(socket);
  // A fresh parse for each new sender, so an unfinished message of the previous one is not joined
  // to its bytes.
  parser_.reset();
  startRead();
}

void ZRKTSL31::startRead() {
  auto self = std::static_pointer_cast<ZRKTSL31>(shared_from_this());
  activeSocket_->async_read_some(boost::asio::buffer(readBuffer_),
                                 guarded(self, [this, generation = connectionGeneration_](
                                                   const boost::system::error_code& error, std::size_t length) {
                                   // The generation is captured when the read starts; closeActive
                                   // and socketDidDisconnect raise it, so reads of an earlier
                                   // socket end here.
                                   if (generation != connectionGeneration_ || !activeSocket_) return;
                                   if (error) {
                                     socketDidDisconnect();
                                     return;
                                   }
                                   didReadData(length);
                                 }));
}

void ZRKTSL31::didReadData(std::size_t length) {
  // A zero-length read changes neither status nor tally; reading simply continues.
  if (length > 0) {
    setErrorStatus(1);
    const bool changed = parser_.feed(std::span<const std::uint8_t>(readBuffer_.data(), length), tallyArray_);
    reportTally(changed);
  }
  startRead();
}

void ZRKTSL31::socketDidDisconnect() {
  // Raised so any callback still pending for this socket is ignored; the accept loop keeps running
  // and takes the next sender.
  ++connectionGeneration_;
  boost::system::error_code error;
  activeSocket_->close(error);
  activeSocket_.reset();
  setErrorStatus(2);
}

}  // namespace talvo
