// /me actions. They travel over the user's own chat connection, which confirms them with the
// line Twitch sends back; until such a connection has joined the channel there is nothing to
// carry the action, and the browser is told to wait for it.
#include "auth/command_grammar.hpp"
#include "auth/internal.hpp"
#include "auth/personal_peer.hpp"
#include "auth/service.hpp"

namespace murlow::auth {

namespace {

constexpr std::string_view kUnconfirmed =
    "Action could not be confirmed; check chat before retrying";

}  // namespace

void personalPeer::observe(const irc::Message& m) {
  const std::string_view cmd = m.Command();
  if (cmd == "USERSTATE") joined.emplace(m.Channel());
  if (!pending || pending->result || pending->channel != m.Channel()) return;
  if (cmd == "USERSTATE" && validMessageID(m.ID())) {
    pending->result = sendResult{.action = true, .sent = true, .messageID = std::string(m.ID())};
  } else if (auto id = m.Tags().Find("msg-id"); cmd == "NOTICE" && id && id->starts_with("msg_")) {
    pending->result =
        sendResult{.error = "Twitch rejected the action; check channel chat restrictions"};
  } else {
    return;
  }
  pending->wake.Cancel();
}

Task<int> Service::action(const core::Scope& scope, Session& s, const chatCommand& c,
                          const sendInput& in, sendResult& result) {
  if (!HasScope(s.user.Scopes, "chat:edit")) {
    co_return failed(result, 403, "Log in again to enable /me actions");
  }
  std::shared_ptr<personalPeer> peer;
  for (const auto& candidate : s.personalPeers) {
    if (!candidate->ended() && candidate->joined.contains(in.channel)) {
      peer = candidate;
      break;
    }
  }
  if (!peer) {
    co_return failed(result, 409, "Wait for personal chat state to connect before sending /me");
  }
  auto waiting = std::make_shared<actionPending>(
      actionPending{.channel = in.channel, .wake = scope.WithTimeout(personalTimes_.action)});
  peer->pending = waiting;
  struct clear {
    personalPeer& peer;
    const std::shared_ptr<actionPending>& mine;
    ~clear() {
      if (peer.pending == mine) peer.pending.reset();
    }
  } cleared{*peer, waiting};

  std::string line = "PRIVMSG #" + in.channel + " :/me " + c.text + "\r\n";
  if (!co_await peer->conn->Write(std::move(line))) co_return uncertain(result, kUnconfirmed);
  // The peer's end wakes the wait too (the view cancels its pending action as it ends).
  if (!peer->ended()) co_await waiting->wake.Wait();
  if (!waiting->result) co_return uncertain(result, kUnconfirmed);
  result = std::move(*waiting->result);
  co_return result.sent ? 200 : 422;
}

}  // namespace murlow::auth
