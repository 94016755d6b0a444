// "GET /api/auth/{automod,suspicious,user-holds,chat-context}/events": a signed-in view's
// stream of snapshots of its account's private hub for one channel.
#include <string>

#include "auth/command_grammar.hpp"
#include "auth/internal.hpp"
#include "auth/private_hub.hpp"
#include "auth/service.hpp"
#include "core/random.hpp"
#include "net/event_stream.hpp"
#include "net/respond.hpp"

namespace murlow::auth {

using namespace std::chrono_literals;

namespace {

using privatefeed::Kind;

// A total over all four registries, not per kind.
constexpr std::size_t kMaxHubs = 16;
// Passed to countRequest with the session's AutoMod window fields, which every private kind
// shares.
constexpr int kWindowRequests = 12;
constexpr auto kCheckDeadline = 15s;
// Every 2 s the stream rechecks the session and resends the hub's snapshot.
constexpr auto kHeartbeat = 2s;
constexpr auto kWriteLimit = 5s;

const core::Error ErrShuttingDown{"Service shutting down"};
const core::Error ErrHubCapacity{"private moderation capacity reached; reconnect later"};
const core::Error ErrOtherView{
    "Close the other account/channel private moderation view before reconnecting (four tabs "
    "maximum)"};

const core::Error ErrSnapshotCapacity{"private snapshot capacity exceeded"};

// Writes one snapshot event; an error ends the stream.
Task<core::Result<void>> writeAutoModSnapshot(net::EventStream& events, std::string_view json) {
  // Oversized JSON is refused before sending; the error ends the stream and the caller logs it.
  if (json.size() > privatefeed::kSnapshotLimit) co_return ErrSnapshotCapacity;
  co_return co_await events.Send("snapshot", json);
}

// The hub's shared snapshot, as writeAutoModSnapshot writes one.
Task<core::Result<void>> writeAutoModSnapshot(net::EventStream& events,
                                              autoModHub::encodedSnapshot snapshot) {
  if (snapshot.json > privatefeed::kSnapshotLimit) co_return ErrSnapshotCapacity;
  co_return co_await events.SendFrame(std::move(snapshot.event));
}

}  // namespace

Service::privateHubs& Service::privateRegistry(Kind kind) {
  // AutoMod has no return inside the switch and falls through to autoModHubs_ below.
  switch (kind) {
    case Kind::kSuspicious:
      return suspiciousHubs_;
    case Kind::kUserHolds:
      return userHoldHubs_;
    case Kind::kChatContext:
      return chatContextHubs_;
    case Kind::kAutoMod:
      break;
  }
  return autoModHubs_;
}

core::Result<Service::privateAttach> Service::privateHubKindFor(const std::shared_ptr<Session>& s,
                                                                const std::string& account,
                                                                const std::string& channel,
                                                                const std::string& broadcaster,
                                                                Kind kind) {
  // No new or joined hubs while the service is closing.
  if (closing_) return ErrShuttingDown;
  privateHubs& registry = privateRegistry(kind);
  // A hub whose lifetime is done is dropped first, so the lookup below builds a fresh one for the
  // account.
  if (auto it = registry.find(account); it != registry.end() && it->second->lifetime().Done()) {
    registry.erase(it);
  }
  std::shared_ptr<autoModHub> hub;
  bool created = false;
  if (auto it = registry.find(account); it != registry.end()) {
    hub = it->second;
  } else {
    // The cap counts all four registries, so 16 hubs in total exist whatever their kinds.
    const std::size_t hubs = autoModHubs_.size() + suspiciousHubs_.size() + userHoldHubs_.size() +
                             chatContextHubs_.size();
    if (hubs >= kMaxHubs) return ErrHubCapacity;
    std::optional<chatlimits::Lease> lease;
    // Only chat-context hubs take one unit of the account's chat budget; its error is returned as
    // is, and the lease moves into the hub.
    if (kind == Kind::kChatContext) {
      auto taken = chatBudget_.Acquire(account, 1);
      if (!taken) return taken.error();
      lease = std::move(*taken);
    }
    auto state =
        privatefeed::State::New(kind, account, channel, broadcaster, core::randomValue(), now());
    // Every kind but suspicious starts with its kind's "connecting" detail.
    if (kind != Kind::kSuspicious) state->common().detail = privatefeed::Info(kind).connecting;
    hub = std::make_shared<autoModHub>(*this, s, std::move(state), wg_.GetScope().Child(),
                                       std::move(lease));
    registry[account] = hub;
    created = true;
  }
  std::shared_ptr<privatePeer> peer;
  // Only the session that created the hub may attach, and only for the same channel and
  // broadcaster; any other view gets ErrOtherView.
  if (hub->createdBy(s) && hub->common().channel == channel &&
      hub->common().broadcaster == broadcaster) {
    peer = hub->attach();
  }
  if (!peer) return ErrOtherView;
  // The hub's run task is spawned once, on the call that built it, after its first view attached.
  if (created) wg_.Spawn(autoModHub::run(hub));
  return privateAttach{std::move(hub), std::move(peer)};
}

Task<void> Service::autoModEvents(net::ResponseWriter& w, net::Request& r) {
  return privateEvents(w, r, false);
}

Task<void> Service::suspiciousEvents(net::ResponseWriter& w, net::Request& r) {
  return privateEvents(w, r, true);
}

Task<void> Service::privateEvents(net::ResponseWriter& w, net::Request& r, bool suspicious) {
  return privateEventsKind(w, r, suspicious ? Kind::kSuspicious : Kind::kAutoMod);
}

Task<void> Service::userHoldEvents(net::ResponseWriter& w, net::Request& r) {
  return privateEventsKind(w, r, Kind::kUserHolds);
}

Task<void> Service::chatContextEvents(net::ResponseWriter& w, net::Request& r) {
  return privateEventsKind(w, r, Kind::kChatContext);
}

Task<void> Service::privateEventsKind(net::ResponseWriter& w, net::Request& r, Kind kind) {
  // Set first so every refusal below carries no-store too.
  w.Header().Set("Cache-Control", "no-store");
  const std::string_view consent = privatefeed::Info(kind).scope;
  // An Origin header, when sent, must equal origin_, and cross-site fetch metadata is refused.
  if ((r.Header().Has("Origin") && r.Header().Get("Origin") != origin_) ||
      r.Header().Get("Sec-Fetch-Site") == "cross-site") {
    co_return net::Error(w, "Use a same-origin private view", 403);
  }
  const net::QueryValues& query = r.Query();
  const auto& channels = query.Values("channel");
  if (query.size() != 1 || channels.size() != 1 || !validLogin(channels.front()) || !sameHost(r)) {
    co_return net::Error(w, "Choose a same-origin channel", 400);
  }
  const std::string channel = channels.front();
  std::shared_ptr<Session> s = lookup(r);
  if (!s) co_return net::Error(w, "Log in for private moderation", 401);
  auto counted = wg_.Add();

  bool valid = false;
  bool found = false;
  bool limited = false;
  std::string account;
  std::optional<std::string> broadcaster;
  {
    // Session checks run under a 15 s deadline and leave the lock scope before the stream starts.
    linkedScope scope(*this, r.Scope(), kCheckDeadline);
    auto guard = co_await s->mu.Lock(scope.get());
    // The session is looked up again under the lock, so one replaced while waiting counts as
    // changed.
    if (guard && lookup(r) == s) valid = co_await check(scope.get(), *s, now());
    if (valid) {
      found = HasScope(s->user.Scopes, consent);
      account = s->user.UserID;
    }
    if (valid && found) {
      // Attempts are counted only for a valid, consented session, and a limited attempt skips
      // channel resolution.
      limited = !countRequest(s->autoModWindow, s->autoModRequests, kWindowRequests, now());
    }
    if (valid && found && !limited) broadcaster = co_await resolveUser(scope.get(), *s, channel);
  }
  if (!valid) co_return net::Error(w, "Session changed", 401);
  if (!found) co_return net::Error(w, "Grant " + std::string(consent) + " consent", 403);
  if (limited) {
    w.Header().Set("Retry-After", "60");
    co_return net::Error(w, "Wait before reconnecting private moderation", 429);
  }
  // A broadcaster that did not resolve, or is not numeric, ends with 502.
  if (!broadcaster || !numericID(*broadcaster)) {
    co_return net::Error(w, "Channel identity unavailable", 502);
  }

  auto attached = privateHubKindFor(s, account, channel, *broadcaster, kind);
  // The stream opens even when attaching fails, so the view gets an Unavailable snapshot naming
  // the reason rather than an HTTP error.
  net::EventStream events(w, kWriteLimit);
  if (!attached) {
    auto sent = co_await writeAutoModSnapshot(
        events,
        privatefeed::Unavailable(kind, account, channel, *broadcaster, attached.error().Text()));
    co_return net::LogUnsent("private refusal stream", sent);
  }
  const std::shared_ptr<autoModHub> hub = attached->first;
  const std::shared_ptr<privatePeer> peer = attached->second;
  co_await privateStream(events, r, s, *hub, *peer);
  // Detached once privateStream returns for any reason.
  hub->detach(peer.get());
}

Task<void> Service::privateStream(net::EventStream& events, const net::Request& r,
                                  const std::shared_ptr<Session>& s, autoModHub& hub,
                                  privatePeer& peer) {
  // The account is fixed from the hub, so a session that switched accounts fails every
  // non-heartbeat update.
  const std::string_view consent = hub.info().scope;
  const std::string account = hub.common().account;
  linkedScope stream(*this, r.Scope(), std::nullopt);
  // Whether the view's session may still see the hub; `sameAccount` for all but heartbeats.
  // Whether the view's session may still see the hub, then a snapshot written; false ends the
  // view, as does the hub's last snapshot. Heartbeats do not compare the account.
  auto update = [&](bool sameAccount) -> Task<bool> {
    bool allowed = false;
    {
      auto guard = co_await s->mu.Lock(stream.get());
      allowed = guard && lookup(r) == s && !s->invalid && HasScope(s->user.Scopes, consent) &&
                (!sameAccount || s->user.UserID == account);
    }
    if (!allowed) co_return false;
    // A hub that ended while this waited for the lock gets its last snapshot now.
    const bool ended = hub.lifetime().Done();
    const autoModHub::encodedSnapshot snapshot = hub.snapshot();
    auto sent = co_await writeAutoModSnapshot(events, snapshot);
    net::LogUnsent("private stream", sent);
    // False when the send failed or the hub had ended, which ends the loop.
    co_return sent.has_value() && !ended;
  };
  // The first snapshot also requires the same account.
  const bool first = co_await update(true);
  if (!first) co_return;
  auto heartbeat = core::Scope::Clock::now() + kHeartbeat;
  for (;;) {
    if (stream.get().Done()) co_return;
    // An ended hub gets one final snapshot, then the view ends.
    if (hub.lifetime().Done()) {
      co_await update(true);
      co_return;
    }
    // Heartbeats are checked before pending signals, so a busy hub still gets its periodic session
    // check.
    if (core::Scope::Clock::now() >= heartbeat) {
      heartbeat = core::Scope::Clock::now() + kHeartbeat;
      const bool beat = co_await update(false);
      if (!beat) co_return;
      continue;
    }
    if (peer.pending) {
      // Cleared before the update, so a signal that arrives during the send sets it again and is
      // seen on the next pass.
      peer.pending = false;
      // Public context changes often; its views take the heartbeat only.
      if (hub.kind() == Kind::kChatContext) continue;
      const bool woken = co_await update(true);
      if (!woken) co_return;
      continue;
    }
    // Wakes on a hub signal, at the heartbeat deadline, or when the stream's scope ends.
    co_await peer.signal.Wait(stream.get().WithDeadline(heartbeat));
  }
}

}  // namespace murlow::auth
