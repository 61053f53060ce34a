/*
 * Lists the host's interface addresses from getifaddrs, turning each IPv4 and IPv6 address into
 * numeric text, and answers whether IPv6 sockets can be made and what the host is called.
 */
#include "platform/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <climits>

namespace talvo {

std::vector<NetworkInterfaceAddress> listNetworkInterfaceAddresses() {
  std::vector<NetworkInterfaceAddress> result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address are skipped here, and entries of any family but IPv4 and IPv6
    // further down; an interface with several addresses yields one item for each.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    NetworkInterfaceAddress item;
    item.name = entry->ifa_name;
    item.up = (entry->ifa_flags & IFF_UP) != 0;
    item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size()) == nullptr) continue;
      item.family = NetworkInterfaceAddress::Family::IPv4;
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size()) == nullptr) continue;
      item.family = NetworkInterfaceAddress::Family::IPv6;
      item.scopeId = in6->sin6_scope_id;
    } else {
      continue;
    }
    item.address = text.data();
    result.push_back(std::move(item));
  }
  ::freeifaddrs(list);
  return result;
}

bool hostSupportsIPv6() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Only the creation of the socket is tested; no address is bound.
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string systemHostName() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  // One byte is kept back so the zeroed array stays terminated even if a name that fills the
  // buffer is left unterminated.
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return std::string(name.data());
}

}  // namespace talvo
