#include "net/websocket_client.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>

#include "net/impl/close_on_end.hpp"
#include "net/impl/target.hpp"
#include "net/websocket_stream.hpp"

namespace murlow::net {

namespace websocket = beast::websocket;
namespace urls = boost::urls;
using core::Error;
using core::Result;
using core::Scope;

namespace {

// What a client sends upstream is a few short commands: the cheapest compressor will do.
constexpr int kClientDeflateLevel = 1;
// Memory level 1 gives zlib's smallest compressor state.
constexpr int kClientDeflateMemLevel = 1;

// The upgrade on a connected (and, for wss, TLS-ready) stream.
template <class Next>
Task<Result<void>> upgrade(const Scope& scope, websocket::stream<Next>& ws, const impl::Target& t,
                           const WebSocketDialOptions& o) {
  // The stream keeps its decorator: it holds copies.
  ws.set_option(websocket::stream_base::decorator(
      [headers = o.headers, agent = o.user_agent](websocket::request_type& req) {
        if (!agent.empty()) req.set(beast::http::field::user_agent, agent);
        for (const auto& [name, value] : headers) req.set(name, value);
      }));
  if (o.deflate) {
    websocket::permessage_deflate deflate;
    deflate.client_enable = true;
    deflate.compLevel = kClientDeflateLevel;
    deflate.memLevel = kClientDeflateMemLevel;
    ws.set_option(deflate);
  }
  websocket::response_type response;
  impl::CloseOnEnd guard(scope, beast::get_lowest_layer(ws).socket());
  auto [ec] = co_await ws.async_handshake(response, t.authority, t.resource, kAwaitTuple);
  // A refused upgrade is reported with the server's status, e.g. "status 403", not as a network
  // error.
  if (ec == websocket::error::upgrade_declined) {
    co_return core::Errorf("websocket upgrade refused: status {}", response.result_int());
  }
  if (ec) co_return scope.Cause("websocket upgrade", ec);
  co_return core::Ok();
}

// Takes everything by value, so the coroutine frame owns them across suspensions.
Task<Result<WebSocket>> dial(Scope scope, std::string url, WebSocketDialOptions o) {
  auto target = impl::ParseTarget(url, urls::scheme::ws, urls::scheme::wss);
  if (!target) co_return target.error();
  for (const auto& [name, value] : o.headers) {
    // Headers are checked before any connection is made, so a bad name or value costs no dial.
    if (!impl::IsToken(name) || !impl::IsFieldValue(value)) co_return Error("invalid header");
  }
  const impl::Target& t = *target;
  const std::string context = "dial " + t.Redacted(t.tls ? "wss" : "ws");
  const WebSocketOptions socket_options{.read_limit = o.read_limit,
                                        .write_timeout = o.write_timeout};
  std::shared_ptr<ssl::context> tls;
  if (t.tls) {
    auto made = NewClientContext(o.tls);
    if (!made) co_return made.error();
    tls = std::move(*made);
  }
  if (!o.dial) o.dial = NewDialer();

  // One deadline covers dialing, the TLS handshake and the upgrade: with a 10 s timeout and a 7 s
  // dial, both handshakes share the last 3 s.
  const Scope limit = scope.WithTimeout(o.timeout);
  auto socket = co_await o.dial(limit, t.host, t.port);
  if (!socket) co_return Error::Wrap(context, socket.error());

  if (!t.tls) {
    PlainWebSocketStream ws(beast::tcp_stream(std::move(*socket)));
    if (auto ok = co_await upgrade(limit, ws, t, o); !ok)
      co_return Error::Wrap(context, ok.error());
    // Bound to scope, not limit, so the setup deadline does not end the connection.
    co_return MakeWebSocket(scope, std::move(ws), socket_options);
  }
  // The SSL object holds its own reference to the context.
  TlsWebSocketStream ws(beast::tcp_stream(std::move(*socket)), *tls);
  // Peer verification is set on the TLS layer before its handshake.
  if (auto ok = VerifyPeer(ws.next_layer().next_layer(), t.host); !ok) co_return ok.error();
  {
    // The guard lasts only for the TLS handshake; upgrade sets up its own.
    impl::CloseOnEnd guard(limit, beast::get_lowest_layer(ws).socket());
    auto [ec] = co_await ws.next_layer().next_layer().async_handshake(ssl::stream_base::client,
                                                                      kAwaitTuple);
    if (ec) co_return Error::Wrap(context, limit.Cause("TLS handshake", ec));
  }
  if (auto ok = co_await upgrade(limit, ws, t, o); !ok) co_return Error::Wrap(context, ok.error());
  co_return MakeWebSocket(scope, std::move(ws), socket_options);
}

}  // namespace

// The scope is copied into dial's by-value parameter, so the task does not rely on the caller's
// reference.
Task<Result<WebSocket>> Dial(const Scope& scope, std::string url, WebSocketDialOptions options) {
  return dial(scope, std::move(url), std::move(options));
}

}  // namespace murlow::net
