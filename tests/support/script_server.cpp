/*
 * Implements ScriptServer, a loopback HTTP or HTTPS server whose answers are scripted per path.
 * All state lives in one ScriptServerState that every coroutine holds by shared pointer, so tasks
 * still running after the ScriptServer is destroyed keep it alive. The accept loop spawns serve
 * for each connection into one task group. serve does the optional TLS handshake and talk runs
 * converse, which records each request and answers it from the matching route; a WebSocket upgrade
 * hands the stream to the route's session instead. Stop closes the acceptor and cancels the root
 * scope, and Close also waits for the group.
 */
#include "support/script_server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <map>
#include <stdexcept>

#include "core/scope.hpp"
#include "core/task_group.hpp"
#include "net/websocket_stream.hpp"

namespace murlow::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;

Reply Reply::Text(int status, std::string body) {
  Reply r{.status = status, .body = std::move(body)};
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  return r;
}

Reply Reply::Json(int status, std::string body) {
  Reply r{.status = status, .body = std::move(body)};
  r.headers.Set("Content-Type", "application/json");
  return r;
}

Reply Reply::Redirect(int status, std::string location) {
  Reply r{.status = status};
  r.headers.Set("Location", location);
  return r;
}

struct detail::ScriptServerState {
  // group is built from root, which the member order guarantees is constructed first.
  ScriptServerState(Executor ex, ScriptServerOptions opts)
      : root(ex), group(root), acceptor(ex), options(std::move(opts)) {}

  // Closing the acceptor ends the accept loop with an error, and cancelling root reaches the group
  // built from it.
  void Stop() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    root.Cancel();
  }

  struct Route {
    AsyncHandler http{};
    WebSocketSession websocket{};
    net::WebSocketOptions options{};
  };

  // A copy: the route may be replaced while a request is being answered.
  Route Find(const std::string& path) const {
    if (auto it = routes.find(path); it != routes.end()) return it->second;
    const Route* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& [pattern, handler] : routes) {
      if (pattern.ends_with('/') && path.starts_with(pattern) && pattern.size() >= best_len) {
        best = &handler;
        best_len = pattern.size();
      }
    }
    if (best != nullptr) return *best;
    return {};
  }

  core::Scope root;
  core::TaskGroup group;
  tcp::acceptor acceptor;
  ScriptServerOptions options;
  std::map<std::string, Route> routes;
  std::vector<ScriptRequest> requests;
  std::size_t connections = 0;
};

namespace {

using StatePtr = std::shared_ptr<detail::ScriptServerState>;

// Wraps an already known reply in a Task so plain replies fit the AsyncHandler shape.
Task<Reply> ready(Reply reply) {
  co_return reply;
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Closes the stream's socket when the server stops, aborting whatever waits on it.
template <class Stream>
void closeOnStop(core::Scope::Binding& binding, Stream& stream) {
  // The handler closes the lowest-layer socket, so every pending read, write or handshake on the
  // stream fails at once.
  binding.Slot().assign([&stream](asio::cancellation_type) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
  });
}

// How a conversation ended.
struct Ending {
  bool graceful = false;  // the server closes after a complete answer
  // Set only when a WebSocket route received a real upgrade request; talk then hands the stream to
  // upgrade.
  std::optional<http::request<http::string_body>> upgrade;
  ScriptRequest request;
  detail::ScriptServerState::Route route{};
};

std::string head(const Reply& reply, bool closing) {
  // The reason phrase comes from Beast's table for the status code.
  const auto reason =
      http::obsolete_reason(http::int_to_status(static_cast<unsigned>(reply.status)));
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, std::string_view(reason));
  for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
  switch (reply.framing) {
    case Reply::Framing::kLength:
      // A script's own Content-Length header is kept as the only one. Otherwise content_length can
      // declare a size that differs from the bytes sent, such as 10 for a 4-byte body.
      if (!reply.headers.Has("Content-Length")) {
        out +=
            fmt::format("Content-Length: {}\r\n", reply.content_length.value_or(reply.body.size()));
      }
      break;
    case Reply::Framing::kChunked:
      out += "Transfer-Encoding: chunked\r\n";
      break;
    // No length is sent, so the client reads until the close that answer forces for this framing.
    case Reply::Framing::kUntilClose:
      break;
  }
  // Connection: close is sent whenever answer will end the connection after this reply.
  if (closing) out += "Connection: close\r\n";
  return out + "\r\n";
}

template <class Stream>
Task<bool> send(Stream& stream, std::string text) {
  // kAwaitTuple turns the error into a value, and any error just yields false.
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), kAwaitTuple);
  co_return !ec;
}

