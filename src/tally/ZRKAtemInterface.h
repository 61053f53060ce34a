#pragma once

// Tally from a production switcher over its UDP control protocol (tally
// type 1): a hello exchange opens a session, every reliable packet is
// acknowledged, a ping goes out every second, and the switcher's tally
// command gives program and preview per input.
//
// Everything runs on the client's one queue: the state timer, the socket's
// receive callbacks and the settings.

#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <optional>

#include "tally/AtemPackets.h"
#include "tally/TallyClientFrame.h"

namespace talvo {

class ZRKAtemInterface final : public TallyClientFrame {
 public:
  static constexpr int kTallyType = 1;

  ZRKAtemInterface(ZRKTallyProtocol& delegate, const TallyEnvironment& environment);

  // For tests: the local port bound (0 while closed), the machine's state
  // and when the switcher was last heard.
  std::uint16_t localPort();
  int machineStateSnapshot();
  Clock::Duration lastReceiveSnapshot();

 protected:
  void initialise(const TallySettings& initial) override;
  void applySettings(const TallySettings& settings) override;
  void shutdown() override;

 private:
  void newIPInfo(const std::string& address, int type);
  void setRunState(int type);
  void workQueue();
  void setStageTimer(Clock::Duration delay);
  void stateMachine();
  bool openSockets();
  void closeSocket();
  void startReceive();
  void udpSocketDidReceive(std::size_t length);
  void receiveReliable(const AtemHeader& header, std::span<const std::uint8_t> packet);
  void receiveHelloAnswer(const AtemHeader& header, std::span<const std::uint8_t> packet);
  bool sendToSocket(std::span<const std::uint8_t> bytes);
  bool sendHello();
  void sendHelloAck();
  void sendAck();
  void sendGPIState();
  void processTallyStatus(std::span<const std::uint8_t> packet);

  // Owned by queue_.
  std::unique_ptr<Timer> stageTimer_;
  std::unique_ptr<boost::asio::ip::udp::socket> biSocket_;
  std::uint64_t socketGeneration_ = 0;  // callbacks of a closed socket are ignored
  std::string atemIPAddress_;
  std::optional<boost::asio::ip::udp::endpoint> switcher_;  // the address as a peer, when it is one
  boost::asio::ip::udp::endpoint sender_;
  // One byte more than the largest datagram taken, so an oversized one shows.
  std::array<std::uint8_t, 4097> receiveBuffer_{};

  int machineState_ = 0;
  // Times of the injected clock; zero means never.
  Clock::Duration lastSendTime_{};
  Clock::Duration lastRequestCommandTime_{};
  Clock::Duration lastAtemReceive_{};
  std::uint16_t ourID_ = 0;
  std::uint16_t atemID_ = 0;
  std::uint16_t ourCounter_ = 0;
  std::uint16_t ourCounterLastSent_ = 0;
  std::uint16_t theirCounter_ = 0;
};

}  // namespace talvo
