#pragma once

// The DNS-SD advertisement of the client port: type "_zorcommaster._udp.",
// the system's default domains and the computer's name, no TXT record. A
// port change withdraws the service and publishes it again on the new port.
// When the publisher cannot work (no Avahi daemon), one log line says so and
// the server goes on without the advertisement; it is not tried again.
//
// Threads: any; calls are serialised by the object's own lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/DnsSdPublisher.h"

namespace talvo {

inline constexpr const char* kDnsSdServiceType = "_zorcommaster._udp.";

class ZRKBonjour {
 public:
  // A null publisher: the advertisement is switched off.
  ZRKBonjour(std::unique_ptr<DnsSdPublisher> publisher, std::function<void(const std::string&)> log);
  ~ZRKBonjour();

  // Publishes on `port`, replacing a service published before.
  void startService(std::uint16_t port);
  void stopService();

  bool published() const;
  std::uint16_t publishedPort() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<DnsSdPublisher> publisher_;  // guarded by mutex_
  const std::function<void(const std::string&)> log_;
  bool unavailable_ = false;  // guarded by mutex_
  bool published_ = false;    // guarded by mutex_
  std::uint16_t port_ = 0;    // guarded by mutex_
};

}  // namespace talvo
