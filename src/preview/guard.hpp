// The public destination guard: the only way preview fetches reach the network.
//
// Addresses come from chat participants, so the guard holds at three points: Target judges
// the address text before anything else happens; the dialer resolves the name once, refuses
// the whole destination when any answer is not public, and connects only to the addresses it
// checked; every redirect is judged by Target again. Resolver and connector are a seam for
// tests (a public-looking name answered by a loopback fake); nothing turns the checks off.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"
#include "net/dialer.hpp"

namespace murlow::preview {

inline constexpr std::size_t kMaxURLBytes = 2048;

inline const core::Error ErrURLTooLong{"URL too long"};
inline const core::Error ErrInvalidURL{"invalid public URL"};
inline const core::Error ErrNonDefaultPort{"non-default port"};
inline const core::Error ErrPrivateAddress{"private address"};
inline const core::Error ErrNonPublicHostname{"non-public hostname"};
inline const core::Error ErrInvalidDestination{"invalid destination"};
inline const core::Error ErrPrivateDestination{"destination resolves to a private address"};

// The address with a lower-case scheme, its host in canonical form (IPv4 in every numeric
// spelling becomes dotted decimal) and no fragment, or why it is not a public web address.
core::Result<boost::urls::url> Target(std::string_view text);

// How names become addresses and addresses become connections. Empty members take the real
// resolver and TCP connector; tests replace them.
struct Network {
  std::function<Task<core::Result<std::vector<asio::ip::address>>>(const core::Scope&,
                                                                   std::string name)>
      Resolve{};
  std::function<Task<core::Result<net::Socket>>(const core::Scope&,
                                                std::vector<asio::ip::tcp::endpoint>,
                                                std::chrono::steady_clock::duration)>
      Connect{};
};

// A dialer for ports 80 and 443 that connects only to public addresses it resolved itself.
net::Dialer dialPublic(Network network, std::chrono::steady_clock::duration connect_timeout);

}  // namespace murlow::preview
