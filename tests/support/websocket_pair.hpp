// Two connected WebSockets over loopback, server and client side, for tests of the connection
// class itself (no HTTP server involved).
#pragma once

#include "core/scope.hpp"
#include "net/websocket.hpp"

namespace murlow::testing {

struct WebSocketPair {
  net::WebSocket server;
  net::WebSocket client;
};

// Each side is bound to its own scope.
Task<core::Result<WebSocketPair>> ConnectWebSocketPair(const core::Scope& server_scope,
                                                       const core::Scope& client_scope,
                                                       net::WebSocketOptions server_options = {},
                                                       net::WebSocketOptions client_options = {});

}  // namespace murlow::testing
