#include "support/script_server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <map>
#include <stdexcept>

#include "core/scope.hpp"
#include "core/task_group.hpp"

namespace murlow::testing {

namespace http = boost::beast::http;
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
  ScriptServerState(Executor ex, ScriptServerOptions opts)
      : root(ex), group(root), acceptor(ex), options(std::move(opts)) {}

  void Stop() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    root.Cancel();
  }

  // A copy: the handler may be replaced while a request is being answered.
  AsyncHandler Find(const std::string& path) const {
    if (auto it = routes.find(path); it != routes.end()) return it->second;
    const AsyncHandler* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& [pattern, handler] : routes) {
      if (pattern.ends_with('/') && path.starts_with(pattern) && pattern.size() >= best_len) {
        best = &handler;
        best_len = pattern.size();
      }
    }
    if (best != nullptr) return *best;
    return nullptr;
  }

  core::Scope root;
  core::TaskGroup group;
  tcp::acceptor acceptor;
  ScriptServerOptions options;
  std::map<std::string, AsyncHandler> routes;
  std::vector<ScriptRequest> requests;
  std::size_t connections = 0;
};

namespace {

using StatePtr = std::shared_ptr<detail::ScriptServerState>;

Task<Reply> ready(Reply reply) {
  co_return reply;
}

// Closes `socket` when the server stops, aborting whatever waits on it.
void closeOnStop(core::Scope::Binding& binding, tcp::socket& socket) {
  binding.Slot().assign([&socket](asio::cancellation_type) {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
}

std::string head(const Reply& reply, bool closing) {
  const auto reason =
      http::obsolete_reason(http::int_to_status(static_cast<unsigned>(reply.status)));
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, std::string_view(reason));
  for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
  switch (reply.framing) {
    case Reply::Framing::kLength:
      if (!reply.headers.Has("Content-Length")) {
        out +=
            fmt::format("Content-Length: {}\r\n", reply.content_length.value_or(reply.body.size()));
      }
      break;
    case Reply::Framing::kChunked:
      out += "Transfer-Encoding: chunked\r\n";
      break;
    case Reply::Framing::kUntilClose:
      break;
  }
  if (closing) out += "Connection: close\r\n";
  return out + "\r\n";
}

template <class Stream>
Task<bool> send(Stream& stream, std::string text) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), kAwaitTuple);
  co_return !ec;
}

// Answers one request; false when the connection must end.
template <class Stream>
Task<bool> answer(const StatePtr& s, Stream& stream, const Reply& reply, bool head_only,
                  bool keep_alive) {
  const core::Scope& scope = s->group.GetScope();
  if (reply.delay.count() > 0 && !co_await scope.Sleep(reply.delay)) co_return false;
  if (reply.stall == Reply::Stall::kDrop) co_return false;
  if (reply.stall == Reply::Stall::kBeforeHeaders) {
    co_await scope.Wait();
    co_return false;
  }
  const bool closing = reply.after == Reply::After::kClose || !keep_alive ||
                       reply.framing == Reply::Framing::kUntilClose;
  const bool keep = !closing && reply.after != Reply::After::kHangUp;
  if (!co_await send(stream, head(reply, closing))) co_return false;
  if (reply.stall == Reply::Stall::kAfterHeaders) {
    co_await scope.Wait();
    co_return false;
  }
  if (head_only) co_return keep;

  const std::string_view body = reply.body;
  const std::size_t piece = reply.piece == 0 ? std::max<std::size_t>(body.size(), 1) : reply.piece;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (at > 0 && reply.pause.count() > 0 && !co_await scope.Sleep(reply.pause)) co_return false;
    const std::string_view part = body.substr(at, piece);
    std::string text = reply.framing == Reply::Framing::kChunked
                           ? fmt::format("{:x}\r\n{}\r\n", part.size(), part)
                           : std::string(part);
    if (!co_await send(stream, std::move(text))) co_return false;
  }
  if (reply.framing == Reply::Framing::kChunked && !co_await send(stream, "0\r\n\r\n")) {
    co_return false;
  }
  co_return keep;
}

// Reads requests and answers them until either side ends the connection; true when the
// server chose to close after a complete answer.
template <class Stream>
Task<bool> converse(StatePtr s, Stream& stream, std::size_t connection, std::string sni) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(16 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwaitTuple);
    if (ec) co_return false;
    const auto& msg = parser.get();

    ScriptRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    const auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& field : msg) {
      req.headers.Add(std::string_view(field.name_string()), std::string_view(field.value()));
    }
    req.body = msg.body();
    req.server_name = sni;
    req.connection = connection;
    s->requests.push_back(req);

    AsyncHandler handler = s->Find(req.path);
    // No co_await inside ?: (GCC 12 destroys its temporaries twice).
    Reply reply = Reply::Text(404, "not found\n");
    if (handler) reply = co_await handler(req);
    const bool head_only = msg.method() == http::verb::head;
    if (!co_await answer(s, stream, reply, head_only, msg.keep_alive())) {
      co_return !s->group.GetScope().Done() && reply.stall == Reply::Stall::kNone;
    }
  }
}

Task<void> serve(StatePtr s, tcp::socket socket, std::size_t connection) {
  const core::Scope& scope = s->group.GetScope();
  if (scope.Done()) co_return;
  auto binding = scope.Bind();
  if (!s->options.tls) {
    closeOnStop(binding, socket);
    if (co_await converse(s, socket, connection, "")) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    co_return;
  }
  ssl::stream<tcp::socket> tls(std::move(socket), *s->options.tls);
  closeOnStop(binding, tls.next_layer());
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, kAwaitTuple);
  if (ec) co_return;
  const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
  if (co_await converse(s, tls, connection, name != nullptr ? name : "")) {
    co_await tls.async_shutdown(kAwaitTuple);
  }
}

Task<void> accept(StatePtr s) {
  for (;;) {
    auto [ec, socket] = co_await s->acceptor.async_accept(kAwaitTuple);
    if (ec) co_return;  // closed by Stop
    s->group.Spawn(serve(s, std::move(socket), ++s->connections));
  }
}

}  // namespace

ScriptServer::ScriptServer(Executor executor, ScriptServerOptions options)
    : state_(std::make_shared<detail::ScriptServerState>(std::move(executor), std::move(options))) {
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state_->acceptor.bind(endpoint, ec);
  if (!ec) state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("script server: listen: " + ec.message());
  state_->group.Spawn(accept(state_));
}

ScriptServer::~ScriptServer() {
  state_->Stop();
}

void ScriptServer::Handle(std::string pattern, Reply reply) {
  state_->routes[std::move(pattern)] = [reply = std::move(reply)](ScriptRequest) {
    return ready(reply);
  };
}

void ScriptServer::Handle(std::string pattern, Handler handler) {
  state_->routes[std::move(pattern)] = [handler = std::move(handler)](ScriptRequest req) {
    return ready(handler(req));
  };
}

void ScriptServer::HandleAsync(std::string pattern, AsyncHandler handler) {
  state_->routes[std::move(pattern)] = std::move(handler);
}

std::uint16_t ScriptServer::Port() const {
  boost::system::error_code ec;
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
  auto s = state_;
  s->Stop();
  co_await s->group.Wait();
}

}  // namespace murlow::testing
