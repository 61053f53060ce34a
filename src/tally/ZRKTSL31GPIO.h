#pragma once

// GPIO outputs shown on a TSL 3.1 display receiver (GPIO type 1): output n
// is display address n - 1, whose tally 2 lamp shows the output's state and
// whose 16 characters show a label, optionally prefixed with the program
// feed of the user who holds it. The client keeps one TCP link to the
// configured address and port and sends one 18-byte message per output: at
// once when an output changes, and otherwise round robin over the used
// outputs, one message every 200 ms.
//
// States: 0 connect, 1 connecting, 2 connected. Every link has its own
// number; a callback of a link that was replaced or closed on purpose is
// ignored, so the close of an old link never ends the new one. The client
// keeps no status of its own: it reports on every connect and every
// disconnect, so whatever the engine reported meanwhile (status 0 on a
// settings change) is always followed by the link's true state.

#include <boost/asio/ip/tcp.hpp>
#include <deque>
#include <memory>
#include <string>

#include "tally/GPIOClientBase.h"

namespace talvo {

class ZRKTSL31GPIO final : public GPIOClientBase {
 public:
  static constexpr int kType = 1;
  // Messages waiting for a slow receiver beyond this are dropped; the round
  // robin sends every output's state again anyway.
  static constexpr std::size_t kMaxPendingMessages = 2 * kGPIOOutputCount;

  ZRKTSL31GPIO(ZRKGPIOProtocol& delegate, const GPIOEnvironment& environment);

  // For tests, read on the queue.
  DisplayLabel labelSnapshot(int output);
  int feedSnapshot(int output);

 protected:
  void initialise(const GPIOSettings& initial) override;
  void applySettings(const GPIOSettings& settings) override;
  void shutdown() override;
  void apply(const GPIOCommand& command) override;

 private:
  struct Link;
  void storeSettings(const GPIOSettings& settings);
  void setRunState(int type);
  void setStageTimer(Clock::Duration delay);
  void stateMachine();
  bool connectSocket();
  void closeLink();
  void didConnect(const std::shared_ptr<Link>& link);
  void didDisconnect(const std::shared_ptr<Link>& link);
  void startReading();
  void sendRelayValue(int index);
  void sendNextRelayValue();
  void sendToSocket(const DisplayMessage& message);
  void writeNext();

  // Owned by the queue.
  std::string tslIPAddress_;
  int tslPort_ = 9800;
  bool includeFeed_ = false;
  double lastConnectTime_ = 0;
  double lastSendTime_ = 0;
  int index_ = 0;
  std::array<int, kGPIOOutputCount> gpioFeeds_{};
  std::array<DisplayLabel, kGPIOOutputCount> labels_{};
  std::unique_ptr<Timer> stateTimer_;
  std::unique_ptr<Timer> connectTimer_;
  // One connection with what its reads write into: an operation of a
  // closed link may still be finishing on another thread, so each link
  // keeps its buffers alive until its last callback, and a callback of a
  // link that is no longer socket_ is ignored.
  struct Link {
    explicit Link(boost::asio::io_context& context) : socket(context) {}
    boost::asio::ip::tcp::socket socket;
    std::array<std::uint8_t, 512> readBuffer{};
  };
  std::shared_ptr<Link> socket_;
  bool connected_ = false;
  std::deque<DisplayMessage> pending_;
  bool writing_ = false;
  double writeStartTime_ = 0;
};

}  // namespace talvo
