/*
 * Judges preview addresses and dials destinations so that only public hosts on ports 80 and 443
 * are reached. Target parses the text and requires http or https with a host and no user
 * information. It reads every numeric host spelling as IPv4 the way browsers do, refuses private
 * literals and non-public names, and rewrites the host in canonical form. dialPublic builds a
 * dialer from a resolver and a connector. That dialer checks the port again, resolves once,
 * refuses the destination when any answer is private, and connects only to the addresses it
 * checked.
 */
#include "preview/guard.hpp"

#include <array>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "net/address.hpp"
#include "net/tls.hpp"
#include "preview/internal.hpp"

namespace murlow::preview {

namespace urls = boost::urls;
namespace ip = asio::ip;

namespace {

constexpr std::array<std::string_view, 10> kNonPublicSuffixes = {
    "localhost", "local", "internal", "lan", "home", "corp", "invalid", "test", "example", "onion"};
// Names only a local resolver answers, beyond the list above.
constexpr std::array<std::string_view, 2> kLocalSuffixes = {"localdomain", "arpa"};

// One part of a host spelled as an IPv4 number the way browsers read it: 0x hexadecimal,
// a leading 0 octal, else decimal. Values past 2^32 are only "too large".
std::optional<std::uint64_t> ipv4Number(std::string_view part) {
  // Example: "0x1F" is read as hexadecimal 31, "017" as octal 15 and "0" alone as decimal 0. "08"
  // fails because 8 is no octal digit.
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    // Saturating at 2^40 keeps a long run of digits from wrapping into a small value. Any value
    // this large is refused later by numericHost.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Example: "1.2.3.4." gives four parts, because the final empty one is dropped. "a..b" keeps its
// empty middle part, and a text without a dot gives one part, so the result is never empty.
std::vector<std::string_view> splitDots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A host whose last label is a number is an IPv4 address to browsers, however it is spelled
// ("0x7f.1", "2130706433", "0177.0.0.01"); reading it the same way keeps "private" private.
// Nothing: not numeric. An error: numeric but no address.
std::optional<core::Result<std::uint32_t>> numericHost(std::string_view host) {
  const auto parts = splitDots(host);
  const std::string_view last = parts.back();
  // Only the last label decides whether the host is numeric: "example.1" is numeric, "1.example"
  // is not.
  if (!allDigits(last) && !ipv4Number(last)) return std::nullopt;
  if (parts.size() > 4) return core::Result<std::uint32_t>(ErrInvalidURL);
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto n = ipv4Number(parts[i]);
    if (!n) return core::Result<std::uint32_t>(ErrInvalidURL);
    if (i + 1 < parts.size()) {
      if (*n > 255) return core::Result<std::uint32_t>(ErrInvalidURL);
      address |= *n << (8 * (3 - i));
    } else {
      // Parts before the last fill one byte each from the top, and the last part fills the bytes
      // left. Example: "0x7f.1" gives 127 << 24, plus 1 (below 2^24), which is 127.0.0.1. A single
      // part such as "2130706433" may go up to 2^32 and is also 127.0.0.1.
      if (*n >= (std::uint64_t{1} << (8 * (5 - parts.size())))) {
        return core::Result<std::uint32_t>(ErrInvalidURL);
      }
      address += *n;
    }
  }
  return core::Result<std::uint32_t>(static_cast<std::uint32_t>(address));
}

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool hasSuffix(std::string_view name, std::string_view suffix) {
  // A suffix must match whole labels: "local" and "a.local" match "local", but "mylocal" does not.
  if (name == suffix) return true;
  return name.size() > suffix.size() && name.ends_with(suffix) &&
         name[name.size() - suffix.size() - 1] == '.';
}

bool publicName(std::string_view name) {
  // A name without a dot, such as "intranet", is never public.
  if (name.find('.') == std::string_view::npos) return false;
  for (auto s : kNonPublicSuffixes) {
    if (hasSuffix(name, s)) return false;
  }
  for (auto s : kLocalSuffixes) {
    if (hasSuffix(name, s)) return false;
  }
  return true;
}

Task<core::Result<net::Socket>> dial(std::shared_ptr<const Network> network,
                                     std::chrono::steady_clock::duration timeout, core::Scope scope,
                                     std::string host, std::uint16_t port) {
  // The port is checked here as well, because the dialer may be handed any host and port.
  if (port != 80 && port != 443) co_return ErrInvalidDestination;
  std::vector<ip::address> addresses;
  boost::system::error_code ec;
  const std::string bare(net::BareHost(host));
  // A literal address is taken as it is, without asking the resolver.
  if (auto literal = ip::make_address(bare, ec); !ec) {
    addresses.push_back(literal);
  } else {
    auto resolved = co_await network->Resolve(scope, bare);
    if (!resolved) {
      if (resolved.error().Is(net::ErrNoAddresses)) co_return net::ErrNoAddresses;
      co_return core::Error::Wrap("resolve public destination", resolved.error());
    }
    addresses = std::move(*resolved);
  }
  if (addresses.empty()) co_return net::ErrNoAddresses;
  // One private answer refuses the whole name, so a name that resolves to both public and private
  // addresses cannot reach the private one.
  for (const auto& a : addresses) {
    if (!net::PublicAddress(a)) co_return ErrPrivateDestination;
  }
  std::vector<ip::tcp::endpoint> endpoints;
  endpoints.reserve(addresses.size());
  for (const auto& a : addresses) endpoints.emplace_back(a, port);
  // Only the addresses checked above are passed to Connect, and the name is not resolved again.
  auto socket = co_await network->Connect(scope, std::move(endpoints), timeout);
  if (!socket) co_return core::Error::Wrap("connect public destination", socket.error());
  co_return std::move(*socket);
}

}  // namespace

core::Result<urls::url> Target(std::string_view text) {
  if (text.size() > kMaxURLBytes) return ErrURLTooLong;
  auto parsed = urls::parse_uri(text);
  // Text without a host, or with user information before the host, is refused.
  if (!parsed || !parsed->has_authority() || parsed->has_userinfo()) return ErrInvalidURL;
  // After an authority the path is empty or begins with "/"; anything else means the
  // parser stopped inside the host ("1.2.3.4.example.com" read as 1.2.3.4).
  if (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')) {
    return ErrInvalidURL;
  }
  const std::string scheme = lowerText(parsed->scheme());
  if (scheme != "http" && scheme != "https") return ErrInvalidURL;
  urls::url u(*parsed);
  u.set_scheme(scheme);

  std::optional<ip::address> literal;
  std::string name;
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      literal = ip::address_v4(u.host_ipv4_address().to_uint());
      break;
    case urls::host_type::ipv6:
      literal = ip::address_v6(u.host_ipv6_address().to_bytes());
      break;
    case urls::host_type::name: {
      name = lowerText(u.host_name());
      // After lowering, only a-z, digits, '-', '.' and '_' are allowed, so percent-encoded and
      // non-ASCII names are refused. A name starting with a dot is refused too.
      if (name.empty() || name.starts_with('.')) return ErrInvalidURL;
      for (char c : name) {
        if (!nameChar(c)) return ErrInvalidURL;
      }
      // A numeric name is judged as the IPv4 literal it spells, not as a name.
      if (auto numeric = numericHost(name)) {
        if (!*numeric) return numeric->error();
        literal = ip::address_v4(**numeric);
      }
      break;
    }
    // Other host kinds, such as IPvFuture, are refused.
    default:
      return ErrInvalidURL;
  }

