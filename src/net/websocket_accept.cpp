// The server side of the WebSocket handshake: checks the upgrade request, takes the connection
// over from the HTTP server and lets Beast answer 101.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <limits>
#include <memory>
#include <optional>

#include "core/encoding.hpp"
#include "net/frame_writer.hpp"
#include "net/impl/server_conn.hpp"
#include "net/respond.hpp"
#include "net/token.hpp"
#include "net/websocket_stream.hpp"

namespace murlow::net {

namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// permessage-deflate of what the server sends, measured on a stream of chat events of about
// 590 bytes: a 4 KiB window keeps the last few lines, where the repeats are (a line shrinks to
// 0.28 of its size; 0.27 with 32 KiB, 0.62 without the previous lines); level 6 costs half
// again as much as level 1 for 0.24; memory level 4 keeps the compressor near 30 KiB a socket
// where 8 takes 150 KiB for a 1% smaller stream. Status events (40 to 110 bytes) leave as they
// are: they shrink by a few bytes at most, and a socket that has carried no chat yet does
// without a compressor.
constexpr DeflateSettings kDeflate{
    .WindowBits = 12, .Level = 1, .MemLevel = 4, .MinMessage = 120, .ResetEachMessage = false};

// True when the comma-separated header list holds `token` (letter case ignored).
bool hasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (std::string_view value : h.Values(name)) {
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      if (EqualFold(TrimSpace(value.substr(0, comma)), token)) return true;
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return false;
}

void refuseUpgrade(ResponseWriter& w, int status, std::string_view message) {
  if (status == 426) {
    w.Header().Set("Connection", "Upgrade");
    w.Header().Set("Upgrade", "websocket");
  }
  if (status == 426 || status == 400) w.Header().Set("Sec-WebSocket-Version", "13");
  Error(w, message, status);
}

}  // namespace

bool SameHostOrigin(const Request& r) {
  if (!r.Header().Has("Origin")) return true;
  std::string_view origin = r.Header().Get("Origin");
  std::size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = origin.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  return !host.empty() && EqualFold(host, r.Host());
}

namespace {

Task<core::Result<WebSocket>> accept(ResponseWriter& w, Request& r, AcceptOptions options) {
  const Headers& h = r.Header();
  if (r.Method() != "GET") {
    refuseUpgrade(w, 405, "websocket: handshake request method is not GET");
    co_return core::Error("websocket: not a GET request");
  }
  if (!hasToken(h, "Connection", "upgrade") || !hasToken(h, "Upgrade", "websocket")) {
    refuseUpgrade(w, 426, "websocket: the request does not ask to upgrade to WebSocket");
    co_return core::Error("websocket: no upgrade requested");
  }
  if (h.Get("Sec-WebSocket-Version") != "13") {
    refuseUpgrade(w, 400, "websocket: unsupported protocol version");
    co_return core::Error("websocket: unsupported protocol version");
  }
  auto key = core::Base64Decode(h.Get("Sec-WebSocket-Key"));
  if (!key || key->size() != 16) {
    refuseUpgrade(w, 400, "websocket: invalid Sec-WebSocket-Key");
    co_return core::Error("websocket: invalid Sec-WebSocket-Key");
  }
  if (!options.check_origin(r)) {
    Error(w, "websocket: request origin not allowed", 403);
    co_return core::Error("websocket: request origin not allowed");
  }

  // The headers the handler set so far go out with the 101.
  Headers extra = w.Header();
  auto taken = co_await w.Hijack();
  if (!taken) co_return taken.error();
  if ((*taken)->buffer.size() != 0) {
    // A client may not send frames before it has the 101.
    co_return core::Error("websocket: data before the handshake completed");
  }
  http::request<http::empty_body> request;
  request.method_string(r.Method());
  request.target(r.Target());
  request.version(11);
  for (const auto& [name, value] : h) request.insert(name, value);

  PlainWebSocketStream ws(std::move((*taken)->stream));
  if (options.deflate) {
    // Beast agrees and inflates what the client sends; this side's frames are its own.
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    deflate.server_max_window_bits = kDeflate.WindowBits;
    deflate.msg_size_threshold = std::numeric_limits<std::size_t>::max();
    ws.set_option(deflate);
  }
  // What Beast agreed to, read off its answer before it leaves.
  auto agreed = std::make_shared<std::optional<DeflateSettings>>();
  ws.set_option(websocket::stream_base::decorator([extra, agreed](websocket::response_type& res) {
    res.set(http::field::server, "murlow");  // in place of Beast's version banner
    for (const auto& [name, value] : extra) res.set(name, value);
    *agreed = AgreedDeflate(res[http::field::sec_websocket_extensions], kDeflate);
  }));
  core::Scope scope = options.scope ? *options.scope : r.Scope();
  core::Scope limit = scope.WithTimeout(options.socket.write_timeout);
  if (limit.Done()) co_return *limit.Err();
  boost::system::error_code ec;
  {
    auto binding = limit.Bind();
    auto [e] = co_await ws.async_accept(request, binding.Token());
    ec = e;
  }
  if (ec) co_return limit.Cause("websocket accept", ec);
  co_return MakeWebSocket(std::move(scope), std::move(ws), options.socket, FrameWriter(*agreed));
}

}  // namespace

// Not a coroutine itself: GCC 12 destroys a temporary twice when it initializes a by-value
// parameter of a coroutine inside a co_await, which `co_await Accept(w, r)` would do.
Task<core::Result<WebSocket>> Accept(ResponseWriter& w, Request& r, AcceptOptions options) {
  return accept(w, r, std::move(options));
}

}  // namespace murlow::net
