/*
 * Checks that PeerAddress treats an IPv4-mapped IPv6 address as plain IPv4 in equality, hashing
 * and text, keeps ports and families apart, and maps IPv4 back for dual-stack sockets.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "engine/net/PeerAddress.h"

namespace talvo {
namespace {

namespace ip = boost::asio::ip;

TEST(PeerAddressTest, MappedIPv4IsFoldedToPlainIPv4) {
  const PeerAddress mapped(ip::make_address("::ffff:127.0.0.1"), 5000);
  const PeerAddress plain(ip::make_address("127.0.0.1"), 5000);
  EXPECT_TRUE(mapped.isIPv4());
  EXPECT_EQ(mapped, plain);
  EXPECT_EQ(mapped.hash(), plain.hash());
  EXPECT_EQ(mapped.hostText(), "127.0.0.1");
  EXPECT_EQ(mapped.text(), "127.0.0.1:5000");
  // The set built from the plain address finds the mapped one only because equality and hash fold
  // both alike.
  std::unordered_set<PeerAddress, PeerAddressHash> seen{plain};
  EXPECT_TRUE(seen.contains(mapped));
}

TEST(PeerAddressTest, PortsAndFamiliesStayDistinct) {
  const PeerAddress a(ip::make_address("127.0.0.1"), 5000);
  EXPECT_NE(a, PeerAddress(ip::make_address("127.0.0.1"), 5001));
  const PeerAddress v6(ip::make_address("::1"), 5000);
  EXPECT_FALSE(v6.isIPv4());
  EXPECT_NE(a, v6);
  EXPECT_EQ(v6.text(), "[::1]:5000");
}

TEST(PeerAddressTest, EndpointForADualStackSocketMapsIPv4) {
  const PeerAddress a(ip::make_address("127.0.0.1"), 7);
  // A dual-stack socket gets the mapped form, and fromEndpoint folds it back to the original.
  EXPECT_EQ(a.endpointFor(true).address(), ip::make_address("::ffff:127.0.0.1"));
  EXPECT_EQ(a.endpointFor(false).address(), ip::make_address("127.0.0.1"));
  EXPECT_EQ(PeerAddress::fromEndpoint(a.endpointFor(true)), a);
}

}  // namespace
}  // namespace talvo
