/*
 * Allows an address only if it classifies as global, with an IPv4-mapped IPv6 form first unmapped,
 * and it falls in none of the extra prefixes below.
 */
#include "ircrelay/public_address.hpp"

#include <array>

#include "net/address.hpp"

namespace murlow::ircrelay {
namespace {

const std::array<net::Prefix, 9>& blocked() {
  // The list is built once, on the first call, and shared by every later call.
  static const std::array<net::Prefix, 9> ranges = [] {
    const auto p = [](const char* cidr) { return net::Prefix::Parse(cidr).value(); };
    return std::array<net::Prefix, 9>{
        p("0.0.0.0/8"),      p("100.64.0.0/10"), p("192.0.0.0/24"),
        p("192.0.2.0/24"),   p("198.18.0.0/15"), p("198.51.100.0/24"),
        p("203.0.113.0/24"), p("240.0.0.0/4"),   p("2001:db8::/32"),
    };
  }();
  return ranges;
}

}  // namespace

bool publicIP(const boost::asio::ip::address& address) {
  const auto a = net::Unmap(address);
  if (net::Classify(a) != net::AddressClass::kGlobal) return false;
  for (const auto& range : blocked()) {
    if (range.Contains(a)) return false;
  }
  return true;
}

}  // namespace murlow::ircrelay
