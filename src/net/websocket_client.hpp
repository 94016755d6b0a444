// WebSocket client: dials ws:// and wss:// addresses (Twitch chat, EventSub) and hands back
// the same WebSocket connection class the server side uses.
//
// The whole dial (resolve, connect, TLS handshake with peer verification, upgrade) runs
// within one deadline; the connection that comes out is bound to the caller's scope and
// reads messages up to a per-message limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"
#include "net/dialer.hpp"
#include "net/headers.hpp"
#include "net/tls.hpp"
#include "net/websocket.hpp"

namespace murlow::net {

struct WebSocketDialOptions {
  using Duration = std::chrono::steady_clock::duration;
  // The whole dial, from resolving the host to the server's upgrade answer.
  Duration timeout = std::chrono::seconds(10);
  // The limit of Read() without an argument.
  std::size_t read_limit = 64 * 1024;
  Duration write_timeout = std::chrono::seconds(5);
  // Sent with the upgrade request (Origin, Authorization, Sec-WebSocket-Protocol...).
  Headers headers{};
  TlsOptions tls{};
  Dialer dial{};                      // NewDialer() when empty
  std::string user_agent = "murlow";  // unless headers has one; empty: none
  // Offers permessage-deflate; a server that does not take it up sends plain messages.
  bool deflate = true;
};

// A refused upgrade fails with "websocket upgrade refused: status <code>".
Task<core::Result<WebSocket>> Dial(const core::Scope& scope, std::string url,
                                   WebSocketDialOptions options = {});

}  // namespace murlow::net
