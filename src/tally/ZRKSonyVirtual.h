#pragma once

// Tally from the cloud production switcher (tally type 6) over a secure
// WebSocket. The tally address names the switcher's host and an event,
// joined by a colon. The client asks for the switcher's state at most once
// a second, one request per answer, and reads program and preview of
// inputs 0..19 from each state message. Certificates are always checked:
// against the system's authorities and the CA file of the services file.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>

#include "tally/CloudSwitcherState.h"
#include "tally/TallyClientFrame.h"

namespace talvo {

class ZRKSonyVirtual final : public TallyClientFrame {
 public:
  static constexpr int kTallyType = 6;

  ZRKSonyVirtual(ZRKTallyProtocol& delegate, const TallyEnvironment& environment);

  // For tests: the socket reported itself open.
  bool connectedSnapshot();

 protected:
  void initialise(const TallySettings& initial) override;
  void applySettings(const TallySettings& settings) override;
  void shutdown() override;

 private:
  class Link;

  bool takeAddress(const std::string& address);
  void newIPInfo(const std::string& address, int type);
  void setRunState(int type);
  void createAndConnectSocket();
  void dropSocket();
  void pollForTally();
  void writeRequest();
  void websocketDidConnect(std::uint64_t generation);
  void websocketDidDisconnect(std::uint64_t generation);
  void websocketDidReceiveMessage(std::uint64_t generation, const std::string& text);
  void processJSONResponse(const std::string& text);

  boost::asio::ssl::context tls_;

  // Owned by queue_.
  std::optional<CloudSwitcherAddress> address_;  // the URL's parts, once one was valid
  std::shared_ptr<Link> socket_;
  std::uint64_t socketGeneration_ = 0;  // callbacks of a dropped socket are ignored
  bool socketConnected_ = false;
  Clock::Duration lastPollTime_{};
  std::unique_ptr<Timer> pollTimer_;
  std::unique_ptr<Timer> reconnectTimer_;
  std::unique_ptr<Timer> connectTimer_;
};

}  // namespace talvo
