/*
 * Sorts IP addresses into broad classes and decides whether one may be dialled as a public
 * destination. Classify and PublicAddress both unmap an IPv4-mapped IPv6 address first, so it is
 * judged as the IPv4 address it carries. PublicAddress requires the class kGlobal and then rejects
 * anything inside a fixed table of special-purpose prefixes. Prefix parses that table's CIDR
 * strings once and matches addresses bit by bit.
 */
#include "net/address.hpp"

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

namespace murlow::net {

namespace ip = asio::ip;

namespace {

const std::vector<Prefix>& blocked() {
  // Built on first use and shared afterwards; each literal goes through the same Parse that
  // callers use.
  static const std::vector<Prefix> prefixes = [] {
    std::vector<Prefix> out;
    for (const char* cidr :
         {"0.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24", "192.0.2.0/24", "198.18.0.0/15",
          "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4", "2001:db8::/32", "2001::/32",
          "2002::/16", "64:ff9b::/96", "64:ff9b:1::/48",
          // Relays, translators and deprecated or reserved space that can carry or reach an
          // address of the ranges above.
          "192.88.99.0/24", "::/96", "::ffff:0:0:0/96", "100::/64", "2001::/23", "3fff::/20",
          "fec0::/10"}) {
      out.push_back(Prefix::Parse(cidr).value());
    }
    return out;
  }();
  return prefixes;
}

}  // namespace

ip::address Unmap(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

// The order of the checks decides overlapping cases, such as broadcast before the IPv4 fallback to
// kGlobal.
AddressClass Classify(const ip::address& address) {
  const ip::address a = Unmap(address);
  if (a.is_unspecified()) return AddressClass::kUnspecified;
  if (a.is_loopback()) return AddressClass::kLoopback;
  if (a.is_multicast()) return AddressClass::kMulticast;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    if (a.to_v4() == ip::address_v4::broadcast()) return AddressClass::kBroadcast;
    if (b[0] == 169 && b[1] == 254) return AddressClass::kLinkLocal;
    // Masking the second byte with 0xf0 accepts 172.16 through 172.31, which is the /12 block.
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)) {
      return AddressClass::kPrivate;
    }
    return AddressClass::kGlobal;
  }
  const auto b = a.to_v6().to_bytes();
  // The first ten bits must be 1111111010, which is fe80::/10; the next check keeps the top seven
  // bits for fc00::/7.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressClass::kLinkLocal;
  if ((b[0] & 0xfe) == 0xfc) return AddressClass::kPrivate;
  return AddressClass::kGlobal;
}

bool PublicAddress(const ip::address& address) {
  const ip::address a = Unmap(address);
  if (Classify(a) != AddressClass::kGlobal) return false;
  for (const auto& p : blocked()) {
    if (p.Contains(a)) return false;
  }
  return true;
}

core::Result<Prefix> Prefix::Parse(std::string_view cidr) {
  const auto slash = cidr.find('/');
  const core::Error invalid = core::Errorf("invalid address prefix \"{}\"", cidr);
  if (slash == std::string_view::npos) return invalid;
  const std::string_view len = cidr.substr(slash + 1);
  unsigned bits = 0;
  auto [end, errc] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (errc != std::errc() || end != len.data() + len.size() || len.empty()) return invalid;

  boost::system::error_code ec;
  const ip::address base = ip::make_address(std::string(cidr.substr(0, slash)), ec);
  if (ec || bits > (base.is_v4() ? 32u : 128u)) return invalid;
  Prefix p;
  p.v4_ = base.is_v4();
  p.bits_ = bits;
  // An IPv4 base fills only the first four of the sixteen bytes, matching how Contains lays out a
  // candidate address.
  if (p.v4_) {
    const auto b = base.to_v4().to_bytes();
    std::memcpy(p.bytes_.data(), b.data(), b.size());
  } else {
    p.bytes_ = base.to_v6().to_bytes();
  }
  return p;
}

bool Prefix::Contains(const ip::address& address) const {
  const ip::address a = Unmap(address);
  if (a.is_v4() != v4_) return false;
  std::array<std::uint8_t, 16> b{};
  if (v4_) {
    const auto v4 = a.to_v4().to_bytes();
    std::memcpy(b.data(), v4.data(), v4.size());
  } else {
    b = a.to_v6().to_bytes();
  }
  const unsigned whole = bits_ / 8;
  if (std::memcmp(b.data(), bytes_.data(), whole) != 0) return false;
  const unsigned rest = bits_ % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (b[whole] & mask) == (bytes_[whole] & mask);
}

}  // namespace murlow::net
