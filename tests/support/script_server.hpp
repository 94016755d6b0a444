// ScriptServer: a scriptable fake HTTP/1.1 upstream on loopback, plain or TLS.
//
// Each test says what every path answers (a canned Reply, or a handler that sees the
// request), including the misbehaviour clients must survive: slow or never-coming answers,
// bodies trickled piece by piece, Content-Length that promises more than is sent, chunked
// bodies, redirects and dropped connections; WebSocket routes hand upgraded connections to
// a session coroutine. It records every request it read so tests can
// check what arrived, on which connection and under which TLS server name. Fakes of the
// outside services are built on it.
//
// The server lives on the test's event loop. Destroying it stops it at once (listener and
// every connection closed); Close() also waits for its tasks.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "net/headers.hpp"
#include "net/websocket.hpp"

namespace murlow::testing {

namespace detail {
struct ScriptServerState;
}

struct ScriptRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target before "?"
  std::string query;   // target after "?", still encoded
  net::Headers headers;
  std::string body;
  std::string server_name;     // SNI of the TLS connection; empty when plain or none sent
  std::size_t connection = 0;  // the accepted connection that carried it, counted from 1
};

struct Reply {
  enum class Framing {
    kLength,      // Content-Length: body size, or content_length when set
    kChunked,     // Transfer-Encoding: chunked, one chunk per piece
    kUntilClose,  // no length; the body ends when the connection closes
  };
  enum class Stall {
    kNone,
    kBeforeHeaders,  // reads the request, never answers
    kAfterHeaders,   // sends the status line and headers, then nothing
    kDrop,           // closes the connection without answering
  };

  int status = 200;
  net::Headers headers{};
  std::string body{};
  Framing framing = Framing::kLength;
  // Stated instead of the body's size (kLength): a promise the body may not keep.
  std::optional<std::uint64_t> content_length{};
  // The body goes out in writes (or chunks) of this many bytes; 0: all at once.
  std::size_t piece = 0;
  // Before the status line, and between body pieces.
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds pause{0};
  Stall stall = Stall::kNone;
  // What becomes of the connection after this answer: kClose says "Connection: close";
  // kHangUp closes without a word, as servers drop idle keep-alive connections.
  enum class After { kKeepAlive, kClose, kHangUp };
  After after = After::kKeepAlive;

  // `body` with Content-Type "text/plain; charset=utf-8".
  static Reply Text(int status, std::string body);
  // `body` with Content-Type "application/json".
  static Reply Json(int status, std::string body);
  // A redirect to `location`, as sent (relative or absolute).
  static Reply Redirect(int status, std::string location);
};

using Handler = std::function<Reply(const ScriptRequest&)>;
using AsyncHandler = std::function<Task<Reply>(ScriptRequest)>;
// Owns one upgraded connection; the socket closes when it returns or the server stops.
using WebSocketSession = std::function<Task<void>(net::WebSocket, ScriptRequest)>;

struct ScriptServerOptions {
  // Serves TLS with this context (see TestCa::ServerContext); plain HTTP when empty.
  std::shared_ptr<asio::ssl::context> tls{};
};

class ScriptServer {
 public:
  // Listens on 127.0.0.1 at a free port.
  explicit ScriptServer(Executor executor, ScriptServerOptions options = {});
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // `pattern` is an exact path, or ends in "/" and then also answers every path below it;
  // the longest matching pattern wins. Unmatched paths answer 404.
  void Handle(std::string pattern, Reply reply);
  void Handle(std::string pattern, Handler handler);
  void HandleAsync(std::string pattern, AsyncHandler handler);
  // Upgrades WebSocket handshakes to `pattern` (other requests there answer 426).
  void HandleWebSocket(std::string pattern, WebSocketSession session,
                       net::WebSocketOptions options = {.read_limit = 1 << 20});

  std::uint16_t Port() const;
  // "http://127.0.0.1:<port>/path" ("https" with TLS); `host` replaces 127.0.0.1.
  std::string Url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  // Every request read so far, in arrival order.
  const std::vector<ScriptRequest>& Requests() const;
  // TCP connections accepted so far.
  std::size_t Connections() const;

  // Stops listening, closes every connection and waits until the server's tasks ended.
  Task<void> Close();

 private:
  std::shared_ptr<detail::ScriptServerState> state_;
};

}  // namespace murlow::testing
