// Ties a socket to a scope: when the scope ends (cancelled, deadline passed) while the guard
// lives, the socket is closed, so whatever waits on it — connect, TLS, HTTP or WebSocket
// operations of any layer above — completes at once. A scope already ended closes it now.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "core/scope.hpp"

namespace murlow::net::impl {

class CloseOnEnd {
 public:
  CloseOnEnd(const core::Scope& scope, asio::ip::tcp::socket& socket) : binding_(scope.Bind()) {
    if (scope.Done()) {
      close(socket);
      return;
    }
    binding_.Slot().assign([&socket](asio::cancellation_type) { close(socket); });
  }

 private:
  static void close(asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  core::Scope::Binding binding_;
};

}  // namespace murlow::net::impl