// Answers one request; false when the connection must end.
template <class Stream>
Task<bool> answer(const StatePtr& s, Stream& stream, const Reply& reply, bool head_only,
                  bool keep_alive) {
  const core::Scope& scope = s->group.GetScope();
  // A failed sleep means the server stopped, so the connection ends.
  if (reply.delay.count() > 0 && !co_await scope.Sleep(reply.delay)) co_return false;
  // kDrop ends the connection before a single byte is sent.
  if (reply.stall == Reply::Stall::kDrop) co_return false;
  if (reply.stall == Reply::Stall::kBeforeHeaders) {
    // Waits on the scope and then ends the connection, so the client gets no answer at all.
    co_await scope.Wait();
    co_return false;
  }
  // A close is forced when the script asks for it, when the request was not keep-alive, or when
  // the framing has no end but the close itself.
  const bool closing = reply.after == Reply::After::kClose || !keep_alive ||
                       reply.framing == Reply::Framing::kUntilClose;
  // kHangUp ends the connection after a full answer without announcing Connection: close.
  const bool keep = !closing && reply.after != Reply::After::kHangUp;
  // A whole answer in one write, as servers send a small one: its head and body arrive
  // together.
  if (!head_only && reply.stall == Reply::Stall::kNone &&
      reply.framing == Reply::Framing::kLength &&
      (reply.piece == 0 || reply.piece >= reply.body.size())) {
    // Taken, for example, by a 5-byte body whose piece is 0 or at least 5.
    if (!co_await send(stream, head(reply, closing) + reply.body)) co_return false;
    co_return keep;
  }
  if (!co_await send(stream, head(reply, closing))) co_return false;
  if (reply.stall == Reply::Stall::kAfterHeaders) {
    co_await scope.Wait();
    co_return false;
  }
  // A HEAD request gets the head, with its Content-Length, but no body.
  if (head_only) co_return keep;

  const std::string_view body = reply.body;
  // A piece of 0 sends the body in one part, and the max keeps the step positive for an empty
  // body, where the loop runs zero times. For example, a 10-byte body with piece 4 goes out as 4,
  // 4 and 2 bytes, with the pause before each part after the first.
  const std::size_t piece = reply.piece == 0 ? std::max<std::size_t>(body.size(), 1) : reply.piece;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (at > 0 && reply.pause.count() > 0 && !co_await scope.Sleep(reply.pause)) co_return false;
    const std::string_view part = body.substr(at, piece);
    // The chunk size is written in hex, so a 26-byte part is announced as 1a.
    std::string text = reply.framing == Reply::Framing::kChunked
                           ? fmt::format("{:x}\r\n{}\r\n", part.size(), part)
                           : std::string(part);
    if (!co_await send(stream, std::move(text))) co_return false;
  }
  // The zero-length chunk ends a chunked body.
  if (reply.framing == Reply::Framing::kChunked && !co_await send(stream, "0\r\n\r\n")) {
    co_return false;
  }
  co_return keep;
}

// Reads requests and answers them until either side ends the connection or a WebSocket
// route takes it over.
template <class Stream>
Task<Ending> converse(StatePtr s, Stream& stream, std::size_t connection, std::string sni) {
  beast::flat_buffer buffer;
  Ending end;
  for (;;) {
    // A fresh parser serves each request, while buffer persists, so pipelined bytes already read
    // carry over to the next request.
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(16 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwaitTuple);
    // Any read error, including the client closing, ends the conversation without graceful set, so
    // talk skips the orderly shutdown.
    if (ec) co_return end;
    const auto& msg = parser.get();

    ScriptRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    const auto q = req.target.find('?');
    // For example, /a?x=1 gives the path /a and the query x=1; without a ? the query stays empty.
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& field : msg) {
      req.headers.Add(std::string_view(field.name_string()), std::string_view(field.value()));
    }
    req.body = msg.body();
    // server_name is the TLS SNI, and it is empty on plain connections or when the client sent no
    // name.
    req.server_name = sni;
    req.connection = connection;
    // Each request is recorded before routing, so Requests() lists 404s and upgrades too, in
    // arrival order.
    s->requests.push_back(req);

    auto route = s->Find(req.path);
    // A route with a session upgrades only a real WebSocket upgrade request; any other request to
    // it gets 426.
    if (route.websocket && beast::websocket::is_upgrade(msg)) {
      end.request = std::move(req);
      end.route = std::move(route);
      end.upgrade = parser.release();
      co_return end;
    }
    // No co_await inside ?: (GCC 12 destroys its temporaries twice).
    Reply reply = Reply::Text(404, "not found\n");
    if (route.websocket) reply = Reply::Text(426, "upgrade required\n");
    // Each Handle call assigns a whole Route, so a route carries either an HTTP handler or a
    // session, never both.
    if (route.http) reply = co_await route.http(req);
    const bool head_only = msg.method() == http::verb::head;
    if (!co_await answer(s, stream, reply, head_only, msg.keep_alive())) {
      // graceful needs the server still running and an unstalled reply; a stalled or dropped reply
      // ends without the orderly shutdown.
      end.graceful = !s->group.GetScope().Done() && reply.stall == Reply::Stall::kNone;
      co_return end;
    }
  }
}

