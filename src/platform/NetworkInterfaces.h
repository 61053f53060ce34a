#pragma once

// The host's network interfaces and their addresses, as the socket layer needs
// them to bind a named interface.

#include <cstdint>
#include <string>
#include <vector>

namespace talvo {

struct NetworkInterfaceAddress {
  enum class Family { IPv4, IPv6 };

  std::string name;  // "eth0", "lo"
  Family family = Family::IPv4;
  std::string address;        // numeric text, without a scope suffix
  std::uint32_t scopeId = 0;  // IPv6 link-local scope (the interface index), else 0
  bool up = false;
  bool loopback = false;
};

// Every IPv4 and IPv6 address of every interface, in the order the system
// lists them. Empty when the system cannot be asked.
std::vector<NetworkInterfaceAddress> listNetworkInterfaceAddresses();

// Whether this host can create IPv6 datagram sockets at all.
bool hostSupportsIPv6();

// The host's own name as the system reports it ("" when it cannot be read).
std::string systemHostName();

}  // namespace talvo
