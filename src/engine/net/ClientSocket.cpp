#include "engine/net/ClientSocket.h"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/SerialQueue.h"

namespace talvo {

namespace {

namespace ip = boost::asio::ip;

// Expedited forwarding (DSCP 46) for voice.
constexpr int kTypeOfService = 0xB8;
// The largest datagram the socket sends, its send buffer, and the least
// receive buffer it gets.
constexpr int kSocketBufferSize = 65535;
// Batches taken in one turn of the delegate queue before other work queued
// there gets its turn.
constexpr int kBatchesPerTurn = 16;
// How long one send call waits in all for room in a full send buffer: long
// enough for a network card to take a burst, short beside a 10 ms tick.
constexpr std::chrono::microseconds kSendPatience{2000};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The host has no IPv6 after all: fall back to IPv4 for "Any".
bool meansNoIPv6(const boost::system::error_code& error) {
  return error == boost::asio::error::address_family_not_supported ||
         error == boost::system::errc::address_not_available ||
         error == boost::system::errc::address_family_not_supported ||
         error == boost::system::errc::protocol_not_supported;
}

// Errors a UDP receive can report for one datagram or a passing network
// event; the socket itself stays usable.
bool isTransientReceiveError(const boost::system::error_code& error) {
  return error == boost::asio::error::connection_refused || error == boost::asio::error::connection_reset ||
         error == boost::asio::error::network_unreachable || error == boost::asio::error::host_unreachable ||
         error == boost::asio::error::network_down || error == boost::asio::error::message_size ||
         error == boost::asio::error::would_block || error == boost::asio::error::try_again ||
         error == boost::asio::error::interrupted || error == boost::asio::error::no_buffer_space;
}

// The same for a failed receive call's errno.
bool isTransientReceiveErrno(int number) {
  return number == ECONNREFUSED || number == ECONNRESET || number == ENETUNREACH || number == EHOSTUNREACH ||
         number == ENETDOWN || number == EMSGSIZE || number == EINTR || number == ENOBUFS || number == ENOMEM;
}

SocketError errorOf(const boost::system::error_code& error) { return SocketError{error.message()}; }

// One system call per batch, none per datagram.
double receiveQueueFill(int descriptor) {
  std::uint32_t info[SK_MEMINFO_VARS]{};
  socklen_t length = sizeof info;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 || info[SK_MEMINFO_RCVBUF] == 0) return 0;
  return static_cast<double>(info[SK_MEMINFO_RMEM_ALLOC]) / static_cast<double>(info[SK_MEMINFO_RCVBUF]);
}

}  // namespace

std::size_t sendDatagramsWaiting(int descriptor, std::span<mmsghdr> messages, std::chrono::microseconds patience) {
  using Steady = std::chrono::steady_clock;
  std::size_t sent = 0;
  std::size_t offset = 0;
  std::optional<Steady::time_point> deadline;
  while (offset < messages.size()) {
    const int done = ::sendmmsg(descriptor, messages.data() + offset, static_cast<unsigned>(messages.size() - offset),
                                MSG_NOSIGNAL | MSG_DONTWAIT);
    if (done > 0) {
      for (int i = 0; i < done; ++i) {
        const mmsghdr& message = messages[offset + static_cast<std::size_t>(i)];
        std::size_t length = 0;
        for (std::size_t p = 0; p < message.msg_hdr.msg_iovlen; ++p) length += message.msg_hdr.msg_iov[p].iov_len;
        if (message.msg_len == length) ++sent;
      }
      offset += static_cast<std::size_t>(done);
      continue;
    }
    if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const Steady::time_point now = Steady::now();
      if (!deadline) deadline = now + patience;
      if (now < *deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now);
        timespec wait{};
        wait.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
        wait.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
        pollfd writable{descriptor, POLLOUT, 0};
        if (::ppoll(&writable, 1, &wait, nullptr) > 0) continue;
      }
    }
    // Refused (or no room came in time): this one is dropped, the rest go on.
    messages[offset].msg_len = 0;
    ++offset;
  }
  return sent;
}

struct ClientSocket::Side {
  explicit Side(boost::asio::io_context& context) : socket(context) {}
  ip::udp::socket socket;
  bool ipv6 = false;
  bool dualStack = false;
  int descriptor = -1;
  // One batch: each buffer one byte longer than the largest datagram
  // accepted, so that a longer one shows as too long instead of passing
  // truncated.
  std::array<std::array<std::uint8_t, kMaxDatagramLength + 1>, kReceiveBatch> buffers{};
  std::array<sockaddr_storage, kReceiveBatch> senders{};
  std::array<iovec, kReceiveBatch> pieces{};
  std::array<mmsghdr, kReceiveBatch> messages{};
};

