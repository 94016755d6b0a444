// Personal chat: beside the anonymous public relay, a signed-in view may hold the user's own
// Twitch chat connection, which shows it its own state lines, notices and whispers and
// carries its /me actions.
//
// A socket holds a count of its session, a slot of the service's pool, a lease of the
// service's join budget and a count of the service's tasks; every refusal for them comes
// before the upgrade, in plain text. After the upgrade there is no reconnection: every failure
// ends the socket, with a status sentence where one exists, and the browser decides whether to
// open another. Four actors share a view: the reader (the request's task), the joiner, the
// watcher and the pre-welcome watchdog; whichever fails ends the view's scope, which closes
// the upstream connection and so ends the reader.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "auth/internal.hpp"
#include "auth/personal_event.hpp"
#include "auth/personal_peer.hpp"
#include "auth/service.hpp"
#include "chatlimits/channels.hpp"
#include "core/json_writer.hpp"
#include "irc/lines.hpp"
#include "net/respond.hpp"
#include "net/websocket_client.hpp"

namespace murlow::auth {

using namespace std::chrono_literals;

namespace {

constexpr int kPersonalPerSession = 2;
constexpr int kRetryAfterSeconds = 5;
constexpr auto kCheckLimit = 15s;
constexpr auto kEventWriteLimit = 5s;
constexpr auto kDialLimit = 10s;
constexpr auto kCommandLimit = 5s;

constexpr std::string_view kBadOrigin = "Invalid chat origin";
constexpr std::string_view kSignIn = "Log in to receive personal chat state";
constexpr std::string_view kScopesMissing = "Log in again to enable personal chat state";
constexpr std::string_view kShuttingDown = "Service shutting down";
constexpr std::string_view kConnected = "Personal chat state connected";
constexpr std::string_view kLoginWait =
    "Waiting for personal IRC login capacity; retrying in {} seconds";
constexpr std::string_view kJoinWait =
    "Waiting for personal channel join capacity; retrying in {} seconds";

bool chatScopes(const Identity& id) {
  return HasScope(id.Scopes, "chat:read") && HasScope(id.Scopes, "chat:edit");
}

// A token that cannot break out of its PASS line.
bool lineSafe(std::string_view token) {
  return token.find_first_of(std::string_view(" \r\n\0", 4)) == std::string_view::npos;
}

// The browser only listens: this drops what it sends (closing with 1008 on a data message)
// and ends the view once it has gone.
Task<void> discardBrowser(std::shared_ptr<net::WebSocket> ws, core::Scope view_scope) {
  co_await ws->ReadDiscard();
  view_scope.Cancel();
}

// The status and detail of an admission; retry is set for the refusals that pass.
struct admission {
  int status = 200;
  std::string detail = "Personal chat capacity available";
  int retryAfter = 0;
};

}  // namespace

struct personalView {
  core::Scope scope;
  std::shared_ptr<Session> session;
  std::vector<std::string> channels;
  std::string userID;
  std::string login;
  std::string access;  // the token the connection logged in with
  std::shared_ptr<net::WebSocket> browser;
  std::shared_ptr<personalPeer> peer{};
  core::TaskGroup tasks;  // joiner, watcher and watchdog
  bool welcomed = false;
  bool joined = false;
  std::uint64_t reads = 0;  // upstream reads begun
  core::Scope::Clock::time_point readStarted{};

