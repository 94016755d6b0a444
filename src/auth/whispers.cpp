// "GET /api/auth/whispers": a signed-in view's WebSocket of incoming whispers, fed by the
// user's shared whisper hub.
#include <algorithm>

#include "auth/internal.hpp"
#include "auth/personal_event.hpp"
#include "auth/service.hpp"
#include "auth/whisper_hub.hpp"
#include "core/json_writer.hpp"
#include "core/rfc3339.hpp"
#include "core/utf8.hpp"
#include "eventsub/client.hpp"
#include "irc/message.hpp"
#include "net/respond.hpp"

namespace murlow::auth {

using namespace std::chrono_literals;

namespace {

// Checked both when the socket opens and on every active() call, so losing this scope ends an open
// view.
constexpr std::string_view kWhisperScope = "user:manage:whispers";
constexpr std::string_view kWhisperType = "user.whisper.message";
constexpr auto kCheckDeadline = 15s;
constexpr auto kWriteLimit = 5s;
// How often watch() rechecks a view's session when no whispers arrive.
constexpr auto kActiveEvery = 10s;
// Reconnect pauses double from 1 s (1, 2, 4, 8, 16, then 30) and stay at 30 s.
constexpr auto kFirstPause = 1s;
constexpr auto kLongestPause = 30s;
// Counted in code points, not bytes.
constexpr std::size_t kMaxWhisper = 10000;

// The browser only listens: what it sends ends the view (1008), as does its leaving.
Task<void> discardBrowser(std::shared_ptr<net::WebSocket> ws, core::Scope scope) {
  co_await ws->ReadDiscard();
  scope.Cancel();
}

// An absent or non-string member gives an empty view, which the checks in whisperMessage reject.
// The view points into `o` and is valid only while `o` lives.
std::string_view textMember(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

}  // namespace

// Anything other than a version-1 whisper notification addressed to `user`, with a sane sender,
// id, time and text, gives nullopt. The id is returned separately so broadcastWhisper can drop
// repeats.
std::optional<whisperFrame> whisperMessage(std::string_view user, const eventsub::Frame& f) {
  if (f.message_type != "notification" || f.type != kWhisperType || f.version != "1" ||
      f.condition.user_id != user || !f.event.is_object()) {
    return std::nullopt;
  }
  const auto& e = f.event.as_object();
  const std::string_view to = textMember(e, "to_user_id");
  const std::string_view from = textMember(e, "from_user_id");
  const std::string_view login = textMember(e, "from_user_login");
  const std::string_view id = textMember(e, "whisper_id");
  const auto* whisper = e.if_contains("whisper");
  const std::string_view text = whisper != nullptr && whisper->is_object()
                                    ? textMember(whisper->as_object(), "text")
                                    : std::string_view();
  // Times before the epoch are rejected below, so the timestamp written out is never negative.
  const auto at = core::ParseRfc3339(f.message_timestamp);
  if (to != user || from.empty() || !irc::IsLogin(login) || !eventsub::IsIdentifier(id) || !at ||
      at->time_since_epoch().count() < 0 || text.empty() || !core::ValidUtf8(text) ||
      core::CountCodePoints(text) > kMaxWhisper) {
    return std::nullopt;
  }
  // The shape of a chat line's message, written directly: a whisper has no IRC line.
  core::JsonWriter json;
  json.BeginObject()
      .Field("type", std::string_view("message"))
      .Key("message")
      .BeginObject()
      .Field("id", id)
      .Field("command", std::string_view("WHISPER"))
      .Field("channel", std::string_view())
      .Field("login", login)
      .Field("text", text)
      .Field("timestamp", static_cast<std::int64_t>(at->time_since_epoch().count()))
      .Key("tags")
      .BeginObject()
      .Field("display-name", textMember(e, "from_user_name"))
      .Field("user-id", from)
      .EndObject()
      .EndObject()
      .EndObject();
  return whisperFrame{std::string(id), json.TakeText()};
}

// One EventSub connection. read() fills `events` and consume() drains it; `done` tells consume
// that no more will come.
struct whisperHub::eventSubSocket {
  eventSubSocket(eventsub::Connection c, core::Scope reader_scope)
      : conn(std::move(c.socket)),
        welcome(std::move(c.welcome)),
        keepalive(c.keepalive),
        reader(std::move(reader_scope)) {}
  std::shared_ptr<net::WebSocket> conn;
  eventsub::Frame welcome;
  std::chrono::seconds keepalive;
  core::Scope reader;
  std::deque<std::string> events;
  bool done = false;  // the reader has ended
};

// Shared by consume and follow(). consume reads `result` only once `finished` is true.
struct whisperHub::handoff {
  bool finished = false;
  std::shared_ptr<eventSubSocket> result;  // null when the new connection failed
};

// Starts out as "connecting", so a view attached before the first dial finishes still gets a
// status.
whisperHub::whisperHub(Service& service, std::string user, core::Scope scope)
    : service_(service),
      user_(std::move(user)),
      scope_(std::move(scope)),
      status_(std::make_shared<const std::string>(
          StatusEvent("connecting", "Connecting incoming whispers"))),
      changed_(scope_.GetExecutor()) {}

// The current status goes first, so a new view learns the connection state before any whisper.
void whisperHub::attach(std::shared_ptr<whisperMember> member) {
  member->events.push_back(status_);
  member->changed.Notify();
  members_.push_back(std::move(member));
}

// True when no views remain; the caller then ends the hub.
bool whisperHub::detach(const whisperMember* member) {
  std::erase_if(members_, [&](const auto& m) { return m.get() == member; });
  return members_.empty();
}

// consume answers true only on revocation. The hub then idles until its scope ends rather than
// redialing with a credential that no longer works. Every other end (a failed dial, a closed
// socket, a refused reconnect) leads to a status broadcast, a pause and a new dial.
Task<void> whisperHub::run(std::shared_ptr<whisperHub> self) {
  auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstPause);
  for (;;) {
    if (self->scope_.Done()) co_return;
    auto connected = co_await self->connect(self->service_.cfg_.EventSubURL);
    if (connected && co_await self->consume(std::move(*connected))) {
      co_await self->scope_.Wait();
      co_return;
    }
    if (self->scope_.Done()) co_return;
    self->broadcastStatus("reconnecting",
                          "Incoming whispers reconnecting; messages during the gap cannot be "
                          "recovered");
    // Sleep answers false when the hub's scope ends, which stops the loop without another dial.
    if (!co_await self->scope_.Sleep(pause)) co_return;
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestPause);
  }
}

