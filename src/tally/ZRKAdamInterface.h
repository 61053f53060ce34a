#pragma once

// Tally from a network digital-input module over Modbus/TCP (tally types 0
// and 2): the first 16 inputs are polled four times a second and mapped to
// 16 program tallies (type 0) or 8 program/preview tallies (type 2).

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>

#include "tally/AdamFrames.h"
#include "tally/TallyClientFrame.h"

namespace talvo {

class ZRKAdamInterface final : public TallyClientFrame {
 public:
  ZRKAdamInterface(ZRKTallyProtocol& delegate, const TallyEnvironment& environment);

  // For tests: the machine's state.
  int machineStateSnapshot();

 protected:
  void initialise(const TallySettings& initial) override;
  void applySettings(const TallySettings& settings) override;
  void shutdown() override;

 private:
  void newIPInfo(const std::string& address, int type);
  void setRunState(int type);
  void setStageTimer(Clock::Duration delay);
  void stateMachine();
  void connectSocket();
  void sendPoll();
  void readHeader();
  void readBody();
  void didReadHeader();
  void didReadBody();
  // Ends the link. `notice`: as a disconnect notice (status 2, state 0).
  void closeLink(bool notice);
  void socketDidDisconnect();

  // Owned by queue_.
  std::unique_ptr<Timer> stageTimer_;
  std::unique_ptr<Timer> readTimer_;
  // Shared with every operation on it: a read or write made of several
  // steps may take its next step after the link was closed (a piece read
  // just before the close is handed over after it), and that step must find
  // the socket closed, so that it fails at once, not destroyed.
  std::shared_ptr<boost::asio::ip::tcp::socket> biSocket_;
  std::uint64_t linkGeneration_ = 0;  // callbacks of a closed link are ignored
  std::string adamIPAddress_;
  int currentTallyType_ = -1;
  int machineState_ = 0;
  Clock::Duration lastSendTime_{};
  Clock::Duration lastReceiveTime_{};
  std::array<std::uint8_t, kAdamHeaderLength> header_{};
  std::array<std::uint8_t, kAdamBodyLength> body_{};
};

}  // namespace talvo
