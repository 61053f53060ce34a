#pragma once

// Publishing one DNS service-discovery service of this computer: the
// system's default domains, the computer's own name, a type and a UDP port,
// no TXT record. The server advertises its client port through this seam;
// tests put a fake in its place and never publish.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace talvo {

class DnsSdPublisher {
 public:
  virtual ~DnsSdPublisher() = default;
  // Publishes `type` (for example "_name._udp.") on `port`. Returns why it
  // could not (no daemon, refused), or nothing when it is under way.
  virtual std::optional<std::string> publish(const std::string& type, std::uint16_t port) = 0;
  // Withdraws what publish() published; nothing when nothing is.
  virtual void withdraw() = 0;
};

// Through the Avahi daemon.
std::unique_ptr<DnsSdPublisher> makeAvahiPublisher();

}  // namespace talvo