Task<core::Result<std::shared_ptr<whisperHub::eventSubSocket>>> whisperHub::connect(
    std::string url) {
  // Each socket gets a child scope of the hub, so close() can stop one reader without ending the
  // hub.
  auto c = co_await eventsub::Dial(scope_, std::move(url), eventsub::WhisperRules());
  if (!c) co_return c.error();
  auto s = std::make_shared<eventSubSocket>(std::move(*c), scope_.Child());
  service_.wg_.Spawn(read(shared_from_this(), s));
  co_return s;
}

Task<void> whisperHub::read(std::shared_ptr<whisperHub> self, std::shared_ptr<eventSubSocket> s) {
  // Called once for each message read. An error ends the reader. When kSocketQueue messages are
  // waiting, the reader blocks until consume pops one and notifies, which pushes back on the
  // network instead of growing the queue.
  eventsub::Hand hand = [self, s](core::Result<std::string> message) -> Task<bool> {
    if (!message) co_return false;
    while (s->events.size() >= kSocketQueue) {
      if (s->reader.Done()) co_return false;
      // changed_ is shared by every waiter in the hub. Each wakes on any Notify and rechecks its
      // own condition.
      co_await self->changed_.Wait(s->reader);
    }
    s->events.push_back(std::move(*message));
    self->changed_.Notify();
    co_return true;
  };
  co_await eventsub::Reader(s->reader, s->conn, s->keepalive, std::move(hand));
  // Lets consume's loop see the reader has ended and stop waiting.
  s->done = true;
  self->changed_.Notify();
}

// Dials the reconnect URL in the background while the old socket keeps delivering. A failed dial
// leaves `result` null.
Task<void> whisperHub::follow(std::shared_ptr<whisperHub> self, std::shared_ptr<handoff> h,
                              std::string url) {
  auto next = co_await self->connect(std::move(url));
  if (next) h->result = std::move(*next);
  h->finished = true;
  self->changed_.Notify();
}

void whisperHub::close(eventSubSocket& s) {
  s.reader.Cancel();
  eventsub::CloseNow(s.conn);
}

