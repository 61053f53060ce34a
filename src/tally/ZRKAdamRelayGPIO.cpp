/*
 * Drives relay modules over UDP from a timer-driven state machine on queue_. The machine opens one
 * bound socket, sends every module its relay mask, waits for an answer, and sends again on the
 * next tick once an answer arrives. apply changes the outputs, and a switch that changes a relay
 * sends at once, outside the cycle. A receive loop runs for each socket and checks every datagram
 * against the endpoints of the last round. The snapshot methods read the status and counters on
 * the queue.
 */
#include "tally/ZRKAdamRelayGPIO.h"

#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>

namespace talvo {

namespace ip = boost::asio::ip;

namespace {

// The options every UDP socket of the server gets: expedited forwarding
// where the system allows it, and send and receive buffers of the largest
// datagram.
constexpr int kTypeOfService = 0xB8;
constexpr int kSocketBufferSize = 65535;

}  // namespace

ZRKAdamRelayGPIO::ZRKAdamRelayGPIO(ZRKGPIOProtocol& delegate, const GPIOEnvironment& environment)
    : GPIOClientBase(delegate, environment, "com.brenwick.deraruzever.adam6relaybgqueue", kType) {}

int ZRKAdamRelayGPIO::statusSnapshot() {
  int status = 0;
  queue_.sync([&] { status = gpioStatus_; });
  return status;
}

int ZRKAdamRelayGPIO::totalUnitsSnapshot() {
  int units = 0;
  queue_.sync([&] { units = totalUnits_; });
  return units;
}

std::uint64_t ZRKAdamRelayGPIO::sentSnapshot(int module) {
  std::uint64_t sent = 0;
  queue_.sync([&] {
    // An out-of-range module gives 0 instead of indexing past the array.
    if (module >= 0 && module < kMaxRelayModules) sent = sentCount_[static_cast<std::size_t>(module)];
  });
  return sent;
}

std::uint64_t ZRKAdamRelayGPIO::receivedSnapshot() {
  std::uint64_t received = 0;
  queue_.sync([&] { received = receivedCount_; });
  return received;
}

void ZRKAdamRelayGPIO::initialise(const GPIOSettings& initial) {
  // The timer is made here, and shutdown checks it for null, so a shutdown before initialise
  // cancels nothing.
  stateTimer_ = makeTimer();
  // Sends go to one module until a Used command sets the count from the outputs in use.
  totalUnits_ = 1;
  setIPAddressParts(initial.address);
  setRunState(initial.type);
  setStageTimer(environment_.relayTiming.activePeriod);
}

void ZRKAdamRelayGPIO::applySettings(const GPIOSettings& settings) {
  setIPAddressParts(settings.address);
  // Status 0 is reported on a settings change only if it differs from the current status; see
  // setErrorStatus.
  setErrorStatus(0);
  setRunState(settings.type);
}

void ZRKAdamRelayGPIO::shutdown() {
  if (stateTimer_) stateTimer_->cancel();
  closeSocket();
}

void ZRKAdamRelayGPIO::setIPAddressParts(const std::string& address) { address_ = splitRelayAddress(address); }

void ZRKAdamRelayGPIO::setRunState(int type) {
  if (type == kType) {
    currentGPIOType_ = type;
    if (!currentlyActive_) {
      currentlyActive_ = true;
      // Only a fresh activation restarts at state 0; a repeated type-0 setting leaves the cycle
      // where it is.
      machineState_ = 0;
    }
  } else {
    // The socket stays as it is; an idle client sends nothing.
    currentlyActive_ = false;
  }
}

void ZRKAdamRelayGPIO::setErrorStatus(int status) {
  // Repeats are dropped, so the delegate hears each status once per change.
  if (status == gpioStatus_) return;
  gpioStatus_ = status;
  reportStatus(status);
}

void ZRKAdamRelayGPIO::setStageTimer(Clock::Duration delay) {
  arm(*stateTimer_, delay, [this] { stateMachine(); });
}

void ZRKAdamRelayGPIO::stateMachine() {
  const RelayTiming& timing = environment_.relayTiming;
  if (!currentlyActive_) {
    setStageTimer(timing.idlePeriod);
    return;
  }
  // Time is kept in seconds as a double, and the timing durations below are converted the same way
  // so they compare directly.
  const double now = nowSeconds();
  const double sinceSend = now - lastSendTime_;
  switch (machineState_) {
    case 0:
      // The state stays 0 without a base address, or when the socket fails to open; the next tick
      // retries.
      if (!address_.base.empty() && openSockets()) machineState_ = 1;
      break;
    case 1:
      sendRelayValues();
      // The state moves to 2 even if no datagram went out. lastSendTime_ then still holds the last
      // successful send, so the wait can end sooner.
      machineState_ = 2;
      break;
    case 2:
      // Example: with a 5 s answer timeout, a send at 100.0 s and no answer, the first tick at or
      // after 105.0 s closes the socket and reports 2.
      if (sinceSend >= std::chrono::duration<double>(timing.answerTimeout).count()) {
        closeSocket();
        setErrorStatus(2);
        machineState_ = 3;
      }
      break;
    case 3:
      // This counts from the same last send, so with a 10 s wait and a send at 100 s, state 0
      // returns on the first tick at or after 110 s.
      if (sinceSend >= std::chrono::duration<double>(timing.failedWait).count()) machineState_ = 0;
      break;
    default:
      machineState_ = 0;
      break;
  }
  setStageTimer(timing.activePeriod);
}

bool ZRKAdamRelayGPIO::openSockets() {
  if (biSocket_) return true;
  boost::system::error_code error;
  const ip::address local = ip::make_address(environment_.relayLocalAddress, error);
  // The socket is IPv4 only, so an IPv6 or unparsable local address leaves it unopened and the
  // machine in state 0.
  if (error || !local.is_v4()) return false;
  // Each socket gets a fresh Link, so a receive still finishing on the old socket writes into the
  // old Link's own buffer.
  auto link = std::make_shared<Link>(queue_.context());
  ip::udp::socket& socket = link->socket;
  socket.open(ip::udp::v4(), error);
  if (error) return false;
  // The socket is non-blocking, so send_to in sendRelayValues returns an error instead of waiting
  // when the system cannot take the datagram.
  socket.non_blocking(true, error);
  if (error) return false;
  // Type of service is a wish: the socket works without it.
  const int tos = kTypeOfService;
  ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
  // Errors from the buffer-size options are overwritten by bind's, so only a failed bind stops the
  // open.
  socket.set_option(boost::asio::socket_base::send_buffer_size(kSocketBufferSize), error);
  socket.set_option(boost::asio::socket_base::receive_buffer_size(kSocketBufferSize), error);
  // Port 0 lets the system pick the local port, which is the port the modules answer to.
  socket.bind(ip::udp::endpoint(local, 0), error);
  if (error) return false;
  biSocket_ = std::move(link);
  // The receive loop starts once per socket, just after that socket becomes biSocket_.
  startReceiving();
  return true;
}

void ZRKAdamRelayGPIO::closeSocket() {
  if (!biSocket_) return;
  boost::system::error_code ignored;
  // Closing aborts the pending receive, and its callback then finds a different biSocket_ and
  // stops.
  biSocket_->socket.close(ignored);
  biSocket_.reset();
}

void ZRKAdamRelayGPIO::startReceiving() {
  if (!biSocket_) return;
  std::shared_ptr<Link> link = biSocket_;
  link->socket.async_receive_from(
      boost::asio::buffer(link->buffer), link->sender,
      boost::asio::bind_executor(
          queue_.strand(), guarded([this, link](const boost::system::error_code& error, std::size_t length) {
            // The Link pointer is compared, so a callback of a replaced or closed socket ends its
            // loop here.
            if (link != biSocket_) return;
            if (error == boost::asio::error::operation_aborted || error == boost::asio::error::bad_descriptor) {
              return;
            }
            // Other errors (an ICMP notice of an earlier send) belong
            // to one datagram each; receiving goes on.
            if (!error) {
              ++receivedCount_;
              didReceive(length, link->sender);
            }
            // Each completion arms exactly one new receive, so one receive is pending per socket.
            startReceiving();
          })));
}

void ZRKAdamRelayGPIO::didReceive(std::size_t length, const ip::udp::endpoint& sender) {
  // Datagrams are ignored while the client is idle or failed, and when they are empty.
  if (length == 0 || !currentlyActive_ || machineState_ == 3) return;
  // Anyone may send to the socket's port; only a module we address
  // answers for the modules.
  if (std::find(moduleEndpoints_.begin(), moduleEndpoints_.end(), sender) == moduleEndpoints_.end()) return;
  setErrorStatus(1);
  lastReceiveTime_ = nowSeconds();
  // An answer while waiting lets the next tick send again; an answer in another state only
  // refreshes the status and time.
  if (machineState_ == 2) machineState_ = 1;
}

std::optional<ip::udp::endpoint> ZRKAdamRelayGPIO::moduleEndpoint(const std::string& moduleAddress) const {
  // When the environment supplies a function for module endpoints, that function decides the
  // endpoint instead of the fixed relay port.
  if (environment_.relayModuleEndpoint) return environment_.relayModuleEndpoint(moduleAddress);
  boost::system::error_code error;
  const ip::address_v4 address = ip::make_address_v4(moduleAddress, error);
  if (error) return std::nullopt;
  return ip::udp::endpoint(address, environment_.relayPort);
}

void ZRKAdamRelayGPIO::sendRelayValues() {
  // The list is cleared first, so a round that sends nothing accepts no answers.
  moduleEndpoints_.clear();
  if (address_.base.empty() || !currentlyActive_ || !biSocket_) return;
  // One mask is computed per module, from all outputs, for totalUnits_ modules.
  const auto masks = relayMasks(outputs_, totalUnits_);
  bool sent = false;
  for (int module = 0; module < totalUnits_; ++module) {
    const auto address = relayModuleAddress(address_, module);
    if (!address) break;  // the modules past .254 do not exist
    const auto endpoint = moduleEndpoint(*address);
    // A module whose address does not parse is skipped and gets no entry in the list.
    if (!endpoint) continue;
    moduleEndpoints_.push_back(*endpoint);
    const RelayCommand command = relayCommand(masks[static_cast<std::size_t>(module)]);
    boost::system::error_code error;
    // Non-blocking: a datagram the system cannot take now is dropped; the
    // next round sends the whole state again.
    biSocket_->socket.send_to(boost::asio::buffer(command), *endpoint, 0, error);
    // The count is kept per module index for sentSnapshot.
    if (!error) ++sentCount_[static_cast<std::size_t>(module)];
    sent = sent || !error;
  }
  // lastSendTime_ moves only when at least one send succeeded.
  if (sent) lastSendTime_ = nowSeconds();
}

void ZRKAdamRelayGPIO::apply(const GPIOCommand& command) {
  switch (command.kind) {
    case GPIOCommand::Kind::AddRemove:
      outputs_.addRemove(command.output, command.flag);
      break;
    case GPIOCommand::Kind::Switch:
      // The state is sent at once, outside the cycle, but only when the switch changed something.
      if (outputs_.setSwitch(command.output, command.flag) != GPIOOutputs::Switched::None) sendRelayValues();
      break;
    case GPIOCommand::Kind::Used: {
      GPIOUsage inUse{};
      // Entry i comes from bit i%8 of byte i/8, low bit first. For example, entry 9 is bit 1 of
      // byte 1.
      for (std::size_t i = 0; i < inUse.size(); ++i) inUse[i] = (command.usedBits[i / 8] >> (i % 8)) & 1u;
      outputs_.setUsed(inUse);
      // The module count follows the outputs in use, and the next round sends to that many
      // modules.
      totalUnits_ = relayModuleCount(inUse);
      break;
    }
    case GPIOCommand::Kind::Label:
    case GPIOCommand::Kind::Feed:
      break;  // relays show neither
  }
}

}  // namespace talvo
