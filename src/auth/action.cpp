// /me actions. They travel over the user's own chat connection, which confirms them with the
// line Twitch sends back; until such a connection has joined the channel there is nothing to
// carry the action, and the browser is told to wait for it.
#include "auth/command_grammar.hpp"
#include "auth/internal.hpp"
#include "auth/service.hpp"

namespace murlow::auth {

Task<int> Service::action([[maybe_unused]] const core::Scope& scope, Session& s,
                          [[maybe_unused]] const chatCommand& c,
                          [[maybe_unused]] const sendInput& in, sendResult& result) {
  if (!HasScope(s.user.Scopes, "chat:edit")) {
    co_return failed(result, 403, "Log in again to enable /me actions");
  }
  co_return failed(result, 409, "Wait for personal chat state to connect before sending /me");
}

}  // namespace murlow::auth
