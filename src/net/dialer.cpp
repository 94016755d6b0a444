/*
 * Reaches host:port over TCP in three steps. Resolve turns the host into distinct addresses, the
 * dialer's filter checks each one, and ConnectFirst tries them in order until one connects.
 * NewDialer wraps the options in a shared pointer that every dial holds.
 */
#include "net/dialer.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <tuple>

#include "net/impl/close_on_end.hpp"
#include "net/tls.hpp"

namespace murlow::net {

namespace ip = asio::ip;
using ip::tcp;

namespace {

Task<core::Result<Socket>> dial(std::shared_ptr<const DialOptions> options, core::Scope scope,
                                std::string host, std::uint16_t port) {
  auto addresses = co_await Resolve(scope, host);
  if (!addresses) co_return addresses.error();
  if (options->filter) {
    for (const auto& a : *addresses) {
      // The first refused address ends the dial with the filter's error, before any connection is
      // tried.
      if (auto ok = options->filter(a); !ok) co_return ok.error();
    }
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : *addresses) endpoints.emplace_back(a, port);
  // max_attempts 0 keeps every endpoint; 3 with five addresses keeps the first three.
  if (options->max_attempts != 0 && endpoints.size() > options->max_attempts) {
    endpoints.resize(options->max_attempts);
  }
  co_return co_await ConnectFirst(scope, std::move(endpoints), options->connect_timeout);
}

}  // namespace

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  const std::string_view bare = BareHost(host);
  if (bare.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", bare, port);
  return fmt::format("{}:{}", bare, port);
}

Dialer NewDialer(DialOptions options) {
  auto shared = std::make_shared<const DialOptions>(std::move(options));
  // The coroutine gets its own copies: the std::function may be gone before it finishes.
  return [shared](const core::Scope& scope, std::string host, std::uint16_t port) {
    return dial(shared, scope, std::move(host), port);
  };
}

Task<core::Result<std::vector<ip::address>>> Resolve(const core::Scope& scope, std::string host) {
  const std::string bare(BareHost(host));
  boost::system::error_code ec;
  // An IP literal is answered without a lookup, even when the scope is already done.
  if (auto literal = ip::make_address(bare, ec); !ec) {
    co_return std::vector<ip::address>{literal};
  }
  if (scope.Done()) co_return *scope.Err();

  tcp::resolver resolver(scope.GetExecutor());
  auto binding = scope.Bind();
  // Cancelling the scope cancels the pending lookup.
  binding.Slot().assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
  // No address_configured: every IPv4 and IPv6 answer counts, also on hosts without IPv6.
  auto [err, results] =
      co_await resolver.async_resolve(bare, "", tcp::resolver::flags(), kAwaitTuple);
  if (err) co_return scope.Cause(fmt::format("resolve {}", bare), err);

  std::vector<ip::address> out;
  // The resolver may list one address more than once; only its first appearance is kept, in order.
  for (const auto& entry : results) {
    const ip::address a = entry.endpoint().address();
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  if (out.empty()) co_return ErrNoAddresses;
  co_return out;
}

Task<core::Result<Socket>> ConnectFirst(const core::Scope& scope,
                                        std::vector<tcp::endpoint> endpoints,
                                        std::chrono::steady_clock::duration timeout) {
  // With no endpoints the loop never runs, and ErrNoAddresses comes back.
  core::Error last = ErrNoAddresses;
  for (const auto& endpoint : endpoints) {
    if (scope.Done()) co_return *scope.Err();
    // Each attempt gets its own timeout, nested in the scope of the whole dial.
    const core::Scope attempt = scope.WithTimeout(timeout);
    Socket socket(scope.GetExecutor());
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec) {
      impl::CloseOnEnd guard(attempt, socket);
      std::tie(ec) = co_await socket.async_connect(endpoint, kAwaitTuple);
    }
    if (!ec) {
      boost::system::error_code ignored;
      // Nagle's algorithm is switched off; if that fails, the connection is still kept.
      socket.set_option(tcp::no_delay(true), ignored);
      co_return std::move(socket);
    }
    // When the whole dial's scope has ended, its error wins over this attempt's failure.
    if (scope.Done()) co_return *scope.Err();
    const std::string context =
        "connect " + JoinHostPort(endpoint.address().to_string(), endpoint.port());
    // A failure after the attempt's own scope is done is reported as a timeout.
    last = attempt.Done() ? core::Errorf("{}: connection timed out", context)
                          : core::Errorf("{}: {}", context, ec.message());
  }
  co_return last;
}

}  // namespace murlow::net
