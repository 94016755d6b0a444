// FakeTwitchChat: Twitch's chat over WebSocket on loopback, speaking what the relays rely on.
//
// On its own it answers like Twitch: the capability acknowledgement, the welcome (001 with
// the rest of the greeting, several lines in one message) after NICK, or a NOTICE to "*" and
// a close when the login is set to fail, and the JOIN echo with ROOMSTATE after each JOIN.
// A login with "PASS oauth:<token>" is checked by the options' accept_token (a refused token
// gets the NOTICE to "*" and a close); once accepted, each JOIN also gets the user's USERSTATE,
// and each PRIVMSG is answered as the session's MessageAnswer says: the USERSTATE carrying the
// new message's ID, a NOTICE msg_* refusal, or nothing.
// Everything else is the test's script: each connection is a Session that records what the
// client sent, sends whatever messages the test gives (several lines per message, oversized
// ones, garbage) and drops or closes the connection when told. Tests wait on what the client
// sent (WaitFor) instead of sleeping. The lines builders below give tagged chat lines as
// Twitch sends them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scope.hpp"
#include "core/wakeup.hpp"
#include "support/script_server.hpp"

namespace murlow::testing {

// The fakes' change signal: a waiter checks its condition, then waits again.
using Changed = core::Wakeup;

struct FakeTwitchChatOptions {
  bool welcome = true;     // greet after NICK
  bool echo_joins = true;  // echo JOIN and send ROOMSTATE after each JOIN
  // Whether a user's token (without "oauth:") may log in as `nick`; empty accepts every one.
  std::function<bool(std::string_view token, std::string_view nick)> accept_token{};
};

// How a signed-in connection's PRIVMSG is answered.
enum class MessageAnswer { kConfirm, kRefuse, kIgnore };

class FakeTwitchChat {
 public:
  class Session;

  explicit FakeTwitchChat(Executor ex, FakeTwitchChatOptions options = {});
  FakeTwitchChat(const FakeTwitchChat&) = delete;
  FakeTwitchChat& operator=(const FakeTwitchChat&) = delete;

  // "ws://127.0.0.1:<port>/".
  std::string Url() const;
  void SetOptions(FakeTwitchChatOptions options);
  // The next `n` connections answer NICK with "NOTICE * :Login authentication failed" and
  // close.
  void RefuseLogins(int n);
  // The next connection not handed out yet, once it arrives; null when `scope` ends first.
  Task<std::shared_ptr<Session>> Next(const core::Scope& scope);
  // Connections accepted so far.
  std::size_t Connections() const;
  Task<void> Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
  ScriptServer server_;
};

class FakeTwitchChat::Session {
 public:
  Session(net::WebSocket ws, FakeTwitchChatOptions options, bool refuse_login,
          std::shared_ptr<Changed> changed, std::string extensions);

  // Every line the client sent, CR LF removed, in order.
  const std::vector<std::string>& Received() const { return received_; }
  // The first line sent at index `from` or later that starts with `prefix`, once it is there;
  // nothing when the connection ends or `scope` ends first.
  Task<std::optional<std::string>> WaitFor(const core::Scope& scope, std::string prefix,
                                           std::size_t from = 0);
  // One message holding `text` exactly.
  Task<core::Result<void>> Send(std::string text);
  // One message holding each line followed by CR LF.
  Task<core::Result<void>> SendLines(const std::vector<std::string>& lines);
  // Ends the connection at once, without a closing handshake.
  void Drop();
  // The closing handshake.
  Task<void> CloseNormally();
  // How later PRIVMSGs of a signed-in login are answered; kConfirm until set.
  void AnswerMessages(MessageAnswer answer) { answer_ = answer; }
  // The Sec-WebSocket-Extensions the client offered.
  const std::string& Extensions() const { return extensions_; }
  // The token of "PASS oauth:<token>", once sent.
  const std::string& Token() const { return token_; }
  bool Ended() const { return ended_; }
  // Until the client has gone (or `scope` ended).
  Task<bool> WaitEnded(const core::Scope& scope);

  // Reads until the connection ends, answering like Twitch.
  Task<void> Run();

 private:
  Task<void> answer(const std::string& line);

  std::shared_ptr<net::WebSocket> ws_;
  FakeTwitchChatOptions options_;
  bool refuse_login_;
  std::shared_ptr<Changed> changed_;
  std::string extensions_;
  std::vector<std::string> received_;
  std::string nick_ = "justinfan";
  std::string token_;
  bool signedIn_ = false;
  MessageAnswer answer_ = MessageAnswer::kConfirm;
  int confirmed_ = 0;
  bool ended_ = false;
};

// Chat lines as Twitch sends them (without CR LF).
namespace twitch {

// A PRIVMSG with Twitch's usual fifteen-odd tags; `sent_ms` 0 leaves tmi-sent-ts out.
std::string Privmsg(std::string_view channel, std::string_view login, std::string_view text,
                    std::string_view id = "6e1b8d0c-0000-4000-8000-000000000001",
                    std::int64_t sent_ms = 1700000000000);
std::string Usernotice(std::string_view channel, std::string_view login, std::string_view msg_id,
                       std::string_view text, std::int64_t sent_ms = 1700000000000);
std::string Clearchat(std::string_view channel, std::string_view target);
std::string Clearmsg(std::string_view channel, std::string_view login, std::string_view target_id);
std::string Roomstate(std::string_view channel);
std::string Notice(std::string_view channel, std::string_view msg_id, std::string_view text);
std::string Join(std::string_view channel, std::string_view login);
std::string Part(std::string_view channel, std::string_view login);
// The user's state in a channel; with `id`, the answer to the user's own message.
std::string Userstate(std::string_view channel, std::string_view id = "");
std::string Globaluserstate(std::string_view login);
std::string Whisper(std::string_view from, std::string_view to, std::string_view text);

}  // namespace twitch

}  // namespace murlow::testing
