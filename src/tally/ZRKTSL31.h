#pragma once

// Tally from any TSL 3.1 sender (tally type 5). It does not connect out: it
// listens on the tally port and takes one sender at a time, the newest
// replacing the older. Entry i belongs to display address i.

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "tally/TallyClientFrame.h"
#include "tally/Tsl31Parser.h"

namespace talvo {

class ZRKTSL31 final : public TallyClientFrame {
 public:
  static constexpr int kTallyType = 5;

  ZRKTSL31(ZRKTallyProtocol& delegate, const TallyEnvironment& environment);

  // For tests: the port listened on, 0 when not listening.
  std::uint16_t listeningPort();

 protected:
  void initialise(const TallySettings& initial) override;
  void applySettings(const TallySettings& settings) override;
  void shutdown() override;

 private:
  void newPortInfo(int port, int type);
  void setRunState(int type);
  void listen();
  void closeAll();
  void closeActive();
  void startAccept();
  void didAcceptNewSocket(std::shared_ptr<boost::asio::ip::tcp::socket> socket);
  void startRead();
  void didReadData(std::size_t length);
  void socketDidDisconnect();

  // Owned by queue_.
  std::unique_ptr<boost::asio::ip::tcp::acceptor> listenSocket_;
  std::shared_ptr<boost::asio::ip::tcp::socket> activeSocket_;
  std::uint64_t listenGeneration_ = 0;      // callbacks of a closed listener are ignored
  std::uint64_t connectionGeneration_ = 0;  // and of a replaced or closed connection
  int tslPortNumber_ = 0;
  int currentTallyType_ = -1;
  Tsl31Parser parser_;
  std::array<std::uint8_t, 1024> readBuffer_{};
};

}  // namespace talvo
