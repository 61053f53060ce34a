#pragma once

// The minimal HTTP service on TCP at the client protocol's port: the user
// list, a liveness check and the notify request that asks for a push. One
// request per connection; the answer is written and the connection closed.
//
// Safety limits: a request head longer than `maxHeadBytes` is refused, at
// most `maxConnections` are open at once and at most `maxConnectionsPerHost`
// from one host, so that no one host can take the service from the others
// (more are closed as they arrive),
// a connection that does not complete its request within `readTimeout`, or
// does not take its answer within `writeTimeout`, is closed. The head is
// read up to its first blank line and answered by how it starts (see
// routeHttpRequest); one that starts with none of the three requests is
// closed without a reply. A listen that fails leaves the service stopped
// (`portNumber` -1) until the next `startListening`, and is logged once for
// each port and settings tried: a start asked again with both unchanged
// that fails again adds no line (the shell asks several times while it
// starts), one after a change of either, or after a stop, is logged anew.
// An accept that fails (out of descriptors, say) listens again after
// `acceptRetry`.
//
// Threads: everything runs on the service's own serial queue; start and
// stop may be called from any thread and take effect there. Time limits run
// on the injected Clock.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "platform/SerialQueue.h"

namespace talvo {

// What the service asks of the engine.
class ZRKHttpProtocol {
 public:
  virtual ~ZRKHttpProtocol() = default;
  // The user list for a requester's host text, or null when it may not
  // have it.
  virtual std::shared_ptr<const std::string> getUserJSON(const std::string& requesterHost) = 0;
  // A notify request: `user` as it stands in the request (percent-coded),
  // the requester's host text and the sender text.
  virtual void sendPushNotification(const std::string& user, const std::string& requesterHost,
                                    const std::string& sender) = 0;
};

struct HttpServiceLimits {
  std::size_t maxHeadBytes = 8192;
  std::size_t maxConnections = 64;
  std::size_t maxConnectionsPerHost = 8;
  Clock::Duration readTimeout = std::chrono::seconds(10);
  Clock::Duration writeTimeout = std::chrono::seconds(10);
  Clock::Duration acceptRetry = std::chrono::seconds(5);
};

class ZRKHttpServer {
 public:
  // `bindAddress`: listen on this address only (tests: 127.0.0.1); absent,
  // on every interface. `log` receives the service's log lines.
  ZRKHttpServer(ZRKHttpProtocol* delegate, IoContextPool& pool, Clock& clock,
                std::optional<boost::asio::ip::address> bindAddress, std::function<void(const std::string&)> log,
                HttpServiceLimits limits = {});
  // Stops listening, closes every connection and waits until no callback
  // can reach the delegate any more.
  ~ZRKHttpServer();
  ZRKHttpServer(const ZRKHttpServer&) = delete;
  ZRKHttpServer& operator=(const ZRKHttpServer&) = delete;

  // Listens on `port` (0: a free port); already listening there, nothing
  // changes; listening elsewhere, that listener stops first. `settings`
  // stands for the owner's settings that asked for the start (any value of
  // its choosing); it only decides whether a failure is logged again.
  void startListening(int port, std::uint32_t settings = 0);
  void stopListening();

  // The port asked for, -1 when stopped. Read after `queue().sync`.
  int portNumber() const;
  // The port the listener is bound to now, 0 when none.
  std::uint16_t localPort() const;
  std::size_t connectionCount() const;
  // Connections refused because `maxConnections` were open, or
  // `maxConnectionsPerHost` from the connecting host.
  std::uint64_t refusedConnections() const;
  SerialQueue& queue();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvo
