// Dialers: how clients reach host:port over TCP.
//
// A Dialer is pluggable so that code fetching addresses chosen by strangers (previews, the
// IRC relay) can refuse destinations that are not public. The address filter of NewDialer
// sees every resolved address before any connection is tried, and one refusal refuses the
// whole destination: a name resolving to one private address among public ones is never
// dialled. Callers needing other rules compose Resolve and ConnectFirst themselves.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"

namespace murlow::net {

using Socket = asio::ip::tcp::socket;

inline const core::Error ErrNoAddresses{"destination has no addresses"};

// A connected socket to host:port within the scope, or why not. `host` is a name or an IP
// literal (IPv6 with or without brackets).
using Dialer =
    std::function<Task<core::Result<Socket>>(const core::Scope&, std::string host, std::uint16_t)>;

// Refuses one resolved address by answering an error, which the dial then answers unchanged.
using AddressFilter = std::function<core::Result<void>(const asio::ip::address&)>;

struct DialOptions {
  // Per connection attempt; the scope bounds the whole dial.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  // Sees every resolved address before any connection is tried; none: every address goes.
  AddressFilter filter{};
  // Tries at most the first this many addresses, in the resolver's order; 0: all of them.
  std::size_t max_attempts = 0;
};

Dialer NewDialer(DialOptions options = {});

// "host:port", an IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, std::uint16_t port);

// Every IPv4 and IPv6 address of `host`, in the resolver's order, without repeats; an IP
// literal is its own answer. None at all: ErrNoAddresses.
Task<core::Result<std::vector<asio::ip::address>>> Resolve(const core::Scope& scope,
                                                           std::string host);

// Tries each endpoint in turn, each attempt within `timeout`; the first connection wins.
// All failed: the last failure.
Task<core::Result<Socket>> ConnectFirst(const core::Scope& scope,
                                        std::vector<asio::ip::tcp::endpoint> endpoints,
                                        std::chrono::steady_clock::duration timeout);

}  // namespace murlow::net