template <class Stream>
Task<void> upgrade(StatePtr s, Stream stream, Ending end) {
  const core::Scope& scope = s->group.GetScope();
  // The WebSocket takes ownership of the stream, and its accept is bounded by closeOnStop like the
  // other waits.
  net::BeastWebSocket<Stream> ws(std::move(stream));
  {
    auto binding = scope.Bind();
    closeOnStop(binding, ws);
    // The handshake is answered from the request converse already parsed, not read again from the
    // stream.
    auto [ec] = co_await ws.async_accept(*end.upgrade, kAwaitTuple);
    if (ec) co_return;
  }
  net::WebSocket socket = net::MakeWebSocket(scope, std::move(ws), end.route.options);
  // The session owns the socket and the request, and the connection lasts as long as the session
  // runs.
  co_await end.route.websocket(std::move(socket), std::move(end.request));
}

template <class Stream>
Task<void> talk(StatePtr s, Stream stream, std::size_t connection, std::string sni) {
  Ending end;
  {
    auto binding = s->group.GetScope().Bind();
    closeOnStop(binding, stream);
    end = co_await converse(s, stream, connection, sni);
  }
  if (end.upgrade) {
    co_await upgrade(s, std::move(stream), std::move(end));
  } else if (end.graceful) {
    // A TLS stream gets a close_notify through async_shutdown, bounded by a new binding; a plain
    // stream is half-closed so the client reads end of file.
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      auto binding = s->group.GetScope().Bind();
      closeOnStop(binding, stream);
      co_await stream.async_shutdown(kAwaitTuple);
    } else {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }
}

Task<void> serve(StatePtr s, tcp::socket socket, std::size_t connection) {
  const core::Scope& scope = s->group.GetScope();
  // A connection accepted while the server is stopping is dropped at once.
  if (scope.Done()) co_return;
  if (!s->options.tls) {
    co_await talk(s, PlainStream(std::move(socket)), connection, "");
    co_return;
  }
  TlsStream tls(std::move(socket), *s->options.tls);
  {
    auto binding = scope.Bind();
    closeOnStop(binding, tls);
    // A failed handshake ends the connection silently, but it still counts in Connections().
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, kAwaitTuple);
    if (ec) co_return;
  }
  // SNI is read after the handshake and is null when the client sent no name.
  const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
  co_await talk(s, std::move(tls), connection, name != nullptr ? name : "");
}

Task<void> accept(StatePtr s) {
  for (;;) {
    auto [ec, socket] = co_await s->acceptor.async_accept(kAwaitTuple);
    if (ec) co_return;  // closed by Stop
    // Connection numbers start at 1, count every accepted socket and match
    // ScriptRequest::connection.
    s->group.Spawn(serve(s, std::move(socket), ++s->connections));
  }
}

}  // namespace

ScriptServer::ScriptServer(Executor executor, ScriptServerOptions options)
    : state_(std::make_shared<detail::ScriptServerState>(std::move(executor), std::move(options))) {
  boost::system::error_code ec;
  // Port 0 lets the kernel choose a free loopback port, which Port() reads back.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec holds the first failure.
  if (!ec) state_->acceptor.bind(endpoint, ec);
  if (!ec) state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("script server: listen: " + ec.message());
  state_->group.Spawn(accept(state_));
}

ScriptServer::~ScriptServer() {
  // Only stops; spawned tasks finish on their own and keep the state alive through their shared
  // pointers.
  state_->Stop();
}

void ScriptServer::Handle(std::string pattern, Reply reply) {
  // Each request gets its own copy of the fixed reply.
  HandleAsync(std::move(pattern),
              [reply = std::move(reply)](ScriptRequest) { return ready(reply); });
}

void ScriptServer::Handle(std::string pattern, Handler handler) {
  HandleAsync(std::move(pattern),
              [handler = std::move(handler)](ScriptRequest req) { return ready(handler(req)); });
}

void ScriptServer::HandleAsync(std::string pattern, AsyncHandler handler) {
  // A new route for the same pattern replaces any earlier handler or session on it.
  state_->routes[std::move(pattern)] = {.http = std::move(handler)};
}

void ScriptServer::HandleWebSocket(std::string pattern, WebSocketSession session,
                                   net::WebSocketOptions options) {
  state_->routes[std::move(pattern)] = {.websocket = std::move(session), .options = options};
}

std::uint16_t ScriptServer::Port() const {
  boost::system::error_code ec;
  // Once the acceptor is closed, local_endpoint fails and this returns the port of an empty
  // endpoint, 0.
  return state_->acceptor.local_endpoint(ec).port();
}

std::string ScriptServer::Url(std::string_view path, std::string_view host) const {
  const bool v6 = host.find(':') != std::string_view::npos;
  return fmt::format("{}://{}{}{}:{}{}", state_->options.tls ? "https" : "http", v6 ? "[" : "",
                     host, v6 ? "]" : "", Port(), path);
}

const std::vector<ScriptRequest>& ScriptServer::Requests() const {
  return state_->requests;
}

std::size_t ScriptServer::Connections() const {
  return state_->connections;
}

Task<void> ScriptServer::Close() {
  // The local copy keeps the state alive across the await even if the ScriptServer is destroyed
  // meanwhile.
  auto s = state_;
  s->Stop();
  co_await s->group.Wait();
}

}  // namespace murlow::testing