bool isAnyInterface(std::string_view interfaceName) { return equalsIgnoringCase(interfaceName, "Any"); }

BindPlan planClientSocketBind(std::string_view interfaceName, const std::vector<NetworkInterfaceAddress>& interfaces,
                              bool ipv6Available) {
  BindPlan plan;
  if (isAnyInterface(interfaceName)) {
    if (ipv6Available) {
      plan.targets.push_back({ip::address_v6::any(), true});
    } else {
      plan.targets.push_back({ip::address_v4::any(), false});
    }
    return plan;
  }
  std::optional<ip::address> v4;
  std::optional<ip::address> v6;
  std::optional<ip::address> v6LinkLocal;
  for (const auto& entry : interfaces) {
    if (entry.name != interfaceName) continue;
    boost::system::error_code error;
    const ip::address address = ip::make_address(entry.address, error);
    if (error) continue;
    if (address.is_v4()) {
      if (!v4) v4 = address;
    } else if (ipv6Available) {
      ip::address_v6 address6 = address.to_v6();
      if (address6.is_link_local()) {
        address6.scope_id(entry.scopeId);
        if (!v6LinkLocal) v6LinkLocal = ip::address(address6);
      } else if (!v6) {
        v6 = address;
      }
    }
  }
  if (!v6) v6 = v6LinkLocal;
  if (v4) plan.targets.push_back({*v4, false});
  if (v6) plan.targets.push_back({*v6, false});
  if (plan.targets.empty()) {
    plan.error = SocketError{"The interface '" + std::string(interfaceName) + "' does not exist or has no address"};
  }
  return plan;
}

std::shared_ptr<ClientSocket> ClientSocket::create(SerialQueue& delegateQueue, ReceiveHandler onReceive,
                                                   CloseHandler onClose) {
  return std::shared_ptr<ClientSocket>(new ClientSocket(delegateQueue, std::move(onReceive), std::move(onClose)));
}

ClientSocket::ClientSocket(SerialQueue& delegateQueue, ReceiveHandler onReceive, CloseHandler onClose)
    : delegateQueue_(delegateQueue), onReceive_(std::move(onReceive)), onClose_(std::move(onClose)) {}

ClientSocket::~ClientSocket() {
  std::lock_guard lock(objectMutex_);
  std::unique_lock gate(sendGate_);
  closeSidesLocked();
}

std::optional<SocketError> ClientSocket::openSide(const BindTarget& target, std::uint16_t port,
                                                  std::shared_ptr<Side>& side, boost::system::error_code& error) {
  side = std::make_shared<Side>(delegateQueue_.context());
  side->ipv6 = target.address.is_v6();
  side->dualStack = target.dualStack && side->ipv6;
  ip::udp::socket& socket = side->socket;
  socket.open(side->ipv6 ? ip::udp::v6() : ip::udp::v4(), error);
  if (error) return errorOf(error);
  socket.non_blocking(true, error);
  if (error) return errorOf(error);
  if (!side->ipv6 || side->dualStack) {
    // Type of service is a wish: the socket works without it.
    const int tos = kTypeOfService;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
  }
  // Neither SO_REUSEADDR nor SO_REUSEPORT: on Linux either lets another
  // program that asks for reuse bind the same UDP port, and one bound to a
  // particular address then takes the datagrams meant for this server
  // (logins included). Without them a second binder is refused. UDP has no
  // lingering state, so a restart binds again at once all the same.
  socket.set_option(boost::asio::socket_base::send_buffer_size(kSocketBufferSize), error);
  if (error) return errorOf(error);
  // A burst (a flood, a stall of the delegate queue) waits in the kernel
  // rather than being dropped there; where the system grants less than
  // asked, it grants what it allows, and never less than the floor.
  socket.set_option(boost::asio::socket_base::receive_buffer_size(kReceiveBufferSize), error);
  boost::asio::socket_base::receive_buffer_size granted;
  if (!error) socket.get_option(granted, error);
  if (error || granted.value() < kSocketBufferSize) {
    error.clear();
    socket.set_option(boost::asio::socket_base::receive_buffer_size(kSocketBufferSize), error);
  }
  if (error) return errorOf(error);
  if (side->ipv6) {
    socket.set_option(ip::v6_only(!side->dualStack), error);
    if (error) return errorOf(error);
  }
  socket.bind(ip::udp::endpoint(target.address, port), error);
  if (error) return errorOf(error);
  side->descriptor = socket.native_handle();
  return std::nullopt;
}

