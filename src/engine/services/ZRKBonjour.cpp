/*
 * Publishes the client port through a DNS-SD publisher under one lock. The first failed publish
 * marks the publisher unavailable for the object's life, and every later start returns at once.
 */
#include "engine/services/ZRKBonjour.h"

namespace talvo {

ZRKBonjour::ZRKBonjour(std::unique_ptr<DnsSdPublisher> publisher, std::function<void(const std::string&)> log)
    : publisher_(std::move(publisher)), log_(std::move(log)) {}

ZRKBonjour::~ZRKBonjour() { stopService(); }

void ZRKBonjour::startService(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  if (!publisher_ || unavailable_) return;
  // The earlier service is withdrawn before the new port is published, so at most one service is
  // ever published.
  if (published_) publisher_->withdraw();
  published_ = false;
  if (auto failure = publisher_->publish(kDnsSdServiceType, port)) {
    unavailable_ = true;
    log_("Service advertisement (DNS-SD) is off: " + *failure + "; clients can still find the server by its address");
    return;
  }
  published_ = true;
  port_ = port;
}

void ZRKBonjour::stopService() {
  std::lock_guard lock(mutex_);
  if (!publisher_ || !published_) return;
  publisher_->withdraw();
  published_ = false;
}

bool ZRKBonjour::published() const {
  std::lock_guard lock(mutex_);
  return published_;
}

std::uint16_t ZRKBonjour::publishedPort() const {
  std::lock_guard lock(mutex_);
  // Returns zero when nothing is published, because `port_` keeps its last value after a stop.
  return published_ ? port_ : 0;
}

}  // namespace talvo
