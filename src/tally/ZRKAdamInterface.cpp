/*
 * Polls a Modbus/TCP input module from a timer-driven state machine on queue_. It connects, sends
 * one request, reads a fixed-length header and then the body, maps the inputs into the tally array
 * and polls again on a later tick. Every asynchronous callback carries the link generation it was
 * started under. closeLink and socketDidDisconnect raise that generation, so callbacks of an older
 * socket return without effect. A per-read timer and the machine's kWaiting check both bound a
 * poll. After kFailed, the machine waits failedWait from the last send before it connects again.
 */
#include "tally/ZRKAdamInterface.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace talvo {

namespace ip = boost::asio::ip;

namespace {

// These values are stored as plain ints in machineState_, which machineStateSnapshot hands out
// unchanged.
enum State { kConnect = 0, kConnecting = 1, kPoll = 2, kWaiting = 3, kFailed = 4 };

}  // namespace

ZRKAdamInterface::ZRKAdamInterface(ZRKTallyProtocol& delegate, const TallyEnvironment& environment)
    : TallyClientFrame(delegate, environment, "com.brenwick.deraruzever.adambgqueue", {0, 2}) {
  stageTimer_ = makeTimer();
  readTimer_ = makeTimer();
}

int ZRKAdamInterface::machineStateSnapshot() {
  int state = 0;
  // The state is read on the queue, so the caller gets a value that no callback is writing at the
  // same moment.
  queue_.sync([&] { state = machineState_; });
  return state;
}

void ZRKAdamInterface::initialise(const TallySettings& initial) {
  adamIPAddress_ = initial.address;
  setRunState(initial.type);
  // The timer starts even for an idle client; stateMachine then re-arms itself at the idle period.
  setStageTimer(environment_.adamTiming.activePeriod);
}

void ZRKAdamInterface::applySettings(const TallySettings& settings) { newIPInfo(settings.address, settings.type); }

void ZRKAdamInterface::newIPInfo(const std::string& address, int type) {
  // The address is compared before it is stored, so the same address with only a type change keeps
  // the link.
  const bool changed = address != adamIPAddress_;
  adamIPAddress_ = address;
  setErrorStatus(0);
  if (changed && currentlyActive_) {
    // Another module: connect afresh, and put out what the old one lit.
    closeLink(false);
    machineState_ = kConnect;
    clearAndReport();
    beginRun();
  }
  // This runs last, so a call that both moves the address and deactivates closes the freshly reset
  // link.
  setRunState(type);
}

void ZRKAdamInterface::setRunState(int type) {
  if (runsForType(type)) {
    if (!currentlyActive_) {
      currentlyActive_ = true;
      currentTallyType_ = type;
      machineState_ = kConnect;
      beginRun();
      setStageTimer(environment_.adamTiming.activePeriod);
    } else if (type != currentTallyType_) {
      // The link stays; the other mapping starts from a clean array, so no
      // entry of the old mapping stays lit.
      currentTallyType_ = type;
      beginRun();
    }
  } else if (currentlyActive_) {
    currentlyActive_ = false;
    // An idle client keeps no link and reads no replies.
    closeLink(false);
    // The state goes back to kConnect so that a later activation starts with a fresh connect.
    machineState_ = kConnect;
  }
}

void ZRKAdamInterface::shutdown() {
  // The cycle stops first, so no tick can reopen the link that is being closed.
  stageTimer_->cancel();
  closeLink(false);
}

void ZRKAdamInterface::setStageTimer(Clock::Duration delay) {
  arm(*stageTimer_, delay, [this] { stateMachine(); });
}

void ZRKAdamInterface::stateMachine() {
  const AdamTiming& timing = environment_.adamTiming;
  if (!currentlyActive_) {
    setStageTimer(timing.idlePeriod);
    return;
  }
  const Clock::Duration time = now();
  switch (machineState_) {
    case kConnect:
      // With an empty address the state stays kConnect, and the next tick tries again.
      if (!adamIPAddress_.empty()) connectSocket();
      break;
    case kConnecting:
      break;  // the connect callback moves on
    case kPoll:
      sendPoll();
      break;
    case kWaiting:
      // Example: with a 5 s reply timeout and 250 ms ticks, a poll sent at t=10 s is given up on
      // the first tick at or after t=15 s.
      if (time - lastSendTime_ >= timing.replyTimeout) {
        setErrorStatus(2);
        closeLink(true);
      }
      break;
    case kFailed:
      // lastSendTime_ is the last poll's send time, so the wait counts from that poll, not from
      // the failure.
      if (time - lastSendTime_ >= timing.failedWait) machineState_ = kConnect;
      break;
    default:
      machineState_ = kConnect;
      break;
  }
  // Every active state re-arms at the active period, including kConnecting while a connect is
  // outstanding.
  setStageTimer(timing.activePeriod);
}