// Subscribes only once, on the first socket's session. After a session_reconnect handoff the new
// socket is used with no second subscribe call. Answers true only on revocation; false means the
// caller should redial.
Task<bool> whisperHub::consume(std::shared_ptr<eventSubSocket> current) {
  if (scope_.Done() || !co_await subscribe(current->welcome.session_id)) {
    close(*current);
    co_return false;
  }
  broadcastStatus("connected", "Incoming whispers connected");
  std::shared_ptr<handoff> pending;
  for (;;) {
    // The handoff is checked before the queue, so once the new socket is ready the old one is
    // closed and its remaining queued messages are not read.
    if (pending && pending->finished) {
      close(*current);
      // A failed reconnect dial returns to run(), which redials the configured URL.
      if (!pending->result) co_return false;
      current = std::move(pending->result);
      pending.reset();
      continue;
    }
    if (!current->events.empty()) {
      const std::string text = std::move(current->events.front());
      current->events.pop_front();
      changed_.Notify();  // a reader may wait for room
      // Frames that fail to decode are skipped without ending the connection.
      auto frame = eventsub::DecodeFrame(text, eventsub::WhisperRules().read_limit);
      if (!frame) continue;
      const std::string& type = frame->message_type;
      if (type == "notification") {
        if (auto w = whisperMessage(user_, *frame)) broadcastWhisper(std::move(*w));
      } else if (type == "session_reconnect") {
        // A second reconnect request while one is pending is ignored.
        if (pending) continue;
        // A reconnect URL that fails AllowedURL against the configured EventSub URL ends this
        // connection, and run() redials the configured one.
        if (!reconnectAllowed(frame->reconnect_url)) break;
        pending = std::make_shared<handoff>();
        service_.wg_.Spawn(follow(shared_from_this(), pending, frame->reconnect_url));
      } else if (type == "revocation") {
        broadcastStatus("reconnecting", "Whisper authorization revoked; sign out and log in again");
        close(*current);
        co_return true;
      } else if (type != "session_keepalive") {
        break;
      }
      continue;
    }
    if (current->done || scope_.Done()) break;
    co_await changed_.Wait(scope_);
  }
  // The follow() dial still running must finish before its socket can be closed here; otherwise
  // the new socket would be left open.
  if (pending) {
    // Its dial ends with the hub at the latest; the service outlives it.
    while (!pending->finished) co_await changed_.Wait(service_.wg_.GetScope());
    if (pending->result) close(*pending->result);
  }
  close(*current);
  co_return false;
}

bool whisperHub::reconnectAllowed(std::string_view url) const {
  return eventsub::AllowedURL(service_.cfg_.EventSubURL, url, eventsub::PathRule::kIgnored);
}

// The request is sent under the chosen session's mutex, so the session's token cannot change
// during the call. A missing credential, a failed lock or a failed verification all answer false.
Task<bool> whisperHub::subscribe(std::string sessionID) {
  auto s = co_await credential();
  if (!s) co_return false;
  auto guard = co_await s->mu.Lock(scope_);
  if (!guard) co_return false;
  std::string body = eventsub::SubscriptionBody(kWhisperType, "1", {{"user_id", user_}}, sessionID);
  HelixAnswer a =
      co_await service_.helix(scope_, *s, "POST", "/eventsub/subscriptions", std::move(body));
  co_return eventsub::VerifySubscription(a.ok, a.status, a.body, {}, eventsub::Verify::kID)
      .has_value();
}

// The view must still be open, the service must still map its key to this same session object, and
// the session must be valid, belong to the hub's user and carry the whisper scope.
Task<bool> whisperHub::active(whisperMember& m) {
  if (m.scope.Done() || service_.lookup(m.key) != m.session) co_return false;
  // Asked before every write: the lock is mostly free, and then taken without a wait.
  std::optional<core::AsyncMutex::Guard> guard = m.session->mu.TryLock();
  if (!guard) {
    auto waited = co_await m.session->mu.Lock(m.scope);
    if (!waited) co_return false;
    guard.emplace(std::move(*waited));
  }
  const Session& s = *m.session;
  co_return !s.invalid && s.user.UserID == user_ && HasScope(s.user.Scopes, kWhisperScope);
}

Task<std::shared_ptr<Session>> whisperHub::credential() {
  // A copy, because active() suspends and views can attach or detach meanwhile, which would
  // invalidate iteration over members_ itself.
  const auto members = members_;
  for (const auto& m : members) {
    if (co_await active(*m)) co_return m->session;
  }
  co_return nullptr;
}

void whisperHub::broadcastStatus(std::string_view state, std::string_view detail) {
  // status_ is replaced, not just sent, so views attached later start with the latest state.
  status_ = std::make_shared<const std::string>(StatusEvent(state, detail));
  offer(status_);
}

void whisperHub::broadcastWhisper(whisperFrame w) {
  // Drops a whisper id already seen, for example one delivered again across a reconnect. Only the
  // last kRemembered ids are kept, with the oldest forgotten first.
  if (!seen_.insert(w.id).second) return;
  order_.push_back(std::move(w.id));
  if (order_.size() > kRemembered) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  // One shared string is queued to every view, not one copy per view.
  offer(std::make_shared<const std::string>(std::move(w.text)));
}

void whisperHub::offer(const std::shared_ptr<const std::string>& event) {
  for (const auto& m : members_) {
    // The full view is cancelled and not sent this event. The others still get it.
    if (m->events.size() >= kViewQueue) {
      m->scope.Cancel();  // too slow: the view ends
      continue;
    }
    m->events.push_back(event);
    m->changed.Notify();
  }
}

