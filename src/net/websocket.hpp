// WebSocket: one message connection, server side (Accept) or client side (the client's dial),
// over plain TCP or TLS.
//
// Three actors meet on a socket: one reader (Read, or ReadDiscard), any number of writers, and
// the owner, who may close it. Writers never touch the stream: Write queues the message and one
// writer task per socket drains the queue, so concurrent senders each get a whole message on
// the wire and the stream sees one write at a time. Whatever is queued when the writer comes
// round leaves together, up to 64 KiB per socket write. Each socket write has a time limit; one
// that misses it closes the socket, and every pending and later write fails with
// ErrWriteTimeout.
// Every operation is also bound to the scope the connection was made with: when that scope
// ends, pending operations abort and the socket is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"

namespace murlow::net {

class Request;
class ResponseWriter;

// The peer closed the connection (its close status is in PeerClose()), or this side did.
inline const core::Error ErrWebSocketClosed{"websocket: connection closed"};
inline const core::Error ErrWriteTimeout{"websocket: write timed out"};
// A message above the read limit; the connection was closed with status 1009.
inline const core::Error ErrMessageTooBig{"websocket: message too big"};

enum class CloseCode : std::uint16_t {
  kNormal = 1000,
  kGoingAway = 1001,
  kProtocolError = 1002,
  kUnsupportedData = 1003,
  kNoStatus = 1005,
  kAbnormal = 1006,
  kInvalidPayload = 1007,
  kPolicyViolation = 1008,
  kTooBig = 1009,
  kInternalError = 1011,
};

struct CloseStatus {
  std::uint16_t code = 0;
  std::string reason;
};

struct WebSocketOptions {
  // The limit of Read() without an argument.
  std::size_t read_limit = 32 * 1024;
  // Time allowed for each message written, and for the closing handshake.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(5);
};

class WebSocket {
 public:
  // The stream-specific side, made by MakeWebSocket (net/websocket_stream.hpp).
  class Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  WebSocket(WebSocket&& other) noexcept = default;
  WebSocket& operator=(WebSocket&& other) noexcept;
  // Closes the socket at once if it is still open.
  ~WebSocket();

  // The next data message (text or binary), at most `limit` bytes. Fails with
  // ErrWebSocketClosed when the peer closed (see PeerClose), ErrMessageTooBig, the scope's error,
  // or a network error. One read at a time.
  Task<core::Result<std::string>> Read();
  Task<core::Result<std::string>> Read(std::size_t limit);

  // Sends `text` as one text message; safe from many tasks at once, in call order.
  Task<core::Result<void>> Write(std::string text);
  // Sends each text as one text message, in order and with nothing between them; messages
  // queued together leave in as few socket writes as they fit. Fails once one of them fails.
  Task<core::Result<void>> WriteAll(std::vector<std::string> texts);

  // The closing handshake: queued after the messages already written, then waits (within the
  // write limit) for the peer's answer. Later writes fail with ErrWebSocketClosed.
  Task<core::Result<void>> Close(CloseCode code, std::string_view reason = {});
  // Closes the socket at once, without a handshake; pending operations fail.
  void CloseNow();

  // Read-and-discard mode for sockets that only send: answers control frames, closes with
  // 1008 (policy violation) when a data message arrives, and returns once the peer has gone
  // (or the scope ended). Not together with Read.
  Task<void> ReadDiscard();

  // The close frame the peer sent, once one arrived.
  std::optional<CloseStatus> PeerClose() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// The origin rule of Accept: true lets the upgrade go on.
using OriginCheck = std::function<bool(const Request&)>;

// Same host: an Origin header, when present, must name the request's Host (letter case
// ignored, port included); a request without Origin passes (it does not come from a page).
bool SameHostOrigin(const Request& r);

struct AcceptOptions {
  OriginCheck check_origin = SameHostOrigin;
  WebSocketOptions socket{};
  // The connection's lifetime; the request's scope when empty. A scope of one's own should
  // end when its service closes: a forced server shutdown ends request scopes, not this one.
  std::optional<core::Scope> scope{};
  // Agrees to permessage-deflate when the client offers it.
  bool deflate = true;
};

// Upgrades the request. When the request is no WebSocket handshake (400, or 426 for another
// protocol version) or the origin rule refuses it (403), answers in plain text and fails.
Task<core::Result<WebSocket>> Accept(ResponseWriter& w, Request& r, AcceptOptions options = {});

}  // namespace murlow::net
