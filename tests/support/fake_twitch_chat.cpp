/*
 * Runs a loopback WebSocket server that plays Twitch's IRC chat, along with builders for the
 * tagged IRC lines tests send to clients. Each connection becomes a Session, built from options
 * and a refusal flag taken at connect time, handed to the test through the shared State's
 * arrivals, and then run until the socket closes. A Session splits incoming messages into lines,
 * records each one and signals the shared Changed before answering it, so WaitFor and WaitEnded
 * can wake on any new line or on the end of the session. The State is shared through a shared_ptr
 * so that the connection handler and waiting tests keep it alive.
 */
#include "support/fake_twitch_chat.hpp"

#include <fmt/format.h>

#include "support/arrivals.hpp"

namespace murlow::testing {

// Shared by the facade, the server's WebSocket handler and every Session; changed is also handed
// to each Session.
struct FakeTwitchChat::State {
  explicit State(const Executor& ex) : changed(std::make_shared<Changed>(ex)), arrived(changed) {}
  FakeTwitchChatOptions options;
  std::shared_ptr<Changed> changed;
  Arrivals<Session> arrived;
  std::size_t connections = 0;
  // Number of upcoming connections whose login is refused.
  int refuse = 0;
};

FakeTwitchChat::FakeTwitchChat(Executor ex, FakeTwitchChatOptions options)
    : state_(std::make_shared<State>(ex)), server_(ex) {
  state_->options = options;
  server_.HandleWebSocket("/",
                          [s = state_](net::WebSocket ws, ScriptRequest r) -> Task<void> {
                            // Each connection uses up one refusal: RefuseLogins(2) refuses the
                            // first two connections and lets the third in.
                            const bool refuse = s->refuse > 0;
                            if (refuse) --s->refuse;
                            // Options are copied at connect time, so SetOptions affects only later
                            // sessions.
                            auto session = std::make_shared<Session>(
                                std::move(ws), s->options, refuse, s->changed,
                                std::string(r.headers.Get("Sec-WebSocket-Extensions")));
                            ++s->connections;
                            s->arrived.Push(session);
                            // The handler lasts as long as the session, which ends when the client
                            // stops sending or the socket closes.
                            co_await session->Run();
                          },
                          {.read_limit = 1 << 20});
}

std::string FakeTwitchChat::Url() const {
  return "ws" + server_.Url("/").substr(4);
}

void FakeTwitchChat::SetOptions(FakeTwitchChatOptions options) {
  state_->options = options;
}

Task<std::shared_ptr<FakeTwitchChat::Session>> FakeTwitchChat::Next(const core::Scope& scope) {
  // Copied so the state stays alive while the test waits.
  auto s = state_;  // alive while the test waits
  co_return co_await s->arrived.Next(scope);
}

void FakeTwitchChat::RefuseLogins(int n) {
  state_->refuse = n;
}

std::size_t FakeTwitchChat::Connections() const {
  return state_->connections;
}

Task<void> FakeTwitchChat::Close() {
  co_await server_.Close();
}

FakeTwitchChat::Session::Session(net::WebSocket ws, FakeTwitchChatOptions options,
                                 bool refuse_login, std::shared_ptr<Changed> changed,
                                 std::string extensions)
    : ws_(std::make_shared<net::WebSocket>(std::move(ws))),
      options_(options),
      refuse_login_(refuse_login),
      changed_(std::move(changed)),
      extensions_(std::move(extensions)) {}

// Each WebSocket message may hold several CRLF-separated lines. A trailing CRLF leaves nothing
// more, so no empty line is recorded, but a doubled CRLF does record one.
Task<void> FakeTwitchChat::Session::Run() {
  for (;;) {
    auto message = co_await ws_->Read();
    if (!message) break;
    std::string_view rest = *message;
    while (!rest.empty()) {
      std::size_t end = rest.find("\r\n");
      std::string line(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      received_.push_back(line);
      // The line is recorded and waiters are notified before it is answered, so a test sees the
      // line even if the answer is slow.
      changed_->Notify();
      co_await answer(line);
    }
  }
  // Set once Read returns nothing, and waiters are woken.
  ended_ = true;
  changed_->Notify();
}

Task<void> FakeTwitchChat::Session::answer(const std::string& line) {
  if (line.starts_with("PASS oauth:")) {
    // Keeps everything after "PASS oauth:".
    token_ = line.substr(11);
  } else if (line.starts_with("CAP REQ :")) {
    (void)co_await Send(":tmi.twitch.tv CAP * ACK :" + line.substr(9) + "\r\n");
  } else if (line.starts_with("NICK ")) {
    nick_ = line.substr(5);
    // Refused only when a token was sent and accept_token is set and returns false. Without PASS
    // the login is anonymous: not refused, but not signed in either.
    const bool refused =
        !token_.empty() && options_.accept_token && !options_.accept_token(token_, nick_);
    signedIn_ = !token_.empty() && !refused;
    // A refused login gets the notice, then a normal close.
    if (refuse_login_ || refused) {
      (void)co_await Send(":tmi.twitch.tv NOTICE * :Login authentication failed\r\n");
      co_await CloseNormally();
    } else if (options_.welcome) {
      std::vector<std::string> greeting = {
          fmt::format(":tmi.twitch.tv 001 {} :Welcome, GLHF!", nick_),
          fmt::format(":tmi.twitch.tv 002 {} :Your host is tmi.twitch.tv", nick_),
          fmt::format(":tmi.twitch.tv 003 {} :This server is rather new", nick_),
          fmt::format(":tmi.twitch.tv 004 {} :-", nick_),
          fmt::format(":tmi.twitch.tv 375 {} :-", nick_),
          fmt::format(":tmi.twitch.tv 372 {} :You are in a maze of twisty passages.", nick_),
          fmt::format(":tmi.twitch.tv 376 {} :>", nick_),
      };
      (void)co_await SendLines(greeting);
    }
  } else if (line.starts_with("JOIN #") && options_.echo_joins) {
    std::string channel = line.substr(6);
    std::vector<std::string> joined = {
        twitch::Join(channel, nick_),
        fmt::format(":{0}.tmi.twitch.tv 353 {0} = #{1} :{0}", nick_, channel),
        fmt::format(":{0}.tmi.twitch.tv 366 {0} #{1} :End of /NAMES list", nick_, channel),
    };
    (void)co_await SendLines(joined);
    std::vector<std::string> room = {twitch::Roomstate(channel)};
    // USERSTATE follows only for signed-in sessions, as anonymous ones get only ROOMSTATE.
    if (signedIn_) room.push_back(twitch::Userstate(channel));
    (void)co_await SendLines(room);
  } else if (line.starts_with("PRIVMSG #") && signedIn_) {
    // The channel is the text between "PRIVMSG #" and the next space, or the rest of the line when
    // there is none. Messages from sessions that are not signed in get no answer.
    const std::string channel = line.substr(9, line.find(' ', 9) - 9);
    if (answer_ == MessageAnswer::kConfirm) {
      // Ids count up and are zero-padded to twelve digits: the first confirmation ends in
      // 000000000001.
      const std::string id = fmt::format("7f3c1a2e-0000-4000-8000-{:012}", ++confirmed_);
      std::vector<std::string> confirm = {twitch::Userstate(channel, id)};
      (void)co_await SendLines(confirm);
    } else if (answer_ == MessageAnswer::kRefuse) {
      std::vector<std::string> refusal = {
          twitch::Notice(channel, "msg_followersonly", "This room is in followers-only mode.")};
      (void)co_await SendLines(refusal);
    }
  }
}

// Returns the first recorded line at or after index `from` that starts with `prefix`. Lines
// recorded before the end are still found after it, and nullopt comes only when none matches and
// the session has ended or the wait fails.
Task<std::optional<std::string>> FakeTwitchChat::Session::WaitFor(const core::Scope& scope,
                                                                  std::string prefix,
                                                                  std::size_t from) {
  for (;;) {
    for (std::size_t i = from; i < received_.size(); ++i) {
      if (received_[i].starts_with(prefix)) co_return received_[i];
    }
    if (ended_ || !co_await changed_->Wait(scope)) co_return std::nullopt;
  }
}

Task<core::Result<void>> FakeTwitchChat::Session::Send(std::string text) {
  // The shared_ptr copy keeps the socket alive through the write.
  auto ws = ws_;
  co_return co_await ws->Write(std::move(text));
}

Task<core::Result<void>> FakeTwitchChat::Session::SendLines(const std::vector<std::string>& lines) {
  std::string text;
  // Every line, the last one included, ends in CRLF, and all go out as one WebSocket message.
  for (const auto& line : lines) text += line + "\r\n";
  co_return co_await Send(std::move(text));
}

void FakeTwitchChat::Session::Drop() {
  // Closes at once, while CloseNormally sends a normal close code.
  ws_->CloseNow();
}

Task<void> FakeTwitchChat::Session::CloseNormally() {
  auto ws = ws_;
  (void)co_await ws->Close(net::CloseCode::kNormal);
}

Task<bool> FakeTwitchChat::Session::WaitEnded(const core::Scope& scope) {
  // Copied so the Changed outlives this wait.
  auto changed = changed_;
  for (;;) {
    if (ended_) co_return true;
    // A false result from the wait ends this with false, even though the session may still be
    // running.
    const bool alive = co_await changed->Wait(scope);
    if (!alive) co_return false;
  }
}

namespace twitch {

namespace {

std::string sentTag(std::int64_t sent_ms) {
  // Zero means no timestamp tag. 1700000000000 gives ";tmi-sent-ts=1700000000000".
  return sent_ms == 0 ? std::string() : fmt::format(";tmi-sent-ts={}", sent_ms);
}

}  // namespace

// Builds a chat message with fixed badges, nonce and ids. sent_ms adds tmi-sent-ts only when it is
// nonzero.
std::string Privmsg(std::string_view channel, std::string_view login, std::string_view text,
                    std::string_view id, std::int64_t sent_ms) {
  return fmt::format(
      "@badge-info=subscriber/8;badges=subscriber/6,premium/1;client-nonce=4b5f2b1e94c34b7d;"
      "color=#FF4500;display-name={1};emotes=;first-msg=0;flags=;id={3};mod=0;"
      "returning-chatter=0;room-id=1337;subscriber=1{4};turbo=0;user-id=4242;user-type= "
      ":{1}!{1}@{1}.tmi.twitch.tv PRIVMSG #{0} :{2}",
      channel, login, text, id, sentTag(sent_ms));
}

// The login also fills system-msg, where \s is the IRC tag escape for a space.
std::string Usernotice(std::string_view channel, std::string_view login, std::string_view msg_id,
                       std::string_view text, std::int64_t sent_ms) {
  return fmt::format(
      "@badge-info=;badges=;color=#008000;display-name={1};emotes=;"
      "id=db25007f-7a18-43eb-9379-80131e44d633;login={1};mod=0;msg-id={2};room-id=1337;"
      "subscriber=1;system-msg={1}\\ssubscribed!{4};user-id=4242;user-type= "
      ":tmi.twitch.tv USERNOTICE #{0} :{3}",
      channel, login, msg_id, text, sentTag(sent_ms));
}

// Timestamp and ban duration are fixed.
std::string Clearchat(std::string_view channel, std::string_view target) {
  return fmt::format(
      "@ban-duration=600;room-id=1337;target-user-id=4242;tmi-sent-ts=1700000001000 "
      ":tmi.twitch.tv CLEARCHAT #{} :{}",
      channel, target);
}

// room-id is left empty and the message text is fixed.
std::string Clearmsg(std::string_view channel, std::string_view login, std::string_view target_id) {
  return fmt::format(
      "@login={1};room-id=;target-msg-id={2};tmi-sent-ts=1700000002000 "
      ":tmi.twitch.tv CLEARMSG #{0} :deleted text",
      channel, login, target_id);
}

// Only the channel varies.
std::string Roomstate(std::string_view channel) {
  return fmt::format(
      "@emote-only=0;followers-only=-1;r9k=0;room-id=1337;slow=0;subs-only=0 "
      ":tmi.twitch.tv ROOMSTATE #{}",
      channel);
}

std::string Notice(std::string_view channel, std::string_view msg_id, std::string_view text) {
  return fmt::format("@msg-id={} :tmi.twitch.tv NOTICE #{} :{}", msg_id, channel, text);
}

std::string Join(std::string_view channel, std::string_view login) {
  return fmt::format(":{0}!{0}@{0}.tmi.twitch.tv JOIN #{1}", login, channel);
}

std::string Part(std::string_view channel, std::string_view login) {
  return fmt::format(":{0}!{0}@{0}.tmi.twitch.tv PART #{1}", login, channel);
}

// An empty id leaves out the id tag. The PRIVMSG confirmations in Session::answer pass one.
std::string Userstate(std::string_view channel, std::string_view id) {
  return fmt::format(
      "@badge-info=;badges=;color=#1E90FF;display-name=Viewer;emote-sets=0{};mod=0;"
      "subscriber=0;user-type= :tmi.twitch.tv USERSTATE #{}",
      id.empty() ? std::string() : fmt::format(";id={}", id), channel);
}

std::string Globaluserstate(std::string_view login) {
  return fmt::format(
      "@badge-info=;badges=;color=#1E90FF;display-name={};emote-sets=0;user-id=1001;"
      "user-type= :tmi.twitch.tv GLOBALUSERSTATE",
      login);
}

// The thread id and user id are fixed, and the recipient goes as a bare login without "#".
std::string Whisper(std::string_view from, std::string_view to, std::string_view text) {
  return fmt::format(
      "@badges=;color=#8A2BE2;display-name={0};emotes=;message-id=1;thread-id=1001_4242;"
      "turbo=0;user-id=4242;user-type= :{0}!{0}@{0}.tmi.twitch.tv WHISPER {1} :{2}",
      from, to, text);
}

}  // namespace twitch

}  // namespace murlow::testing
