// One open personal chat view as /me sees it: the user's own Twitch chat connection, the
// channels Twitch has confirmed with a USERSTATE, and the action waiting for Twitch's answer.
//
// The view's reader shows every line to observe; a send meets it only through the peer's
// pending action, whose one result is filled once and whose wake scope ends when it is.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "auth/receipt.hpp"
#include "core/scope.hpp"
#include "irc/message.hpp"
#include "net/websocket.hpp"

namespace murlow::auth {

// A /me action written to a peer's connection. `wake` ends when a result arrives, when the
// peer ends or when the sender gives up.
struct actionPending {
  std::string channel;
  std::optional<sendResult> result{};
  core::Scope wake;
};

struct personalPeer {
  std::shared_ptr<net::WebSocket> conn;
  core::Scope done;  // the view: ended when the socket ends
  std::set<std::string, std::less<>> joined{};
  std::shared_ptr<actionPending> pending{};

  bool ended() const { return done.Done(); }
  // Every parsed line of the connection, before it is dispatched: a USERSTATE marks its
  // channel joined, and the answer to the pending action becomes its result.
  void observe(const irc::Message& m);
};

}  // namespace murlow::auth
