// IP address classes, for the dialers that may reach public destinations only.
//
// Classify answers the general class of an address; PublicAddress is the one rule of every
// dialer of user-chosen destinations. An IPv4-mapped IPv6 address is always judged as the
// IPv4 address it carries, so "::ffff:127.0.0.1" is loopback.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string_view>

#include "core/asio.hpp"
#include "core/error.hpp"

namespace murlow::net {

enum class AddressClass {
  kGlobal,       // any other unicast address; not yet known to be public
  kUnspecified,  // 0.0.0.0, ::
  kLoopback,     // 127.0.0.0/8, ::1
  kPrivate,      // 10/8, 172.16/12, 192.168/16, fc00::/7
  kLinkLocal,    // 169.254/16, fe80::/10
  kMulticast,    // 224/4, ff00::/8
  kBroadcast,    // 255.255.255.255
};

// The IPv4 address inside an IPv4-mapped IPv6 address; any other address unchanged.
asio::ip::address Unmap(const asio::ip::address& address);

AddressClass Classify(const asio::ip::address& address);

// Whether connecting to `address` can only reach the public internet: global unicast and
// outside every special-purpose range (shared, documentation, benchmarking, reserved), and
// outside the relay and translation prefixes that can carry or reach one of them.
bool PublicAddress(const asio::ip::address& address);

// An address range in CIDR form ("100.64.0.0/10", "2001:db8::/32").
class Prefix {
 public:
  static core::Result<Prefix> Parse(std::string_view cidr);
  // Judges the unmapped address; an IPv4 range never holds an IPv6 address or the reverse.
  bool Contains(const asio::ip::address& address) const;

 private:
  Prefix() = default;
  bool v4_ = false;
  std::array<std::uint8_t, 16> bytes_{};
  unsigned bits_ = 0;
};

}  // namespace murlow::net