  if (u.has_port()) {
    // An empty port ("host:") is dropped. A port longer than five characters, or any number other
    // than 80 or 443, is refused. An accepted number is written back in plain form, so "0443"
    // becomes "443".
    if (u.port().empty()) {
      u.remove_port();
    } else if (u.port().size() > 5 || (u.port_number() != 80 && u.port_number() != 443)) {
      return ErrNonDefaultPort;
    } else {
      u.set_port_number(u.port_number());
    }
  }

  if (literal) {
    if (!net::PublicAddress(*literal)) return ErrPrivateAddress;
    if (literal->is_v4()) {
      u.set_host_ipv4(urls::ipv4_address(literal->to_v4().to_uint()));
    } else {
      u.set_host_ipv6(urls::ipv6_address(literal->to_v6().to_bytes()));
    }
  } else {
    std::string_view bare = name;
    // The trailing dot of a fully qualified name is ignored for the check but kept in the address.
    if (bare.ends_with('.')) bare.remove_suffix(1);
    if (!publicName(bare)) return ErrNonPublicHostname;
    u.set_encoded_host_name(name);
  }
  u.remove_fragment();
  return u;
}

net::Dialer dialPublic(Network network, std::chrono::steady_clock::duration connect_timeout) {
  // Empty members fall back to the real resolver and connector.
  if (!network.Resolve) network.Resolve = net::Resolve;
  if (!network.Connect) network.Connect = net::ConnectFirst;
  // Every copy of the returned dialer shares this one Network.
  auto shared = std::make_shared<const Network>(std::move(network));
  return [shared, connect_timeout](const core::Scope& scope, std::string host, std::uint16_t port) {
    return dial(shared, connect_timeout, scope, std::move(host), port);
  };
}

}  // namespace murlow::preview
