/*
 * Folds IPv4-mapped addresses to IPv4 in the constructor, so equality, hash and text all see one
 * form. endpointFor maps an IPv4 address back when the socket is IPv6.
 */
#include "engine/net/PeerAddress.h"

#include <functional>

namespace talvo {

namespace {

boost::asio::ip::address folded(const boost::asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  }
  return address;
}

}  // namespace

PeerAddress::PeerAddress(const boost::asio::ip::address& address, std::uint16_t port)
    : address_(folded(address)), port_(port) {}

PeerAddress PeerAddress::fromEndpoint(const boost::asio::ip::udp::endpoint& endpoint) {
  return PeerAddress(endpoint.address(), endpoint.port());
}

std::string PeerAddress::hostText() const { return address_.to_string(); }

std::string PeerAddress::text() const {
  if (address_.is_v6()) return "[" + hostText() + "]:" + std::to_string(port_);
  return hostText() + ":" + std::to_string(port_);
}

boost::asio::ip::udp::endpoint PeerAddress::endpointFor(bool ipv6Socket) const {
  if (ipv6Socket && address_.is_v4()) {
    return {boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address_.to_v4()), port_};
  }
  return {address_, port_};
}

// Hashes the same fields that equality compares: the port, then the IPv4 word, or else the IPv6
// bytes and scope id, each mixed into the seed.
std::size_t PeerAddress::hash() const {
  std::size_t seed = std::hash<std::uint16_t>{}(port_);
  if (address_.is_v4()) {
    seed ^= std::hash<std::uint32_t>{}(address_.to_v4().to_uint()) + 0x9e3779b9 + (seed << 6) + (seed >> 2);
  } else {
    const auto v6 = address_.to_v6();
    for (auto byte : v6.to_bytes()) seed ^= byte + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    seed ^= v6.scope_id();
  }
  return seed;
}

}  // namespace talvo
