/*
 * Builds a connected server and client WebSocket over loopback by running an accepting and a
 * dialling coroutine together and wrapping each resulting Beast stream in a net::WebSocket bound
 * to its own scope. Each side turns a failed accept, connect or handshake into an error Result,
 * and an exception thrown on either side is rethrown to the caller.
 */
#include "support/websocket_pair.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "net/websocket_stream.hpp"

namespace murlow::testing {

namespace {

using asio::ip::tcp;
namespace websocket = net::beast::websocket;

// Beast's stream is constructible from anything, which Result cannot hold directly.
using Stream = std::unique_ptr<net::PlainWebSocketStream>;

Task<core::Result<Stream>> acceptSide(tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(kAwaitTuple);
  if (ec) co_return core::Errorf("accept: {}", ec.message());
  auto ws = std::make_unique<net::PlainWebSocketStream>(net::beast::tcp_stream(std::move(socket)));
  auto [hec] = co_await ws->async_accept(kAwaitTuple);
  if (hec) co_return core::Errorf("websocket accept: {}", hec.message());
  co_return std::move(ws);
}

Task<core::Result<Stream>> dialSide(tcp::endpoint to) {
  net::beast::tcp_stream stream(co_await asio::this_coro::executor);
  auto [ec] = co_await stream.async_connect(to, kAwaitTuple);
  if (ec) co_return core::Errorf("connect: {}", ec.message());
  auto ws = std::make_unique<net::PlainWebSocketStream>(std::move(stream));
  auto [hec] = co_await ws->async_handshake("127.0.0.1", "/", kAwaitTuple);
  if (hec) co_return core::Errorf("websocket handshake: {}", hec.message());
  co_return std::move(ws);
}

}  // namespace

Task<core::Result<WebSocketPair>> ConnectWebSocketPair(const core::Scope& server_scope,
                                                       const core::Scope& client_scope,
                                                       net::WebSocketOptions server_options,
                                                       net::WebSocketOptions client_options) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 binds a free port, and the acceptor is already listening once constructed, so the
  // dialler's connect cannot arrive too early.
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Both must run at once: the WebSocket accept waits for the client's handshake and the handshake
  // waits for the accept, so awaiting one before starting the other would never finish.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, acceptSide(acceptor), asio::deferred),
      asio::co_spawn(ex, dialSide(acceptor.local_endpoint()), asio::deferred));
  auto [order, e1, server, e2, client] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (e1) std::rethrow_exception(e1);
  if (e2) std::rethrow_exception(e2);
  // When both sides fail, the server side's error is the one reported.
  if (!server) co_return server.error();
  if (!client) co_return client.error();
  // Two dereferences, first the Result and then the unique_ptr, whose stream is moved into the
  // WebSocket.
  co_return WebSocketPair{net::MakeWebSocket(server_scope, std::move(**server), server_options),
                          net::MakeWebSocket(client_scope, std::move(**client), client_options)};
}

}  // namespace murlow::testing
