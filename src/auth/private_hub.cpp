// The private hub's task: dial, subscribe, read and follow hand-offs until the hub ends.
#include "auth/private_hub.hpp"

#include <algorithm>

#include "auth/internal.hpp"
#include "auth/service.hpp"
#include "core/rfc3339.hpp"
#include "eventsub/frame.hpp"
#include "net/event_stream.hpp"

namespace murlow::auth {

namespace {

// Each of these texts becomes the detail recorded in the view state, through fail or
// invalidateLocked, when the hub stops for that reason.
constexpr std::string_view kEnded =
    "Private connection ended; earlier private events are unavailable";
constexpr std::string_view kEndpoint = "Private EventSub endpoint unavailable";
constexpr std::string_view kJoinCancelled = "Public context join cancelled; reconnect explicitly";
constexpr std::string_view kDialFailed =
    "Private moderation connection unavailable; reconnect after checking consent/role";
constexpr std::string_view kWelcomeTime = "Private welcome timestamp unavailable";
constexpr std::string_view kDisconnected =
    "Private moderation disconnected; reconnect. Earlier held messages are unavailable";
constexpr std::string_view kReplayBudget =
    "Private replay budget reached; reconnect; earlier private events unavailable";
constexpr std::string_view kReconnectTarget = "Private reconnect target unavailable";
constexpr std::string_view kReconnectFailed =
    "Private reconnect unavailable; earlier private events are unavailable";
// Returned by subscribe when the creating session is gone, its lock cannot be taken, or it is
// invalid or lacks the kind's scope.
constexpr std::string_view kConsentChanged = "private moderation consent/session changed";

}  // namespace

// One dialled socket, the welcome it opened with, and the keepalive that the reader's silence
// limit is built on. It is shared by the reader, each queued read and a hand-off, so a replaced
// connection lives until the last of them drops it.
struct autoModHub::connection {
  std::shared_ptr<net::WebSocket> socket;
  eventsub::Frame welcome;
  std::chrono::seconds keepalive;
};

// changed_ uses lifetime_'s executor, which works because lifetime_ is declared, and so
// initialised, before changed_. session_ becomes a weak reference, so the hub never keeps the
// session alive.
autoModHub::autoModHub(Service& service, std::shared_ptr<Session> session,
                       std::unique_ptr<privatefeed::State> state, core::Scope hub_scope,
                       std::optional<chatlimits::Lease> lease)
    : service_(service),
      session_(std::move(session)),
      state_(std::move(state)),
      lifetime_(std::move(hub_scope)),
      lease_(std::move(lease)),
      changed_(lifetime_.GetExecutor()) {}

std::shared_ptr<privatePeer> autoModHub::attach() {
  // With kPeers at 4, a fifth attach returns null and adds nothing.
  if (peers_.size() >= kPeers) return nullptr;
  auto peer = std::make_shared<privatePeer>(lifetime_.GetExecutor());
  peers_.push_back(peer);
  return peer;
}

void autoModHub::detach(const privatePeer* peer) {
  // Matches by address; when the list ends up empty, the hub's lifetime is cancelled even if
  // nothing was removed.
  std::erase_if(peers_, [&](const auto& p) { return p.get() == peer; });
  if (peers_.empty()) lifetime_.Cancel();
}

void autoModHub::fail(std::string_view detail) {
  // Views are woken before the cancel, so their next snapshot carries `detail`. Callers in serve
  // break out of their loop right after.
  invalidateLocked(detail);
  notifyLocked();
  lifetime_.Cancel();
}

autoModHub::encodedSnapshot autoModHub::snapshot() {
  // The lifetime can be cancelled from outside while end has not yet run; the state is then marked
  // ended before being shown.
  if (lifetime_.Done() && common().active) invalidateLocked(kEnded);
  const auto now = service_.now();
  if (state_->expire(now)) ++version_;
  // The snapshot is re-encoded only when version_ has moved. For example, with version_ and
  // encodedVersion_ both 3, every view gets the same cached string; one notifyLocked makes it 4
  // and the next call encodes again. The null check covers the first call, when both counters are
  // still 0.
  if (!encoded_.event || encodedVersion_ != version_) {
    const std::string json = state_->snapshot(now);
    encoded_ = {std::make_shared<const std::string>(net::EventStream::Frame("snapshot", json)),
                json.size()};
    encodedVersion_ = version_;
  }
  return encoded_;
}

void autoModHub::invalidateLocked(std::string_view detail) {
  state_->invalidate(detail);
  ++version_;
}

void autoModHub::notifyLocked() {
  // Bumping version_ here forces a fresh encoding even when the state itself did not report a
  // change.
  ++version_;
  for (const auto& p : peers_) {
    p->pending = true;
    p->signal.Notify();
  }
}

Task<void> autoModHub::run(std::shared_ptr<autoModHub> self) {
  // Holding `self` keeps the hub alive through serve and end. end runs after serve returns on any
  // of its co_return paths.
  co_await self->serve();
  self->end();
}

void autoModHub::end() {
  // kEnded is recorded only while the state still reports active. The registry entry is erased
  // only if it still points at this hub, because a newer hub for the same account may already have
  // replaced it.
  if (lease_) lease_->Release();
  if (common().active) invalidateLocked(kEnded);
  notifyLocked();
  lifetime_.Cancel();
  auto& registry = service_.privateRegistry(kind());
  if (auto it = registry.find(common().account); it != registry.end() && it->second.get() == this) {
    registry.erase(it);
  }
}

std::shared_ptr<autoModHub::connection> autoModHub::adopt(eventsub::Connection c) {
  return std::make_shared<connection>(
      connection{std::move(c.socket), std::move(c.welcome), c.keepalive});
}

Task<void> autoModHub::serve() {
  const std::string url = service_.cfg_.EventSubURL;
  // The configured endpoint must itself pass the same URL rule that later applies to reconnect
  // targets.
  if (!eventsub::AllowedURL(url, url, eventsub::PathRule::kCompared)) co_return fail(kEndpoint);
  // A hub holding a lease waits for a Join slot in the account's chat budget before dialling. A
  // cancelled wait ends the hub.
  if (lease_) {
    auto paced =
        co_await service_.chatBudget_.Wait(lifetime_, common().account, chatlimits::Kind::Join);
    if (!paced) co_return fail(kJoinCancelled);
  }
  auto dialled = co_await eventsub::Dial(lifetime_, url, eventsub::PrivateRules());
  if (!dialled) co_return fail(kDialFailed);
  std::shared_ptr<connection> current = adopt(std::move(*dialled));
  // The welcome's timestamp becomes common().floor. A welcome without a parseable timestamp closes
  // the socket before the hub fails.
  auto floor = core::ParseRfc3339(current->welcome.message_timestamp);
  if (!floor) {
    eventsub::CloseNow(current->socket);
    co_return fail(kWelcomeTime);
  }
  common().floor = *floor;
  {
    // A single kSubscribeDeadline (8 s) bounds all the subscriptions together. Because it comes
    // from lifetime_, ending the hub also stops them. The first failing type closes the socket and
    // fails the hub with that error's text.
    const core::Scope deadline = lifetime_.WithTimeout(kSubscribeDeadline);
    for (std::string_view type : info().types) {
      auto id = co_await subscribe(deadline, current->welcome.session_id, type);
      if (!id) {
        deadline.Cancel();
        eventsub::CloseNow(current->socket);
        co_return fail(id.error().Text());
      }
      common().subscriptions[*id] = std::string(type);
    }
    deadline.Cancel();
  }
  // The hub becomes active and wakes its views only once every type is subscribed.
  common().active = true;
  common().detail = info().live;
  notifyLocked();
  // The readers and hand-off dials run in this group, under a scope derived from lifetime_.
  core::TaskGroup workers(lifetime_);
  std::shared_ptr<handoff> pending;
  startReader(workers, current);

  for (;;) {
    if (lifetime_.Done()) break;
    // On each pass, a queued read goes first, then a finished hand-off; only when neither is ready
    // does the loop sleep on changed_.
    if (!reads_.empty()) {
      readResult r = std::move(reads_.front());
      reads_.pop_front();
      changed_.Notify();  // a reader may wait for room
      // Reads still queued from a connection replaced by a hand-off are dropped, so nothing from
      // the old socket reaches the state after the switch.
      if (r.from != current) continue;
      // An error read means the current socket closed or went silent past its limit.
      if (!r.bytes) {
        fail(kDisconnected);
        break;
      }
      if (!consume(workers, *r.bytes, pending)) break;
      continue;
    }
    if (pending && pending->finished) {
      auto next = std::move(pending->result);
      pending.reset();
      if (!next) {
        fail(kReconnectFailed);
        break;
      }
      // The new reader starts before the old socket closes. Anything the old reader still queues
      // is skipped by the check on r.from.
      std::shared_ptr<connection> previous = std::exchange(current, std::move(*next));
      startReader(workers, current);
      eventsub::CloseNow(previous->socket);
      continue;
    }
    co_await changed_.Wait(lifetime_);
  }
  // Cancelling the workers' scope stops the readers and any dial. The close must wait for all
  // workers, because they reference `current` and `pending`.
  workers.GetScope().Cancel();
  eventsub::CloseNow(current->socket);
  co_await workers.Close();
  // A hand-off that finished while the workers ended.
  if (pending && pending->finished && pending->result) {
    // A dial that completed before the cancel left an open socket in the hand-off, and nobody else
    // will close it.
    eventsub::CloseNow((*pending->result)->socket);
  }
}

bool autoModHub::consume(core::TaskGroup& workers, std::string_view bytes,
                         std::shared_ptr<handoff>& pending) {
  auto frame = eventsub::DecodeFrame(bytes, privatefeed::kFrameLimit);
  // A frame that fails to decode within kFrameLimit is skipped, and the hub goes on.
  if (!frame) return true;
  if (frame->message_type != "session_reconnect") {
    // Any other frame goes to the state. Returning common().active lets the state itself end the
    // hub.
    if (state_->observe(bytes, service_.now())) notifyLocked();
    return common().active;
  }
  // While one hand-off is in flight, further reconnect frames are ignored.
  if (pending) return true;
  switch (state_->noteReconnect(frame->message_id)) {
    case privatefeed::ReconnectID::kDuplicate:
      return true;
    case privatefeed::ReconnectID::kBudget:
      fail(kReplayBudget);
      return false;
    case privatefeed::ReconnectID::kInvalid:
      fail(kReconnectTarget);
      return false;
    case privatefeed::ReconnectID::kTaken:
      break;
  }
  // The reconnect target must pass the same rule as the configured endpoint, checked against it.
  if (!eventsub::AllowedURL(service_.cfg_.EventSubURL, frame->reconnect_url,
                            eventsub::PathRule::kCompared)) {
    fail(kReconnectTarget);
    return false;
  }
  pending = std::make_shared<handoff>();
  // The dial's result comes back through `pending` and a changed_ notify, which the loop in serve
  // picks up.
  workers.Spawn(follow(shared_from_this(), workers.GetScope(), pending, frame->reconnect_url));
  return true;
}

void autoModHub::startReader(core::TaskGroup& workers, std::shared_ptr<connection> c) {
  workers.Spawn(read(shared_from_this(), workers.GetScope(), std::move(c)));
}

Task<void> autoModHub::read(std::shared_ptr<autoModHub> self, core::Scope scope,
                            std::shared_ptr<connection> c) {
  eventsub::Hand hand = [self, scope, c](core::Result<std::string> message) -> Task<bool> {
    // Back-pressure: once kReadQueue (4) reads are waiting, the reader blocks until serve pops
    // one. Returning false once the scope has ended stops the reader. The final error result is
    // queued like any message.
    while (self->reads_.size() >= kReadQueue) {
      if (scope.Done()) co_return false;
      co_await self->changed_.Wait(scope);
    }
    if (scope.Done()) co_return false;
    self->reads_.push_back(readResult{c, std::move(message)});
    self->changed_.Notify();
    co_return true;
  };
  // For example, a welcome keepalive of 10 s lets this reader wait 15 s for the next frame.
  co_await eventsub::Reader(scope, c->socket, c->keepalive + kReadGrace, std::move(hand));
}

Task<void> autoModHub::follow(std::shared_ptr<autoModHub> self, core::Scope scope,
                              std::shared_ptr<handoff> h, std::string url) {
  auto dialled = co_await eventsub::Dial(scope, std::move(url), eventsub::PrivateRules());
  // If the hub is ending, a socket that arrives late is closed at once, and the result stays the
  // "reconnect pending" error. Every path marks the hand-off finished and wakes serve.
  if (dialled && scope.Done()) {
    eventsub::CloseNow(dialled->socket);
  } else if (dialled) {
    h->result = self->adopt(std::move(*dialled));
  } else {
    h->result = dialled.error();
  }
  h->finished = true;
  self->changed_.Notify();
}

Task<core::Result<std::string>> autoModHub::subscribe(const core::Scope& scope,
                                                      std::string sessionID,
                                                      std::string_view type) {
  const privatefeed::autoModState& c = common();
  // The same condition goes into both the request and `expected`, so VerifySubscription can check
  // that Twitch's answer matches what was asked.
  std::map<std::string, std::string> condition{{"broadcaster_user_id", c.broadcaster},
                                               {std::string(info().condition_key), c.account}};
  eventsub::Expected expected{.type = std::string(type),
                              .version = std::string(info().version),
                              .condition = condition,
                              .session_id = sessionID};
  std::string body =
      eventsub::SubscriptionBody(type, info().version, condition, expected.session_id);
  // Consent is checked again under the session's lock just before the POST, since the session may
  // have been invalidated or lost the scope after the hub was created.
  std::shared_ptr<Session> s = session_.lock();
  if (!s) co_return core::Error::New(std::string(kConsentChanged));
  auto guard = co_await s->mu.Lock(scope);
  // A failed lock reports the scope's own error when it has one.
  if (!guard) co_return scope.Err().value_or(core::Error::New(std::string(kConsentChanged)));
  if (s->invalid || !HasScope(s->user.Scopes, info().scope)) {
    co_return core::Error::New(std::string(kConsentChanged));
  }
  HelixAnswer a =
      co_await service_.helix(scope, *s, "POST", "/eventsub/subscriptions", std::move(body));
  co_return eventsub::VerifySubscription(a.ok, a.status, a.body, expected,
                                         eventsub::Verify::kIdentity);
}

}  // namespace murlow::auth
