/*
 * Sends display messages for GPIO outputs to one receiver over TCP. A self-rearming state timer
 * drives a machine: state 0 starts a connection, state 1 waits for it and starts over after
 * connectingRestart, state 2 sends one used output's message per tick in round robin. apply takes
 * commands that change labels, feeds, switches and used outputs and sends the affected output's
 * message at once. Messages queue in pending_ and are written one at a time; a connect failure,
 * read or write error, or a write past writeTimeout all end in didDisconnect, which closes the
 * link and returns the machine to state 0. Every callback holds the Link it was made for and
 * returns once socket_ no longer points to it.
 */
#include "tally/ZRKTSL31GPIO.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

namespace talvo {

namespace ip = boost::asio::ip;

namespace {

// Turns clock durations into seconds so they compare with nowSeconds() values.
double seconds(Clock::Duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

ZRKTSL31GPIO::ZRKTSL31GPIO(ZRKGPIOProtocol& delegate, const GPIOEnvironment& environment)
    : GPIOClientBase(delegate, environment, "com.brenwick.deraruzever.tslgpiobgqueue", kType) {
  // -1 marks an output with no feed.
  gpioFeeds_.fill(-1);
  labels_.fill(blankDisplayLabel());
}

DisplayLabel ZRKTSL31GPIO::labelSnapshot(int output) {
  DisplayLabel label = blankDisplayLabel();
  queue_.sync([&] {
    // Output numbers are 1-based; any number outside the outputs yields the blank label.
    if (GPIOOutputs::isOutput(output)) label = labels_[static_cast<std::size_t>(output - 1)];
  });
  return label;
}

int ZRKTSL31GPIO::feedSnapshot(int output) {
  int feed = -1;
  queue_.sync([&] {
    if (GPIOOutputs::isOutput(output)) feed = gpioFeeds_[static_cast<std::size_t>(output - 1)];
  });
  return feed;
}

void ZRKTSL31GPIO::initialise(const GPIOSettings& initial) {
  stateTimer_ = makeTimer();
  connectTimer_ = makeTimer();
  storeSettings(initial);
  setRunState(initial.type);
  // The state timer is armed only here; stateMachine rearms it on every tick, at idlePeriod while
  // inactive.
  setStageTimer(environment_.displayTiming.activePeriod);
}

void ZRKTSL31GPIO::applySettings(const GPIOSettings& settings) {
  storeSettings(settings);
  setRunState(settings.type);
}

void ZRKTSL31GPIO::shutdown() {
  if (stateTimer_) stateTimer_->cancel();
  if (connectTimer_) connectTimer_->cancel();
  closeLink();
}

void ZRKTSL31GPIO::storeSettings(const GPIOSettings& settings) {
  tslIPAddress_ = settings.address;
  tslPort_ = settings.port;
  includeFeed_ = settings.includeFeed;
}

void ZRKTSL31GPIO::setRunState(int type) {
  // No link is opened here; resetting machineState_ to 0 makes the next tick reconnect, and
  // connectSocket closes the previous link first.
  if (type == kType) {
    // Also when already running: the next run connects again with the
    // settings as they are now.
    currentGPIOType_ = type;
    machineState_ = 0;
    currentlyActive_ = true;
  } else {
    currentlyActive_ = false;
    closeLink();
  }
}

void ZRKTSL31GPIO::setStageTimer(Clock::Duration delay) {
  arm(*stateTimer_, delay, [this] { stateMachine(); });
}

void ZRKTSL31GPIO::stateMachine() {
  const DisplayTiming& timing = environment_.displayTiming;
  if (!currentlyActive_) {
    setStageTimer(timing.idlePeriod);
    return;
  }
  const double now = nowSeconds();
  switch (machineState_) {
    case 0:
      index_ = 0;
      lastConnectTime_ = now;
      connectSocket();
      // With an empty address the state stays 0 and every active tick tries again and does
      // nothing; with an address that does not parse the machine still goes to 1 and retries after
      // connectingRestart, e.g. every 5 s for a 5 s restart.
      if (!tslIPAddress_.empty()) machineState_ = 1;
      break;
    case 1:
      // didConnect moves state 1 to 2; if it has not by connectingRestart, state 0 starts a fresh
      // attempt.
      if (now - lastConnectTime_ >= seconds(timing.connectingRestart)) machineState_ = 0;
      break;
    case 2:
      // A receiver that stopped reading holds a write for ever; the link
      // counts as lost.
      if (writing_ && now - writeStartTime_ >= seconds(timing.writeTimeout)) {
        // didDisconnect closes the link and sets the state back to 0, so the next tick reconnects.
        didDisconnect(socket_);
        break;
      }
      sendNextRelayValue();
      break;
    default:
      machineState_ = 0;
      break;
  }
  setStageTimer(timing.activePeriod);
}

bool ZRKTSL31GPIO::connectSocket() {
  if (tslIPAddress_.empty()) return false;
  // The old link is dropped before the address is checked, so even a bad address ends a running
  // connection.
  closeLink();
  boost::system::error_code error;
  const ip::address_v4 address = ip::make_address_v4(tslIPAddress_, error);
  // Not an IPv4 address or no port: the attempt cannot start; state 1
  // starts another one later.
  if (error || tslPort_ < 1 || tslPort_ > 65535) return false;
  auto link = std::make_shared<Link>(queue_.context());
  socket_ = link;
  link->socket.async_connect(
      ip::tcp::endpoint(address, static_cast<std::uint16_t>(tslPort_)),
      boost::asio::bind_executor(queue_.strand(), guarded([this, link](const boost::system::error_code& failure) {
                                   if (failure) {
                                     didDisconnect(link);
                                   } else {
                                     didConnect(link);
                                   }
                                 })));
  // A weak reference, so the timeout does not keep a replaced link alive; it acts only on the
  // current, still unconnected link.
  std::weak_ptr<Link> attempt = link;
  arm(*connectTimer_, environment_.displayTiming.connectTimeout, [this, attempt] {
    const auto link = attempt.lock();
    if (!link || link != socket_ || connected_) return;
    // Closing makes the attempt fail; its callback reports the loss.
    boost::system::error_code ignored;
    link->socket.close(ignored);
  });
  return true;
}

void ZRKTSL31GPIO::closeLink() {
  connected_ = false;
  writing_ = false;
  // Unsent messages are dropped; the round robin resends every used output once a new link is up.
  pending_.clear();
  if (connectTimer_) connectTimer_->cancel();
  if (!socket_) return;
  // Callbacks still due from this link find it replaced and are ignored.
  const std::shared_ptr<Link> link = std::move(socket_);
  socket_.reset();
  boost::system::error_code ignored;
  link->socket.shutdown(ip::tcp::socket::shutdown_both, ignored);
  link->socket.close(ignored);
}

void ZRKTSL31GPIO::didConnect(const std::shared_ptr<Link>& link) {
  if (link != socket_) return;
  connected_ = true;
  if (connectTimer_) connectTimer_->cancel();
  boost::system::error_code ignored;
  // Small display messages go out at once rather than waiting to be coalesced.
  link->socket.set_option(ip::tcp::no_delay(true), ignored);
  // Only a connect that state 1 is waiting for starts the sending state.
  if (machineState_ == 1) machineState_ = 2;
  reportStatus(1);
  startReading();
}

void ZRKTSL31GPIO::didDisconnect(const std::shared_ptr<Link>& link) {
  // A null link comes from the connect timeout's side; a replaced one from callbacks of a closed
  // link.
  if (!link || link != socket_) return;
  closeLink();
  machineState_ = 0;
  reportStatus(2);
}

void ZRKTSL31GPIO::startReading() {
  if (!socket_) return;
  std::shared_ptr<Link> link = socket_;
  // A display receiver sends nothing that matters; reading only notices the
  // end of the link, and whatever arrives is dropped.
  link->socket.async_read_some(
      boost::asio::buffer(link->readBuffer),
      boost::asio::bind_executor(queue_.strand(),
                                 guarded([this, link](const boost::system::error_code& error, std::size_t) {
                                   if (link != socket_) return;
                                   if (error) {
                                     didDisconnect(link);
                                     return;
                                   }
                                   startReading();
                                 })));
}

void ZRKTSL31GPIO::sendRelayValue(int index) {
  // Here the index is 0-based, output number minus one.
  if (index < 0 || index >= kGPIOOutputCount) return;
  const auto at = static_cast<std::size_t>(index);
  sendToSocket(displayMessage(index, outputs_.on(index), labels_[at], gpioFeeds_[at], includeFeed_));
}

void ZRKTSL31GPIO::sendNextRelayValue() {
  const auto found = nextUsedOutput(outputs_.usedFlags(), index_);
  if (!found) return;
  sendRelayValue(*found);
  // index_ moves past the output just sent, wrapping to 0 after the last one, so the next tick
  // continues with the following outputs.
  index_ = (*found + 1) % kGPIOOutputCount;
}

void ZRKTSL31GPIO::sendToSocket(const DisplayMessage& message) {
  if (tslIPAddress_.empty()) return;
  // Without a link a message has nowhere to go; the round robin repeats
  // every output's state once the link is up.
  if (!connected_ || !socket_) return;
  // While a slow receiver holds a write, messages past kMaxPendingMessages are dropped rather than
  // queued.
  if (pending_.size() >= kMaxPendingMessages) return;
  pending_.push_back(message);
  lastSendTime_ = nowSeconds();
  if (!writing_) writeNext();
}

void ZRKTSL31GPIO::writeNext() {
  if (pending_.empty() || !socket_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  // Read by state 2 to detect a write stuck past writeTimeout.
  writeStartTime_ = nowSeconds();
  // The message in flight belongs to the write until it completes, even
  // when the link is closed meanwhile.
  auto message = std::make_shared<DisplayMessage>(pending_.front());
  pending_.pop_front();
  std::shared_ptr<Link> link = socket_;
  boost::asio::async_write(
      link->socket, boost::asio::buffer(*message),
      boost::asio::bind_executor(queue_.strand(),
                                 guarded([this, link, message](const boost::system::error_code& error, std::size_t) {
                                   if (link != socket_) return;
                                   if (error) {
                                     didDisconnect(link);
                                     return;
                                   }
                                   writeNext();
                                 })));
}

void ZRKTSL31GPIO::apply(const GPIOCommand& command) {
  const int output = command.output;
  // Used carries a bitmap, not an output, so its output number is not checked.
  if (command.kind != GPIOCommand::Kind::Used && !GPIOOutputs::isOutput(output)) return;
  const int index = output - 1;
  // Clamped so a Used command's unchecked output never makes a negative index; Used does not use
  // it.
  const auto at = static_cast<std::size_t>(index >= 0 ? index : 0);
  switch (command.kind) {
    case GPIOCommand::Kind::AddRemove: {
      if (command.hasLabel) labels_[at] = command.label;
      const auto change = outputs_.addRemove(output, command.flag);
      // The last login leaving takes its feed along: the next message
      // shows the plain label.
      if (change.released) gpioFeeds_[at] = -1;
      sendRelayValue(index);
      break;
    }
    case GPIOCommand::Kind::Switch: {
      const auto switched = outputs_.setSwitch(output, command.flag);
      // A switch that changes nothing sends nothing.
      if (switched == GPIOOutputs::Switched::None) break;
      // Switching off also blanks the label before the message goes out.
      if (switched == GPIOOutputs::Switched::Off) labels_[at] = blankDisplayLabel();
      sendRelayValue(index);
      break;
    }
    case GPIOCommand::Kind::Label:
      // A label alone is only stored; it goes out with the output's next message.
      labels_[at] = command.label;
      break;
    case GPIOCommand::Kind::Feed:
      // An unchanged feed sends nothing.
      if (gpioFeeds_[at] == command.feed) break;
      gpioFeeds_[at] = command.feed;
      sendRelayValue(index);
      break;
    case GPIOCommand::Kind::Used: {
      GPIOUsage inUse{};
      // Bit i is bit i % 8 of byte i / 8, least significant first: index 10 is bit 2 of byte 1.
      for (std::size_t i = 0; i < inUse.size(); ++i) inUse[i] = (command.usedBits[i / 8] >> (i % 8)) & 1u;
      outputs_.setUsed(inUse);
      break;
    }
  }
}

}  // namespace talvo