// Runs for one view until its scope ends, a write fails or active() answers false. The watch task
// covers views that receive nothing.
Task<void> whisperHub::serve(std::shared_ptr<whisperMember> m, net::WebSocket& ws) {
  service_.wg_.Spawn(watch(shared_from_this(), m));
  for (;;) {
    if (!m->events.empty()) {
      // Everything queued leaves in one socket write, behind one check of the session.
      std::vector<std::string> batch;
      batch.reserve(m->events.size());
      // Events are shared between views, so each batch copies the strings before clearing the
      // queue.
      for (const auto& event : m->events) batch.push_back(*event);
      m->events.clear();
      if (!co_await active(*m) || !co_await ws.WriteAll(std::move(batch))) co_return;
      continue;
    }
    // Wait answers false once the view's scope ends, for example when offer() cancels a slow view.
    if (!co_await m->changed.Wait(m->scope)) co_return;
  }
}

Task<void> whisperHub::watch(std::shared_ptr<whisperHub> self, std::shared_ptr<whisperMember> m) {
  // A view that receives nothing still ends soon after its session does.
  for (;;) {
    auto slept = co_await m->scope.Sleep(kActiveEvery);
    if (!slept) co_return;
    // A failed check cancels the view, which wakes serve()'s Wait so the handler can clean up.
    if (!co_await self->active(*m)) m->scope.Cancel();
  }
}

// Order of checks: same origin (403), a known session (401), a session check within 15 s (401),
// the whisper scope (403), then shutdown and capacity (503) before the socket is accepted.
Task<void> Service::whispers(net::ResponseWriter& w, net::Request& r) {
  if (!sameOrigin(r)) co_return net::Error(w, "Invalid whisper origin", 403);
  auto s = lookup(r);
  if (!s) co_return net::Error(w, "Log in for whispers", 401);
  bool valid = false;
  bool granted = false;
  std::string user;
  {
    // The deadline bounds both waiting for the session lock and the check itself.
    linkedScope scope(*this, r.Scope(), kCheckDeadline);
    auto guard = co_await s->mu.Lock(scope.get());
    if (guard) valid = co_await check(scope.get(), *s, now());
    if (guard && valid) {
      granted = HasScope(s->user.Scopes, kWhisperScope);
      user = s->user.UserID;
    }
  }
  if (!valid) co_return net::Error(w, "Session expired", 401);
  if (!granted) co_return net::Error(w, "Log in again to enable whispers", 403);
  // Checked after the awaits above, since shutdown may have begun while they ran.
  if (closing_) co_return net::Error(w, "Service shutting down", 503);
  auto counted = wg_.Add();
  auto slot = whisperSlots_.TryTake();
  if (!slot) co_return net::Error(w, "Whisper capacity reached", 503);

  // A child of the service's scope, not the request's, so service shutdown ends the view.
  core::Scope view = wg_.GetScope().Child();
  // Not compressed: the window spans messages, so one sender's whisper would probe, by the
  // compressed length, the whispers of others sent before it.
  net::AcceptOptions accept{
      .socket = {.write_timeout = kWriteLimit}, .scope = view, .deflate = false};
  auto accepted = co_await net::Accept(w, r, std::move(accept));
  if (!accepted) {
    // Cancelling the view ends anything that already shares its scope.
    view.Cancel();
    co_return;
  }
  auto ws = std::make_shared<net::WebSocket>(std::move(*accepted));
  wg_.Spawn(discardBrowser(ws, view));

  auto member = std::make_shared<whisperMember>(view, sessionKey(r), s);
  // A reference into the map. An absent hub, or one whose lifetime has ended but is still in the
  // map, is replaced by a new one that starts dialing.
  std::shared_ptr<whisperHub>& registered = whisperHubs_[user];
  if (!registered || registered->Lifetime().Done()) {
    registered = std::make_shared<whisperHub>(*this, user, wg_.GetScope().Child());
    wg_.Spawn(whisperHub::run(registered));
  }
  // A copy of the pointer, because the map entry may be replaced or erased while this handler is
  // suspended in serve().
  const std::shared_ptr<whisperHub> hub = registered;
  hub->attach(member);
  co_await hub->serve(member, *ws);

  view.Cancel();
  // The hub ends with its last view. The map entry is erased only if it still points to this hub,
  // since a newer hub may have taken its place.
  if (hub->detach(member.get())) {
    hub->Lifetime().Cancel();
    if (auto it = whisperHubs_.find(user); it != whisperHubs_.end() && it->second == hub) {
      whisperHubs_.erase(it);
    }
  }
  ws->CloseNow();
}

}  // namespace murlow::auth