std::optional<SocketError> ClientSocket::bind(const BindPlan& plan, std::uint16_t port) {
  std::lock_guard lock(objectMutex_);
  std::unique_lock gate(sendGate_);
  closeSidesLocked();
  if (plan.error) return plan.error;
  std::vector<std::shared_ptr<Side>> opened;
  std::uint16_t boundPort = port;
  for (const BindTarget& planned : plan.targets) {
    BindTarget target = planned;
    std::shared_ptr<Side> side;
    boost::system::error_code cause;
    std::optional<SocketError> failure = openSide(target, boundPort, side, cause);
    if (failure && target.dualStack && meansNoIPv6(cause)) {
      if (side) side->socket.close();
      target = BindTarget{ip::address_v4::any(), false};
      failure = openSide(target, boundPort, side, cause);
    }
    if (failure) {
      for (auto& done : opened) done->socket.close();
      if (side) side->socket.close();
      return failure;
    }
    // Every socket of one object serves the same port, also when the first
    // one took a free port of the system's choice.
    boost::system::error_code error;
    boundPort = side->socket.local_endpoint(error).port();
    opened.push_back(std::move(side));
  }
  if (opened.empty()) return SocketError{"No address to bind"};
  boost::asio::socket_base::receive_buffer_size granted;
  boost::system::error_code ignored;
  opened.front()->socket.get_option(granted, ignored);
  receiveBuffer_ = ignored ? 0 : granted.value();
  boundPort_ = boundPort;
  sides_ = std::move(opened);
  closed_ = false;
  bound_ = true;
  receiving_ = false;
  return std::nullopt;
}

std::optional<SocketError> ClientSocket::beginReceiving() {
  std::lock_guard lock(objectMutex_);
  if (closed_ || !bound_ || sides_.empty()) return SocketError{"Socket is not bound"};
  if (receiving_) return std::nullopt;
  for (const auto& side : sides_) armReceiveLocked(side);
  receiving_ = true;
  return std::nullopt;
}

void ClientSocket::armReceiveLocked(const std::shared_ptr<Side>& side) {
  side->socket.async_wait(
      ip::udp::socket::wait_read,
      boost::asio::bind_executor(delegateQueue_.strand(),
                                 [self = shared_from_this(), side](const boost::system::error_code& error) {
                                   self->onReadable(side, error);
                                 }));
}

void ClientSocket::onReadable(const std::shared_ptr<Side>& side, const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted || closed_) return;
  if (error && !isTransientReceiveError(error)) {
    closeWith(errorOf(error), true);
    return;
  }
  if (!error) {
    if (auto failure = drain(*side)) {
      closeWith(failure, true);
      return;
    }
  }
  std::lock_guard lock(objectMutex_);
  if (!closed_ && std::find(sides_.begin(), sides_.end(), side) != sides_.end()) armReceiveLocked(side);
}

std::optional<SocketError> ClientSocket::drain(Side& side) {
  for (int batch = 0; batch < kBatchesPerTurn; ++batch) {
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
      side.pieces[i] = iovec{side.buffers[i].data(), side.buffers[i].size()};
      side.messages[i] = mmsghdr{};
      side.messages[i].msg_hdr.msg_name = &side.senders[i];
      side.messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      side.messages[i].msg_hdr.msg_iov = &side.pieces[i];
      side.messages[i].msg_hdr.msg_iovlen = 1;
    }
    int received = 0;
    int failure = 0;
    ReceiveLoad load;
    {
      // The descriptor stays open (and is not reused by another socket)
      // while the call runs; the datagrams are handed over after, when a
      // handler may send.
      std::shared_lock gate(sendGate_);
      if (closed_) return std::nullopt;
      received = ::recvmmsg(side.descriptor, side.messages.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
      failure = errno;
      if (received > 0) load.queueFill = receiveQueueFill(side.descriptor);
    }
    if (received < 0) {
      if (failure == EAGAIN || failure == EWOULDBLOCK) return std::nullopt;
      if (isTransientReceiveErrno(failure)) continue;
      return SocketError{std::strerror(failure)};
    }
    for (int i = 0; i < received; ++i) {
      const mmsghdr& message = side.messages[static_cast<std::size_t>(i)];
      ip::udp::endpoint sender;
      const std::size_t nameLength = std::min<std::size_t>(message.msg_hdr.msg_namelen, sender.capacity());
      std::memcpy(sender.data(), message.msg_hdr.msg_name, nameLength);
      sender.resize(nameLength);
      const auto& bytes = side.buffers[static_cast<std::size_t>(i)];
      onReceive_(ByteSpan(bytes.data(), std::min<std::size_t>(message.msg_len, bytes.size())),
                 PeerAddress::fromEndpoint(sender), load);
      if (closed_) return std::nullopt;
    }
    if (received < static_cast<int>(kReceiveBatch)) return std::nullopt;
  }
  return std::nullopt;
}

