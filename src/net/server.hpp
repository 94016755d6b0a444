// Server: the HTTP/1.1 listener.
//
// Listen binds, Serve accepts until the server shuts down, and each connection runs on a task
// of the server's own group, serving its requests one after another (keep-alive, pipelining).
// Each request gets a Scope that ends when the client goes away (watched by a background read
// once the body has been consumed), when the handler returns, or when the server is forced to
// close. A request's line and headers must arrive within `read_header_timeout` (counted from
// the accept for a connection's first request, from the end of the idle wait for later ones)
// and fit in `max_header_bytes` (else 431; malformed input gets 400); an idle keep-alive
// connection is closed after `idle_timeout`; nothing else is timed, so WebSockets and event
// streams stay open.
//
// Shutdown is graceful: stop accepting, close idle connections, let active requests finish
// (their connections close after the response) until the given scope ends; then every request
// scope is ended, connections are closed, and Shutdown fails with the scope's error once the
// handlers have returned. Handlers must therefore honour their request's scope.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/scope.hpp"
#include "net/http.hpp"

namespace murlow::net {

inline const core::Error ErrServerClosed{"server closed"};

struct ServerOptions {
  std::chrono::steady_clock::duration read_header_timeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // Request line and header fields together.
  std::size_t max_header_bytes = 64 * 1024;
  // An unread request body up to this size is drained so the connection can be kept.
  std::size_t max_discard_bytes = 256 * 1024;
  // How long a closing connection drains what the client still sends, so the client reads
  // the last response before the close rather than a reset.
  std::chrono::steady_clock::duration linger = std::chrono::milliseconds(500);
  // Dates the responses.
  core::Clock clock{};
};

namespace detail {
struct ServerState;
}

class Server {
 public:
  // Requests' scopes descend from `parent`.
  Server(const core::Scope& parent, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port": an IPv4 address, an IPv6 address in brackets, "localhost", or an
  // empty host for every interface; port 0 picks a free port. Names are not resolved.
  core::Result<void> Listen(std::string_view address);
  // The bound address, "127.0.0.1:43210" or "[::1]:43210".
  std::string Address() const;

  // Accepts connections until Shutdown or Close, then fails with ErrServerClosed; other
  // errors are the listener's.
  Task<core::Result<void>> Serve();
  // Graceful shutdown bounded by `scope` (see above).
  Task<core::Result<void>> Shutdown(const core::Scope& scope);
  // Ends every request and connection now and waits for the handlers.
  Task<void> Close();

 private:
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace murlow::net
