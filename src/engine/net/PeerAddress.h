#pragma once

// A client's UDP address in one normal form: an IPv4-mapped IPv6 address is
// folded to plain IPv4, so that a client reaching the dual-stack socket and a
// client seen through another path compare equal. Sessions are keyed by it and
// the HTTP service compares host texts made from it.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace talvo {

class PeerAddress {
 public:
  PeerAddress() = default;
  PeerAddress(const boost::asio::ip::address& address, std::uint16_t port);
  static PeerAddress fromEndpoint(const boost::asio::ip::udp::endpoint& endpoint);

  const boost::asio::ip::address& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  bool isIPv4() const { return address_.is_v4(); }

  // Numeric host text without the port ("192.0.2.7", "2001:db8::1").
  std::string hostText() const;
  // "host:port", IPv6 hosts in brackets; for log lines and queue labels.
  std::string text() const;

  // The endpoint to send to through a socket of the given family: an IPv4
  // peer is mapped into IPv6 form for a dual-stack socket.
  boost::asio::ip::udp::endpoint endpointFor(bool ipv6Socket) const;

  bool operator==(const PeerAddress& other) const = default;
  std::size_t hash() const;

 private:
  boost::asio::ip::address address_;
  std::uint16_t port_ = 0;
};

struct PeerAddressHash {
  std::size_t operator()(const PeerAddress& address) const { return address.hash(); }
};

}  // namespace talvo
