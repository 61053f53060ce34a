/*
 * Keeps a UDP session with a switcher and turns its tally commands into the tally array. A
 * timer-driven state machine on queue_ sends a hello and acknowledges the switcher's answer. Once
 * connected, it acknowledges each reliable packet, pings at the ping interval and starts over
 * after the silence timeout. The receive loop is tagged with a socket generation that closeSocket
 * raises. It passes only datagrams from the configured switcher on, and they are dispatched by
 * flag bits to the reliable, hello and ack handlers. These handlers and the state machine share
 * the counters, both session numbers and the send and receive times.
 */
#include "tally/ZRKAtemInterface.h"

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>

#include "tally/AtemPackets.h"

namespace talvo {

namespace {

// These values are stored as ints; stateMachine's default case sends any other value back to
// kStart.
enum State { kStart = 0, kHelloSent = 1, kHelloAcknowledged = 3, kConnected = 4, kForeignSession = 5 };
constexpr std::size_t kLargestDatagram = 4096;

}  // namespace

ZRKAtemInterface::ZRKAtemInterface(ZRKTallyProtocol& delegate, const TallyEnvironment& environment)
    : TallyClientFrame(delegate, environment, "com.brenwick.deraruzever.atembgqueue", {kTallyType}) {
  stageTimer_ = makeTimer();
}

std::uint16_t ZRKAtemInterface::localPort() {
  std::uint16_t port = 0;
  queue_.sync([&] {
    boost::system::error_code error;
    // The port is 0 when no socket is open. It is read on the queue, so a port bound as 0 can be
    // learned after the system picks one.
    if (biSocket_ && biSocket_->is_open()) port = biSocket_->local_endpoint(error).port();
  });
  return port;
}

int ZRKAtemInterface::machineStateSnapshot() {
  int state = 0;
  queue_.sync([&] { state = machineState_; });
  return state;
}

Clock::Duration ZRKAtemInterface::lastReceiveSnapshot() {
  Clock::Duration time{};
  queue_.sync([&] { time = lastAtemReceive_; });
  return time;
}

void ZRKAtemInterface::initialise(const TallySettings& initial) {
  atemIPAddress_ = initial.address;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address_v4(atemIPAddress_, error);
  // The switcher is reset first, so an address that does not parse leaves no switcher from before.
  switcher_.reset();
  if (!error) switcher_ = boost::asio::ip::udp::endpoint(address, environment_.atemRemotePort);
  setRunState(initial.type);
  // The timer starts whatever the type; an idle client then ticks at the idle period.
  workQueue();
}

void ZRKAtemInterface::applySettings(const TallySettings& settings) { newIPInfo(settings.address, settings.type); }

void ZRKAtemInterface::newIPInfo(const std::string& address, int type) {
  // The address is compared before it is stored, so a repeated address with only a type change
  // keeps the session.
  const bool changed = address != atemIPAddress_;
  atemIPAddress_ = address;
  boost::system::error_code error;
  const auto parsed = boost::asio::ip::make_address_v4(address, error);
  switcher_.reset();
  // Only the IPv4 form of an address names a switcher; anything else sends
  // nothing (the socket is IPv4 only).
  if (!error) switcher_ = boost::asio::ip::udp::endpoint(parsed, environment_.atemRemotePort);
  setErrorStatus(0);
  if (changed && currentlyActive_) {
    // Another switcher: a new session from the start, and nothing the old
    // one lit stays lit.
    machineState_ = kStart;
    clearAndReport();
    beginRun();
  }
  setRunState(type);
}

void ZRKAtemInterface::setRunState(int type) {
  if (runsForType(type)) {
    if (!currentlyActive_) {
      currentlyActive_ = true;
      machineState_ = kStart;
      beginRun();
      // The socket is opened before the first tick, so the hello has a socket to go out on.
      openSockets();
      // The idle cadence is 5 s; an activated client says hello at once.
      setStageTimer(environment_.atemTiming.activePeriod);
    }
  } else if (currentlyActive_) {
    currentlyActive_ = false;
    // An idle client keeps no port open.
    closeSocket();
  }
}

void ZRKAtemInterface::workQueue() { setStageTimer(environment_.atemTiming.activePeriod); }

void ZRKAtemInterface::shutdown() {
  stageTimer_->cancel();
  closeSocket();
}

void ZRKAtemInterface::setStageTimer(Clock::Duration delay) {
  arm(*stageTimer_, delay, [this] { stateMachine(); });
}

void ZRKAtemInterface::stateMachine() {
  const AtemTiming& timing = environment_.atemTiming;
  if (!currentlyActive_) {
    setStageTimer(timing.idlePeriod);
    return;
  }
  Clock::Duration next = timing.activePeriod;
  const Clock::Duration time = now();
  switch (machineState_) {
    case kStart:
      // A hello that cannot be sent (no socket, no switcher or a send error) slows the machine to
      // the idle period and reopens the socket if it is closed.
      if (sendHello()) {
        machineState_ = kHelloSent;
      } else {
        next = timing.idlePeriod;
        if (!biSocket_ || !biSocket_->is_open()) openSockets();
      }
      break;
    case kHelloSent:
      if (time - lastSendTime_ >= timing.helloTimeout) {
        // With no answer to the hello, the next hello goes out on a new socket with a new
        // generation, so late answers to the old hello are dropped.
        closeSocket();
        machineState_ = kStart;
      }
      break;
    case kHelloAcknowledged:
      // Unlike kHelloSent, this case keeps the socket; only the session restarts.
      if (time - lastSendTime_ >= timing.helloTimeout) machineState_ = kStart;
      break;
    case kConnected:
      // lastAtemReceive_ moves on every datagram from the switcher. Example: with a 30 s silence
      // timeout and a last receive at 40 s, the first tick at or after 70 s restarts.
      if (time - lastAtemReceive_ >= timing.silenceTimeout) {
        machineState_ = kStart;
      } else if (time - lastRequestCommandTime_ >= timing.pingInterval) {
        sendGPIState();
      }
      break;
    case kForeignSession:
      // The machine waits foreignSessionWait after our last successful send before it says hello
      // again.
      if (time - lastSendTime_ >= timing.foreignSessionWait) machineState_ = kStart;
      break;
    default:
      machineState_ = kStart;
      break;
  }
  setStageTimer(next);
}

bool ZRKAtemInterface::openSockets() {
  namespace ip = boost::asio::ip;
  closeSocket();
  auto socket = std::make_unique<ip::udp::socket>(queue_.strand());
  boost::system::error_code error;
  socket->open(ip::udp::v4(), error);
  // A failed open leaves biSocket_ empty; sendToSocket then returns false, and kStart retries at
  // the idle period.
  if (error) return true;  // a socket that did not open simply sends nothing
  const auto local = ip::make_address_v4(environment_.localAddress, error);
  // An unparsable local address falls back to the any address, and a local port of 0 binds a free
  // one.
  socket->bind(ip::udp::endpoint(error ? ip::address_v4::any() : local, environment_.atemLocalPort), error);
  biSocket_ = std::move(socket);
  // A socket whose bind failed is still kept for sending but has no receive loop.
  if (!error) startReceive();
  return true;
}

void ZRKAtemInterface::closeSocket() {
  // The generation goes up even with no socket, so a receive callback queued before this call
  // finds a newer generation.
  ++socketGeneration_;
  if (!biSocket_) return;
  boost::system::error_code error;
  biSocket_->close(error);
  biSocket_.reset();
}

void ZRKAtemInterface::startReceive() {
  auto self = std::static_pointer_cast<ZRKAtemInterface>(shared_from_this());
  // Each receive reuses the single receiveBuffer_ and sender_, which works because only one
  // receive is pending at a time.
  biSocket_->async_receive_from(
      boost::asio::buffer(receiveBuffer_), sender_,
      guarded(self, [this, generation = socketGeneration_](const boost::system::error_code& error, std::size_t length) {
        // A callback of a closed or replaced socket ends its loop here.
        if (generation != socketGeneration_ || !biSocket_) return;
        if (error == boost::asio::error::operation_aborted) return;
        if (!error) udpSocketDidReceive(length);
        // Errors other than operation_aborted still continue the loop. The check is repeated so
        // that the loop resumes only on the socket it belongs to.
        if (generation == socketGeneration_ && biSocket_) startReceive();
      }));
}

void ZRKAtemInterface::udpSocketDidReceive(std::size_t length) {
  // Datagrams are ignored while idle, before the hello is sent, while another session holds the
  // switcher, and when they are empty.
  if (!currentlyActive_ || machineState_ == kStart || machineState_ == kForeignSession || length == 0) return;
  // Only the configured switcher speaks for it, and a datagram larger than
  // any the protocol sends is not read at all.
  if (!switcher_ || sender_ != *switcher_ || length > kLargestDatagram) return;
  // Any datagram from the switcher shows it is alive, whatever its flags:
  // some send combinations (0x88 among them) that carry nothing for us.
  lastAtemReceive_ = now();
  const std::span<const std::uint8_t> datagram(receiveBuffer_.data(), length);
  const auto header = parseAtemHeader(datagram);
  if (!header) return;
  // The packet is cut to the length the header gives, so trailing bytes of the datagram are not
  // parsed.
  const std::span<const std::uint8_t> packet = datagram.first(header->length);

  // Only the masked flag bits choose the handler. A datagram whose masked bits match none of the
  // three cases does nothing beyond refreshing lastAtemReceive_.
  switch (datagram[0] & 0x98) {
    case AtemFlag::Reliable:
      receiveReliable(*header, packet);
      break;
    case AtemFlag::Hello:
      receiveHelloAnswer(*header, packet);
      break;
    case AtemFlag::Ack:
      setErrorStatus(1);
      // Our counter advances only when the ack names the last ping sent, so the next ping carries
      // a new number.
      if (header->acknowledged == ourCounterLastSent_) ++ourCounter_;
      break;
    default:
      break;
  }
}

void ZRKAtemInterface::receiveReliable(const AtemHeader& header, std::span<const std::uint8_t> packet) {
  // The number is stored before the session check, so sendAck acknowledges this packet.
  theirCounter_ = header.packetNumber;
  // Until the hello is answered `atemID_` is 0, so a switcher that speaks
  // first under session 0 is taken at its word, and one under any other
  // session belongs to someone else.
  const auto session = static_cast<std::uint16_t>((packet[2] & 0x7F) << 8 | packet[3]);
  if (session != atemID_) {
    setErrorStatus(2);
    machineState_ = kForeignSession;
    return;
  }
  setErrorStatus(1);
  sendAck();
  // Only a packet longer than the bare header carries commands to walk.
  if (header.length > kAtemHeaderLength) processTallyStatus(packet);
  // The first reliable packet of our session completes the handshake.
  if (machineState_ == kHelloAcknowledged) machineState_ = kConnected;
}

void ZRKAtemInterface::receiveHelloAnswer(const AtemHeader& header, std::span<const std::uint8_t> packet) {
  if (header.length < 16) return;  // the answer carries the switcher's session number
  setErrorStatus(1);
  theirCounter_ = header.packetNumber;
  // Bytes 14 and 15 hold the switcher's session number, high byte first. For example, 0x80 0x05
  // gives 0x8005.
  atemID_ = static_cast<std::uint16_t>(packet[14] << 8 | packet[15]);
  // Our session number is replaced by the one the switcher put in the header.
  if (header.session != ourID_) ourID_ = header.session;
  if (machineState_ == kHelloSent || machineState_ == kHelloAcknowledged) {
    sendHelloAck();
    machineState_ = kHelloAcknowledged;
  } else if (machineState_ == kConnected) {
    // The switcher has started over: so do we.
    machineState_ = kStart;
  }
}

bool ZRKAtemInterface::sendToSocket(std::span<const std::uint8_t> bytes) {
  if (!biSocket_ || !biSocket_->is_open() || !switcher_) return false;
  boost::system::error_code error;
  biSocket_->send_to(boost::asio::buffer(bytes.data(), bytes.size()), *switcher_, 0, error);
  if (error) return false;
  // Only a successful send moves lastSendTime_, so the hello and foreign-session waits count from
  // real sends.
  lastSendTime_ = now();
  return true;
}

bool ZRKAtemInterface::sendHello() {
  // The seed is the clock's whole seconds modulo 65536, and our session number keeps its low 12
  // bits. For example, 70000 s gives seed 4464 and session 4464 & 0x0FFF = 368.
  const auto wholeSeconds = std::chrono::duration_cast<std::chrono::seconds>(now()).count();
  const auto seed = static_cast<std::uint16_t>(wholeSeconds & 0xFFFF);
  ourID_ = static_cast<std::uint16_t>(seed & 0x0FFF);
  // The counters restart with every hello: the first ping is number 1, and nothing counts as sent
  // yet.
  atemID_ = 0;
  ourCounter_ = 1;
  ourCounterLastSent_ = 0;
  const auto hello = atemHello(seed);
  return sendToSocket(hello);
}

void ZRKAtemInterface::sendHelloAck() { sendToSocket(atemHelloAck(ourID_, theirCounter_)); }

void ZRKAtemInterface::sendAck() { sendToSocket(atemAck(atemID_, theirCounter_)); }

void ZRKAtemInterface::sendGPIState() {
  // The flag is true when no ack has advanced the counter since the last ping, so the same number
  // goes out again.
  const auto ping = atemPing(atemID_, ourCounter_, ourCounter_ == ourCounterLastSent_);
  ourCounterLastSent_ = ourCounter_;
  lastRequestCommandTime_ = now();
  sendToSocket(ping);
}

void ZRKAtemInterface::processTallyStatus(std::span<const std::uint8_t> packet) {
  // The walk's callback passes its changed flag straight to reportTally.
  walkAtemCommands(packet, tallyArray_, [this](bool changed) { reportTally(changed); });
}

}  // namespace talvo