  Task<core::Result<void>> write(std::string event) const {
    co_return co_await browser->Write(std::move(event));
  }
  Task<core::Result<void>> send(std::string line) const {
    line += "\r\n";
    co_return co_await peer->conn->Write(std::move(line));
  }
  // Writes "connected" once both the welcome and the last JOIN are behind.
  Task<void> connected() {
    if (!welcomed || !joined) co_return;
    std::string event = StatusEvent("connected", kConnected);
    auto written = co_await write(std::move(event));
    if (!written) scope.Cancel();
  }
  // Tells the browser once per wait how long pacing holds the view back.
  chatlimits::Budget::Blocked waiting(std::string_view format) const {
    return [this, format](chatlimits::Duration delay) -> Task<core::Result<void>> {
      const std::string detail =
          fmt::format(fmt::runtime(format), chatlimits::WholeSecondsUp(delay));
      std::string event = StatusEvent("connecting", detail);
      co_return co_await write(std::move(event));
    };
  }
};

Task<void> Service::personalAdmission(net::ResponseWriter& w, net::Request& r) {
  admission a;
  auto channels = chatlimits::Parse(r.Query().Get("channels"), cfg_.WorkspaceChannels);
  std::shared_ptr<Session> s = lookup(r);
  if (!sameHost(r)) {
    a = {403, std::string(kBadOrigin)};
  } else if (!channels) {
    a = {400, channels.error().Text()};
  } else if (!s) {
    a = {401, std::string(kSignIn)};
  } else {
    auto guard = co_await s->mu.Lock(r.Scope());
    if (!guard) co_return;  // the browser has gone
    if (!chatScopes(s->user)) {
      a = {403, std::string(kScopesMissing)};
    } else if (closing_) {
      a = {503, std::string(kShuttingDown), kRetryAfterSeconds};
    } else if (s->personalConnections >= kPersonalPerSession || ircSlots_.Available() == 0 ||
               !chatBudget_.Available(static_cast<int>(channels->size()))) {
      a = {429, "Personal chat capacity reached; close another view and retry", kRetryAfterSeconds};
    }
  }
  w.Header().Set("Cache-Control", "no-store");
  if (a.retryAfter != 0) w.Header().Set("Retry-After", std::to_string(a.retryAfter));
  core::JsonWriter json;
  json.BeginObject()
      .Field("allowed", a.status == 200)
      .Field("detail", a.detail)
      .Field("retryAfter", a.retryAfter)
      .EndObject();
  net::WriteJSON(w, a.status, json);
  co_await net::Finish(w, "personal chat admission response closed");
}

Task<void> Service::personalChat(net::ResponseWriter& w, net::Request& r) {
  if (!sameOrigin(r)) co_return net::Error(w, kBadOrigin, 403);
  auto channels = chatlimits::Parse(r.Query().Get("channels"), cfg_.WorkspaceChannels);
  if (!channels) co_return net::Error(w, channels.error().Text(), 400);
  std::shared_ptr<Session> s = lookup(r);
  if (!s) co_return net::Error(w, kSignIn, 401);

  std::string access, login, userID;
  {
    linkedScope checking(*this, r.Scope(), kCheckLimit);
    auto guard = co_await s->mu.Lock(checking.get());
    if (!guard) co_return net::Error(w, kShuttingDown, 503);
    if (!co_await check(checking.get(), *s, now())) {
      co_return net::Error(w, "Session expired", 401);
    }
    if (!chatScopes(s->user)) co_return net::Error(w, kScopesMissing, 403);
    if (!irc::IsLogin(s->user.Login) || !lineSafe(s->tokens.Access)) {
      co_return net::Error(w, "Invalid personal chat identity", 401);
    }
    if (s->personalConnections >= kPersonalPerSession) {
      co_return net::Error(w, "Close another personal chat tab before opening this one", 429);
    }
    ++s->personalConnections;
    access = s->tokens.Access;
    login = s->user.Login;
    userID = s->user.UserID;
  }
  struct uncount {
    Session& s;
    ~uncount() { --s.personalConnections; }
  } counted{*s};

  if (closing_) co_return net::Error(w, kShuttingDown, 503);
  core::TaskGroup::Token tracked = wg_.Add();
  std::optional<core::TokenPool::Token> slot = ircSlots_.TryTake();
  if (!slot) co_return net::Error(w, "Personal chat capacity reached", 503);
  auto lease = chatBudget_.Acquire(userID, static_cast<int>(channels->size()));
  if (!lease) {
    w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
    co_return net::Error(w, lease.error().Text(), 429);
  }

  // The service's lifetime, not the request's: Close of the service ends every view.
  core::Scope view = wg_.GetScope().Child();
  // Not compressed: the window spans messages, so a whisper from someone else would let its
  // sender probe, by the compressed length, the private lines sent before it.
  net::AcceptOptions accept{
      .socket = {.write_timeout = kEventWriteLimit}, .scope = view, .deflate = false};
  auto accepted = co_await net::Accept(w, r, std::move(accept));
  if (!accepted) {
    view.Cancel();
    co_return;
  }
  auto browser = std::make_shared<net::WebSocket>(std::move(*accepted));
  wg_.Spawn(discardBrowser(browser, view));
  personalView v{.scope = view,
                 .session = s,
                 .channels = std::move(*channels),
                 .userID = std::move(userID),
                 .login = std::move(login),
                 .access = std::move(access),
                 .browser = browser,
                 .tasks = core::TaskGroup(view)};
  v.tasks.Spawn(personalWatcher(v, r));
  co_await personalUpstream(v);

  view.Cancel();
  co_await v.tasks.Close();
  if (v.peer) {
    std::erase(s->personalPeers, v.peer);
    if (v.peer->pending) v.peer->pending->wake.Cancel();
    v.peer->conn->CloseNow();
  }
  browser->CloseNow();
  lease->Release();
}

Task<void> Service::personalUpstream(personalView& v) {
  // Not compressed either: the token's PASS line would share the window with JOIN lines of
  // channels a link may choose.
  const net::WebSocketDialOptions dial{.timeout = kDialLimit,
                                       .read_limit = irc::kMaxMessageBytes,
                                       .write_timeout = kCommandLimit,
                                       .deflate = false};
  auto dialed = co_await net::Dial(v.scope, cfg_.IRCURL, dial);
  if (!dialed) {
    std::string event =
        StatusEvent("reconnecting", "Personal chat unavailable; public chat continues");
    (void)co_await v.write(std::move(event));
    co_return;
  }
  v.peer = std::make_shared<personalPeer>(
      personalPeer{.conn = std::make_shared<net::WebSocket>(std::move(*dialed)), .done = v.scope});
  v.session->personalPeers.push_back(v.peer);

  const chatlimits::Budget::Blocked blocked = v.waiting(kLoginWait);
  auto waited = co_await chatBudget_.Wait(v.scope, v.userID, chatlimits::Kind::Login, blocked);
  if (!waited) co_return;
  // Membership lines are public chat's business.
  const std::array<std::string, 3> login = {"CAP REQ :twitch.tv/tags twitch.tv/commands",
                                            "PASS oauth:" + v.access, "NICK " + v.login};
  for (const std::string& line : login) {
    auto sent = co_await v.send(line);
    if (!sent) co_return;
  }
  v.tasks.Spawn(personalJoiner(v));
  co_await personalReader(v);
}

Task<void> Service::personalJoiner(personalView& v) {
  for (const std::string& channel : v.channels) {
    const chatlimits::Budget::Blocked blocked = v.waiting(kJoinWait);
    auto waited = co_await chatBudget_.Wait(v.scope, v.userID, chatlimits::Kind::Join, blocked);
    if (!waited) {
      v.scope.Cancel();
      co_return;
    }
    std::string join = "JOIN #" + channel;
    auto sent = co_await v.send(std::move(join));
    if (!sent) {
      v.scope.Cancel();
      co_return;
    }
  }
  v.joined = true;
  co_await v.connected();
}

Task<void> Service::personalWatcher(personalView& v, const net::Request& r) {
  const core::Scope& scope = v.tasks.GetScope();
  for (;;) {
    if (!co_await scope.Sleep(personalTimes_.watch)) co_return;
    if (lookup(r) != v.session) break;
    auto guard = co_await v.session->mu.Lock(scope);
    if (!guard) co_return;
    if (v.session->invalid || v.session->tokens.Access != v.access) break;
  }
  v.scope.Cancel();
}

Task<void> Service::personalReader(personalView& v) {
  // Before the welcome every read has a limit: a watchdog ends the view when one read has
  // waited that long.
  auto watchdog = [](personalView& v, core::Scope::Clock::duration limit) -> Task<void> {
    const core::Scope& scope = v.tasks.GetScope();
    while (!v.welcomed) {
      const std::uint64_t read = v.reads;
      const auto left = v.readStarted + limit - core::Scope::Clock::now();
      if (!co_await scope.Sleep(std::max(left, core::Scope::Clock::duration::zero()))) co_return;
      if (!v.welcomed && v.reads == read) {
        v.scope.Cancel();
        co_return;
      }
    }
  };
  v.tasks.Spawn(watchdog(v, personalTimes_.welcome));

  const auto requested = [&v](std::string_view channel) {
    return std::find(v.channels.begin(), v.channels.end(), channel) != v.channels.end();
  };
  for (;;) {
    ++v.reads;
    v.readStarted = core::Scope::Clock::now();
    auto message = co_await v.peer->conn->Read();
    if (!message) co_return;
    for (const std::string_view line : irc::Lines(*message)) {
      auto parsed = irc::Parse(line);
      if (!parsed) continue;
      irc::Message& m = *parsed;
      if (m.Timestamp() == 0) m.SetTimestamp(clock_.NowMillis());
      v.peer->observe(m);
      const std::string_view cmd = m.Command();
      bool forward = false;
      if (cmd == "001") {
        v.welcomed = true;
        co_await v.connected();
      } else if (cmd == "PING") {
        std::string pong = "PONG :" + std::string(m.Text());
        auto sent = co_await v.send(std::move(pong));
        if (!sent) co_return;
      } else if (cmd == "WHISPER") {
        m.SetChannel(v.login);
        forward = true;
      } else if (cmd == "NOTICE" && m.Channel() == "*") {
        std::string event =
            StatusEvent("reconnecting", "Personal chat authentication unavailable; log in again");
        (void)co_await v.write(std::move(event));
        co_return;
      } else if (cmd == "NOTICE" || cmd == "CLEARCHAT" || cmd == "ROOMSTATE" ||
                 cmd == "USERSTATE") {
        forward = requested(m.Channel());
      } else if (cmd == "GLOBALUSERSTATE") {
        m.SetChannel("");
        forward = true;
      } else if (cmd == "RECONNECT") {
        co_return;
      }
      if (v.scope.Done()) co_return;
      if (!forward) continue;
      std::string event = MessageEvent(m);
      auto written = co_await v.write(std::move(event));
      if (!written) co_return;
    }
  }
}

}  // namespace murlow::auth
