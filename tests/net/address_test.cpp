/*
 * Checks PublicAddress against a table of IPv4 and IPv6 literals, each paired with whether it must
 * count as public, covering private, loopback, link-local, multicast, shared, documentation,
 * benchmarking, reserved and IPv4-mapped forms.
 */
#include "net/address.hpp"

#include <gtest/gtest.h>

namespace murlow::net {
namespace {

TEST(Address, OnlyGlobalUnicastOutsideSpecialRangesIsPublic) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"93.184.216.34", true},
      {"1.1.1.1", true},
      {"2606:4700::1111", true},
      {"::ffff:93.184.216.34", true},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"127.0.0.1", false},
      {"::1", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"::", false},
      {"169.254.1.1", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"fdff::1", false},
      {"224.0.0.1", false},
      {"ff02::1", false},
      {"255.255.255.255", false},
      {"100.64.0.1", false},
      {"100.127.255.254", false},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"198.18.0.1", false},
      {"198.19.255.1", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"240.0.0.1", false},
      {"2001:db8::1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"100.128.0.1", true},
      {"198.20.0.1", true},
      {"172.32.0.1", true},
      // Relay and translation prefixes that can carry a loopback or private address.
      {"64:ff9b::7f00:1", false},
      {"64:ff9b:1::a00:1", false},
      {"2002:7f00:1::1", false},
      {"2001:0:4136:e378::1", false},
      {"192.88.99.1", false},
      {"::7f00:1", false},
      {"fec0::1", false},
      {"2001:4860:4860::8888", true},
  };
  for (const auto& [text, want] : cases) {
    // Streaming the literal into the expectation names the failing row, since one test runs every
    // case.
    EXPECT_EQ(PublicAddress(boost::asio::ip::make_address(text)), want) << text;
  }
}

}  // namespace
}  // namespace murlow::net