void ClientSocket::closeSidesLocked() {
  for (auto& side : sides_) {
    boost::system::error_code ignored;
    side->socket.close(ignored);
  }
  sides_.clear();
  closed_ = true;
  bound_ = false;
  boundPort_ = 0;
  receiveBuffer_ = 0;
  receiving_ = false;
}

void ClientSocket::closeWith(const std::optional<SocketError>& error, bool notify) {
  {
    std::lock_guard lock(objectMutex_);
    if (sides_.empty()) return;
    std::unique_lock gate(sendGate_);
    closeSidesLocked();
  }
  if (notify && notifyClose_ && onClose_) {
    delegateQueue_.post([self = shared_from_this(), error] {
      if (self->notifyClose_) self->onClose_(*self, error);
    });
  }
}

void ClientSocket::close() { closeWith(std::nullopt, true); }

void ClientSocket::shutdown() {
  notifyClose_ = false;
  closeWith(std::nullopt, false);
}

const ClientSocket::Side* ClientSocket::sideForLocked(const PeerAddress& to) const {
  const Side* chosen = nullptr;
  for (const auto& side : sides_) {
    const bool fits = to.isIPv4() ? (!side->ipv6 || side->dualStack) : side->ipv6;
    if (!fits) continue;
    // A plain IPv4 socket is preferred for IPv4 peers on a named interface.
    if (!chosen || (to.isIPv4() && !side->ipv6)) chosen = side.get();
  }
  return chosen;
}

bool ClientSocket::sendTo(ByteSpan datagram, const PeerAddress& to) const {
  std::shared_lock gate(sendGate_);
  if (closed_) return false;
  const Side* chosen = sideForLocked(to);
  if (!chosen) return false;
  ip::udp::endpoint endpoint = to.endpointFor(chosen->ipv6);
  iovec piece{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
  mmsghdr message{};
  message.msg_hdr.msg_name = endpoint.data();
  message.msg_hdr.msg_namelen = static_cast<socklen_t>(endpoint.size());
  message.msg_hdr.msg_iov = &piece;
  message.msg_hdr.msg_iovlen = 1;
  return sendDatagramsWaiting(chosen->descriptor, std::span(&message, 1), kSendPatience) == 1;
}

std::size_t ClientSocket::sendAll(std::span<const OutgoingDatagram> datagrams) const {
  std::shared_lock gate(sendGate_);
  if (closed_) return 0;
  std::size_t sent = 0;
  // One system call for each run of datagrams that leave through the same
  // socket, at most a batch's worth at a time.
  std::array<ip::udp::endpoint, kDatagramBatchCapacity> endpoints;
  std::array<iovec, kDatagramBatchCapacity> pieces{};
  std::array<mmsghdr, kDatagramBatchCapacity> messages{};
  std::size_t next = 0;
  while (next < datagrams.size()) {
    const Side* side = sideForLocked(datagrams[next].to);
    if (!side) {
      ++next;
      continue;
    }
    std::size_t run = 0;
    do {
      const OutgoingDatagram& datagram = datagrams[next + run];
      endpoints[run] = datagram.to.endpointFor(side->ipv6);
      pieces[run].iov_base = const_cast<std::uint8_t*>(datagram.bytes.data());
      pieces[run].iov_len = datagram.bytes.size();
      messages[run] = mmsghdr{};
      messages[run].msg_hdr.msg_name = endpoints[run].data();
      messages[run].msg_hdr.msg_namelen = static_cast<socklen_t>(endpoints[run].size());
      messages[run].msg_hdr.msg_iov = &pieces[run];
      messages[run].msg_hdr.msg_iovlen = 1;
      ++run;
    } while (run < kDatagramBatchCapacity && next + run < datagrams.size() &&
             sideForLocked(datagrams[next + run].to) == side);
    sent += sendDatagramsWaiting(side->descriptor, std::span(messages).first(run), kSendPatience);
    next += run;
  }
  return sent;
}

}  // namespace talvo