void ZRKAdamInterface::connectSocket() {
  // Any old socket is closed first, which raises the generation so that its callbacks are ignored.
  closeLink(false);
  boost::system::error_code error;
  const auto address = ip::make_address_v4(adamIPAddress_, error);
  if (error) {
    // Only an IPv4 address names a module; nothing to connect to.
    setErrorStatus(2);
    return;
  }
  // The socket is created on the queue's strand, so its completions run in series with the state
  // machine.
  biSocket_ = std::make_shared<ip::tcp::socket>(queue_.strand());
  auto self = std::static_pointer_cast<ZRKAdamInterface>(shared_from_this());
  biSocket_->async_connect(
      ip::tcp::endpoint(address, environment_.modbusPort),
      guarded(self, [this, socket = biSocket_, generation = linkGeneration_](const boost::system::error_code& error) {
        if (generation != linkGeneration_) return;
        if (error) return socketDidDisconnect();
        // The state moves on to kPoll only from kConnecting; the next tick then sends the poll.
        if (machineState_ == kConnecting) machineState_ = kPoll;
      }));
  // This is set after async_connect returns, and asio never runs the handler inside the initiating
  // call, so the handler finds kConnecting.
  machineState_ = kConnecting;
}

void ZRKAdamInterface::sendPoll() {
  // A link lost between ticks sends the machine back to connect instead of writing to nothing.
  if (!biSocket_) {
    machineState_ = kConnect;
    return;
  }
  auto self = std::static_pointer_cast<ZRKAdamInterface>(shared_from_this());
  boost::asio::async_write(*biSocket_, boost::asio::buffer(kAdamRequest),
                           guarded(self, [this, socket = biSocket_, generation = linkGeneration_](
                                             const boost::system::error_code& error, std::size_t) {
                             if (generation != linkGeneration_) return;
                             if (error) socketDidDisconnect();
                           }));
  // The time is recorded when the write starts, not when it completes, so the reply timeout covers
  // the write too.
  lastSendTime_ = now();
  machineState_ = kWaiting;
  // The read starts at once, alongside the write, so a reply that arrives quickly is not missed.
  readHeader();
}

void ZRKAdamInterface::readHeader() {
  auto self = std::static_pointer_cast<ZRKAdamInterface>(shared_from_this());
  const std::uint64_t generation = linkGeneration_;
  // Each read arms its own timer. The timer closes the link only if the generation is still the
  // one the read started under, so a timer of an old link does nothing.
  arm(*readTimer_, environment_.adamTiming.replyTimeout, [this, generation] {
    if (generation == linkGeneration_) closeLink(true);
  });
  boost::asio::async_read(
      *biSocket_, boost::asio::buffer(header_),
      guarded(self, [this, socket = biSocket_, generation](const boost::system::error_code& error, std::size_t) {
        if (generation != linkGeneration_) return;
        // The reply timer is stopped only for the current link; a stale completion already
        // returned above.
        readTimer_->cancel();
        if (error) return socketDidDisconnect();
        didReadHeader();
      }));
}

void ZRKAdamInterface::readBody() {
  auto self = std::static_pointer_cast<ZRKAdamInterface>(shared_from_this());
  const std::uint64_t generation = linkGeneration_;
  arm(*readTimer_, environment_.adamTiming.replyTimeout, [this, generation] {
    if (generation == linkGeneration_) closeLink(true);
  });
  boost::asio::async_read(
      *biSocket_, boost::asio::buffer(body_),
      guarded(self, [this, socket = biSocket_, generation](const boost::system::error_code& error, std::size_t) {
        if (generation != linkGeneration_) return;
        readTimer_->cancel();
        if (error) return socketDidDisconnect();
        didReadBody();
      }));
}

void ZRKAdamInterface::didReadHeader() {
  if (!currentlyActive_ || machineState_ == kFailed) return;
  // Any other header (an exception reply, a stranger's frame) is not
  // read on: the poll runs into its time-out.
  if (!adamHeaderAnnouncesBody(header_)) return;
  // A well-formed header counts as the module answering (status 1), even before the body is read.
  setErrorStatus(1);
  lastReceiveTime_ = now();
  readBody();
}

void ZRKAdamInterface::didReadBody() {
  if (!currentlyActive_ || machineState_ == kFailed) return;
  const auto inputs = adamInputs(body_);
  if (!inputs) return;  // not the answer to the request: dropped
  lastReceiveTime_ = now();
  // The inputs are mapped under the current tally type, and reportTally is told whether any entry
  // changed.
  const bool changed = applyAdamInputs(currentTallyType_, inputs->first, inputs->second, tallyArray_);
  reportTally(changed);
  // The state goes only from kWaiting back to kPoll. The next tick sends the next request, so at
  // most one poll goes out per active period.
  if (machineState_ == kWaiting) machineState_ = kPoll;
}

void ZRKAdamInterface::closeLink(bool notice) {
  // The generation goes up before the socket closes, so the operation_aborted completions that
  // this close causes are ignored.
  ++linkGeneration_;
  readTimer_->cancel();
  if (biSocket_) {
    boost::system::error_code error;
    // Errors from shutdown and close are ignored, because the socket is dropped either way.
    biSocket_->shutdown(ip::tcp::socket::shutdown_both, error);
    biSocket_->close(error);
    biSocket_.reset();
  }
  if (notice) socketDidDisconnect();
}

void ZRKAdamInterface::socketDidDisconnect() {
  // This works like closeLink without the shutdown. It also reports failure (status 2) and returns
  // to kConnect, so the next tick reconnects.
  ++linkGeneration_;
  readTimer_->cancel();
  if (biSocket_) {
    boost::system::error_code error;
    biSocket_->close(error);
    biSocket_.reset();
  }
  setErrorStatus(2);
  machineState_ = kConnect;
}

}  // namespace talvo
