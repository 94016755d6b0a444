/*
 * Runs the listener. Listen turns "host:port" into an endpoint without name resolution, opens,
 * binds and listens a socket, and stores the acceptor in the shared ServerState. Serve accepts in
 * a loop and spawns one Conn task per socket in the state's group, backing off on temporary
 * failures. Shutdown, Close and the destructor all set `closing` and close the acceptor; they
 * differ in how they end the connections. Serve and Shutdown hold their own copy of the state
 * while they await.
 */
#include "net/server.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <charconv>

#include "net/impl/server_conn.hpp"

namespace murlow::net {

using asio::ip::tcp;
using detail::Conn;
using detail::ServerState;

namespace {

// Accept failures that pass (descriptors or memory running out): wait a little and retry.
bool temporary(const boost::system::error_code& ec) {
  // After each such failure Serve waits, doubling from 5 ms to a 1 s cap: 5, 10, 20, …, 640, then
  // 1000 ms.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

core::Result<tcp::endpoint> parseAddress(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return core::Error("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return core::Error("invalid port");
  }
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // An empty host means the IPv6 any-address, which Listen makes dual-stack or replaces with IPv4.
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  if (host == "localhost") {
    return tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  }
  boost::system::error_code aec;
  auto ip = asio::ip::make_address(std::string(host), aec);
  if (aec || ip.is_v6() != bracketed) return core::Error("host must be an IP address");
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

}  // namespace

Server::Server(const core::Scope& parent, Handler handler, ServerOptions options)
    : state_(std::make_shared<ServerState>(parent, std::move(handler), options)) {}

// Closing the acceptor ends a pending accept, and cancelling the group's scope ends the
// connections; nothing is awaited here.
Server::~Server() {
  state_->closing = true;
  if (state_->acceptor) {
    boost::system::error_code ignored;
    state_->acceptor->close(ignored);
  }
  state_->group.GetScope().Cancel();
}

core::Result<void> Server::Listen(std::string_view address) {
  auto fail = [&](std::string_view what) {
    return core::Errorf("listen tcp {}: {}", address, what);
  };
  auto endpoint = parseAddress(address);
  if (!endpoint) return fail(endpoint.error().Text());
  tcp::acceptor acceptor(state_->group.GetScope().GetExecutor());
  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  // Opening an IPv6 socket fails where IPv6 is unavailable, so the any-address falls back to the
  // IPv4 one.
  if (ec && endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    // No IPv6 here: every interface means every IPv4 one.
    *endpoint = tcp::endpoint(tcp::v4(), endpoint->port());
    ec.clear();
    acceptor.open(endpoint->protocol(), ec);
  }
  if (ec) return fail(fmt::format("socket: {}", ec.message()));
  // Failures of these options do not stop Listen; bind overwrites ec.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    // Turning v6_only off lets "[::]" accept IPv4 clients as well.
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.bind(*endpoint, ec);
  if (ec) return fail(fmt::format("bind: {}", ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("listen: {}", ec.message()));
  // The acceptor is stored only once it listens, so Serve sees either none or a listening one.
  state_->acceptor.emplace(std::move(acceptor));
  return core::Ok();
}

// With port 0 this reports the port the system picked; it is empty when not listening.
std::string Server::Address() const {
  if (!state_->acceptor) return {};
  boost::system::error_code ec;
  auto ep = state_->acceptor->local_endpoint(ec);
  if (ec) return {};
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

Task<core::Result<void>> Server::Serve() {
  auto state = state_;
  if (state->closing) co_return ErrServerClosed;
  if (!state->acceptor) co_return core::Error("serve: not listening");
  const core::Scope& scope = state->group.GetScope();
  auto backoff = std::chrono::milliseconds(5);
  while (true) {
    if (state->closing || scope.Done()) co_return ErrServerClosed;
    boost::system::error_code ec;
    tcp::socket socket(scope.GetExecutor());
    {
      auto binding = scope.Bind();
      auto [e, s] = co_await state->acceptor->async_accept(binding.Token());
      ec = e;
      socket = std::move(s);
    }
    // Closing the acceptor completes the accept with an error, so `closing` is checked before `ec`
    // to report ErrServerClosed instead of an accept error.
    if (state->closing || scope.Done()) co_return ErrServerClosed;
    if (ec && temporary(ec)) {
      // Sleep returning false means the scope ended during the wait.
      if (!co_await scope.Sleep(backoff)) co_return ErrServerClosed;
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
      continue;
    }
    if (ec) co_return core::Errorf("accept: {}", ec.message());
    backoff = std::chrono::milliseconds(5);
    // A failure to set no_delay is ignored and the connection is served anyway.
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Conn>(state, std::move(socket));
    // Each Conn adds itself to state->conns, and Run removes it when the connection ends.
    state->group.Spawn(Conn::Run(std::move(conn)));
  }
}

Task<core::Result<void>> Server::Shutdown(const core::Scope& scope) {
  auto state = state_;
  state->closing = true;
  if (state->acceptor) {
    boost::system::error_code ignored;
    state->acceptor->close(ignored);
  }
  // Busy connections are left alone; they see `closing` and close after their response.
  for (Conn* conn : state->conns) conn->CloseIfIdle();
  while (!state->conns.empty()) {
    if (scope.Done()) {
      state->group.GetScope().Cancel();
      co_await state->group.Wait();
      co_return *scope.Err();
    }
    // The timer never expires by itself: each ending connection cancels every registered waiter,
    // which wakes this loop to check conns again.
    asio::steady_timer wake(scope.GetExecutor(), asio::steady_timer::time_point::max());
    auto entry = state->waiters.insert(state->waiters.end(), &wake);
    {
      auto binding = scope.Bind();
      co_await wake.async_wait(binding.Token());
    }
    state->waiters.erase(entry);
  }
  co_await state->group.Wait();
  co_return core::Ok();
}

Task<void> Server::Close() {
  auto state = state_;
  state->closing = true;
  if (state->acceptor) {
    boost::system::error_code ignored;
    state->acceptor->close(ignored);
  }
  co_await state->group.Close();
}

}  // namespace murlow::net
