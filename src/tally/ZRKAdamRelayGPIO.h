#pragma once

// GPIO outputs on network relay modules with six relays each (GPIO type
// 0). Outputs 1..6 are the first module's relays, 7..12 the second's, and
// so on; module k answers at the configured address with k added to its
// last number, on UDP port 1025. Each module gets the state of all six
// relays as one ASCII command, again and again while the modules answer;
// when none answers for 5 s the client reports failing and opens a fresh
// socket 10 s after its last send.
//
// States: 0 open the socket, 1 send, 2 wait for an answer, 3 failed. Only a
// datagram from the address and port a module was sent to counts as an
// answer, and only while the client runs.

#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tally/GPIOClientBase.h"

namespace talvo {

class ZRKAdamRelayGPIO final : public GPIOClientBase {
 public:
  static constexpr int kType = 0;

  ZRKAdamRelayGPIO(ZRKGPIOProtocol& delegate, const GPIOEnvironment& environment);

  // For tests, read on the queue.
  int statusSnapshot();
  int totalUnitsSnapshot();
  // Commands sent to module k, and datagrams received, since creation.
  std::uint64_t sentSnapshot(int module);
  std::uint64_t receivedSnapshot();

 protected:
  void initialise(const GPIOSettings& initial) override;
  void applySettings(const GPIOSettings& settings) override;
  void shutdown() override;
  void apply(const GPIOCommand& command) override;

 private:
  void setIPAddressParts(const std::string& address);
  void setRunState(int type);
  void setErrorStatus(int status);
  void setStageTimer(Clock::Duration delay);
  void stateMachine();
  bool openSockets();
  void closeSocket();
  void startReceiving();
  void didReceive(std::size_t length, const boost::asio::ip::udp::endpoint& sender);
  void sendRelayValues();
  std::optional<boost::asio::ip::udp::endpoint> moduleEndpoint(const std::string& moduleAddress) const;

  // Owned by the queue.
  RelayAddress address_;
  int totalUnits_ = 1;
  int gpioStatus_ = 0;
  double lastSendTime_ = 0;
  double lastReceiveTime_ = 0;
  std::unique_ptr<Timer> stateTimer_;
  // One socket with what its receive writes into: a receive of a closed
  // socket may still be finishing on another thread, so each socket keeps
  // its own buffer alive until its last callback, and a callback of a
  // socket that is no longer biSocket_ is ignored.
  struct Link {
    explicit Link(boost::asio::io_context& context) : socket(context) {}
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::endpoint sender;
    std::array<std::uint8_t, 65536> buffer{};
  };
  std::shared_ptr<Link> biSocket_;
  // Where the modules were sent to last; only these may answer.
  std::vector<boost::asio::ip::udp::endpoint> moduleEndpoints_;
  std::array<std::uint64_t, kMaxRelayModules> sentCount_{};
  std::uint64_t receivedCount_ = 0;
};

}  // namespace talvo
