#pragma once

// The UDP socket of the client protocol. One object stands for one open
// attempt: it creates the operating-system sockets with the options every
// UDP socket of the server gets, binds them, receives datagrams on the socket
// delegate queue and sends from any thread.
//
// Receiving keeps up with a flood: each time a socket becomes readable the
// queue takes what waits in batches (`recvmmsg`, up to kReceiveBatch
// datagrams a call) and hands them over one by one, with how full the
// kernel's receive queue was at that batch, so that the engine can choose
// what to drop before the kernel drops at random. The receive buffer is
// sized for a burst (kReceiveBufferSize); the bound port is kept, so no
// datagram costs a socket-name call.
//
// "Any" binds one dual-stack IPv6 socket that also carries IPv4, or a plain
// IPv4 socket on a host without IPv6. A named interface binds that
// interface's IPv4 address and, where it has one, its IPv6 address, each on
// its own socket.

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/net/ClientPackets.h"
#include "engine/net/DatagramBatch.h"
#include "engine/net/PeerAddress.h"
#include "platform/NetworkInterfaces.h"

namespace talvo {

class SerialQueue;

// Sends messages[0..n) on a non-blocking datagram socket with as few system
// calls as the kernel allows. On Linux a socket's send buffer counts every
// datagram not yet handed to the network card, so a burst (a tick's audio
// for hundreds of listeners, a long user list) can find it full; rather
// than drop what does not fit, the call waits for room, for at most
// `patience` in all, and only then drops a datagram the kernel still
// refuses, as it drops one refused for any other reason. Each message's
// msg_len tells what went out; returns how many went out whole.
std::size_t sendDatagramsWaiting(int descriptor, std::span<mmsghdr> messages, std::chrono::microseconds patience);

// How full the kernel's receive queue of the socket was when a batch was
// taken: the bytes it held (with the kernel's own overhead per datagram)
// against the receive buffer, 0..1. At 1 the kernel drops what comes.
struct ReceiveLoad {
  double queueFill = 0;
};

// Datagrams taken from the kernel in one call.
inline constexpr std::size_t kReceiveBatch = 32;
// The receive buffer asked for. The kernel doubles what it grants for its
// own overhead and caps it (net.core.rmem_max); below 65,535 bytes it is
// never set.
inline constexpr int kReceiveBufferSize = 4 * 1024 * 1024;

struct SocketError {
  std::string description;  // the operating system's text for the error
};

struct BindTarget {
  boost::asio::ip::address address;
  bool dualStack = false;  // IPv6 socket that also carries IPv4
};

struct BindPlan {
  std::vector<BindTarget> targets;
  std::optional<SocketError> error;  // the interface cannot be bound at all
};

// "Any" in any letter case stands for all interfaces.
bool isAnyInterface(std::string_view interfaceName);

// Which addresses to bind for the interface setting.
BindPlan planClientSocketBind(std::string_view interfaceName, const std::vector<NetworkInterfaceAddress>& interfaces,
                              bool ipv6Available);

class ClientSocket : public std::enable_shared_from_this<ClientSocket> {
 public:
  // Called on the delegate queue for every datagram; the bytes are valid only
  // during the call.
  using ReceiveHandler = std::function<void(ByteSpan, const PeerAddress&, const ReceiveLoad&)>;
  // Called on the delegate queue once the socket has closed, with the socket
  // and the error that closed it, or none when it was closed on purpose.
  using CloseHandler = std::function<void(ClientSocket&, const std::optional<SocketError>&)>;

  static std::shared_ptr<ClientSocket> create(SerialQueue& delegateQueue, ReceiveHandler onReceive,
                                              CloseHandler onClose);
  ~ClientSocket();
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  // Creates, configures and binds the sockets of the plan on `port` (0: any
  // free port). A failure leaves the object closed and unbound; binding again
  // is allowed.
  std::optional<SocketError> bind(const BindPlan& plan, std::uint16_t port);
  std::optional<SocketError> beginReceiving();

  // Closes the sockets; the close handler follows on the delegate queue.
  // Closing a socket that is already closed does nothing.
  void close();
  // Closes without calling the close handler (engine shut-down).
  void shutdown();

  bool isClosed() const { return closed_.load(); }
  bool isBound() const { return bound_.load(); }
  bool isReceiving() const { return receiving_.load(); }

  // Sends one datagram, from any thread; false when the socket is closed, no
  // socket of the peer's family is open or the system refused it (after
  // waiting a moment for room in a full send buffer).
  bool sendTo(ByteSpan datagram, const PeerAddress& to) const;
  // Sends every datagram, from any thread, with as few system calls as the
  // peers' families allow; a datagram the system refuses (after waiting a
  // moment for room in a full send buffer) is dropped and the rest still go.
  // Returns how many went out whole.
  std::size_t sendAll(std::span<const OutgoingDatagram> datagrams) const;

  // The bound port (of the first socket), 0 when unbound. Kept at bind: no
  // system call.
  std::uint16_t localPort() const { return boundPort_.load(std::memory_order_relaxed); }
  // The receive buffer the kernel granted the first socket (bytes), 0 when
  // unbound.
  int receiveBufferSize() const { return receiveBuffer_.load(std::memory_order_relaxed); }

 private:
  struct Side;

  ClientSocket(SerialQueue& delegateQueue, ReceiveHandler onReceive, CloseHandler onClose);
  std::optional<SocketError> openSide(const BindTarget& target, std::uint16_t port, std::shared_ptr<Side>& side,
                                      boost::system::error_code& error);
  void armReceiveLocked(const std::shared_ptr<Side>& side);
  void onReadable(const std::shared_ptr<Side>& side, const boost::system::error_code& error);
  // Takes and hands over what waits on the side, a bounded number of
  // batches; returns the error that ends receiving, if any.
  std::optional<SocketError> drain(Side& side);
  void closeSidesLocked();
  // The socket a peer's datagrams leave through, null when none fits; with
  // sendGate_ held.
  const Side* sideForLocked(const PeerAddress& to) const;
  void closeWith(const std::optional<SocketError>& error, bool notify);

  SerialQueue& delegateQueue_;
  const ReceiveHandler onReceive_;
  const CloseHandler onClose_;

  // objectMutex_ serialises every call on the Asio socket objects (bind,
  // receive arming, close); sendGate_ keeps a descriptor open while a send
  // uses it. Order: objectMutex_ before sendGate_.
  mutable std::mutex objectMutex_;
  mutable std::shared_mutex sendGate_;
  std::vector<std::shared_ptr<Side>> sides_;  // guarded by objectMutex_ and sendGate_ (writes need both)
  std::atomic<bool> closed_{true};
  std::atomic<bool> bound_{false};
  std::atomic<bool> receiving_{false};
  std::atomic<bool> notifyClose_{true};
  std::atomic<std::uint16_t> boundPort_{0};
  std::atomic<int> receiveBuffer_{0};
};

}  // namespace talvo
