// Browser sessions: keyed by the digest of their cookie, revalidated with Twitch, maintained
// in the background, reported by the status route and ended by logout.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "auth/internal.hpp"
#include "auth/scopes.hpp"
#include "auth/service.hpp"
#include "core/json_writer.hpp"
#include "core/random.hpp"
#include "net/respond.hpp"

namespace murlow::auth {

using namespace std::chrono_literals;

namespace {

// The number of sessions revalidated at once by maintain; fewer workers start when the queue is
// shorter.
constexpr std::size_t kMaintenanceWorkers = 16;
// Each session's lock wait and check during maintenance gets its own scope with this timeout, so
// one slow Twitch call cannot hold a worker past it.
constexpr auto kMaintenanceDeadline = 25s;

// The scopes listed in commandPermissions, in order, before the command scopes.
constexpr std::array<std::string_view, 4> kFeaturePermissions = {
    "channel:manage:broadcast", "clips:edit", "channel:edit:commercial",
    "moderator:manage:suspicious_users"};

// Sessions are stored under the SHA-256 of the cookie value, not the value itself; a request
// without the cookie yields no key, and lookup then returns null.
std::optional<core::Sha256Digest> cookieDigest(const net::Request& r) {
  auto value = r.Cookie(kSessionCookie);
  if (!value) return std::nullopt;
  return core::Sha256(*value);
}

// What the granted scopes let the browser offer.
void addFeatures(boost::json::object& out, const std::vector<std::string>& granted) {
  // Each flag tests the scopes of the last successful validation, so a scope missing from a later
  // validation turns its flag off at the next status call.
  auto has = [&](std::string_view scope) { return HasScope(granted, scope); };
  out["whispersEnabled"] = has("user:manage:whispers");
  out["personalChatEnabled"] = has("chat:read") && has("chat:edit");
  out["followsEnabled"] = has("user:read:follows");
  out["chattersEnabled"] = has("moderator:read:chatters");
  out["emotesEnabled"] = has("user:read:emotes");
  // The read flag accepts either the manage or the read scope, while the manage flag needs the
  // manage scope; with only "channel:read:predictions" granted this gives true and false, and
  // polls work the same way.
  out["predictionsEnabled"] = has("channel:manage:predictions") || has("channel:read:predictions");
  out["predictionsManageEnabled"] = has("channel:manage:predictions");
  out["pollsEnabled"] = has("channel:manage:polls") || has("channel:read:polls");
  out["pollsManageEnabled"] = has("channel:manage:polls");
  out["suspiciousEnabled"] = has("moderator:read:suspicious_users");
  out["suspiciousManageEnabled"] = has("moderator:manage:suspicious_users");
  out["userFeedbackEnabled"] = has("user:read:chat");
  out["chatContextEnabled"] = has("user:read:chat");
  out["automodEnabled"] = has("moderator:manage:automod");
  out["moderationReadEnabled"] = has("user:read:moderated_channels");
  // Granted feature scopes come first, then granted command scopes, each in its array's order.
  boost::json::array permissions;
  for (std::string_view scope : kFeaturePermissions) {
    if (has(scope)) permissions.emplace_back(scope);
  }
  for (std::string_view scope : kCommandScopes) {
    if (has(scope)) permissions.emplace_back(scope);
  }
  out["commandPermissions"] = std::move(permissions);
}

}  // namespace

std::optional<core::Sha256Digest> Service::sessionKey(const net::Request& r) {
  return cookieDigest(r);
}

std::shared_ptr<Session> Service::lookup(const net::Request& r) {
  return lookup(cookieDigest(r));
}

// An expired session is erased at the first lookup past its expiry, so no caller gets one after
// kSessionLifetime even before pruning runs.
std::shared_ptr<Session> Service::lookup(const std::optional<core::Sha256Digest>& key) {
  if (!key) return nullptr;
  auto it = sessions_.find(*key);
  if (it == sessions_.end()) return nullptr;
  if (now() >= it->second->expires) {
    sessions_.erase(it);
    return nullptr;
  }
  return it->second;
}

// Runs with s.mu held. Within kRevalidateAfter of the last success it answers true without a call;
// a 401 leads to one refresh exchange and a second validation, and any other failure ends the
// session for good.
Task<bool> Service::check(const core::Scope& scope, Session& s, Time now) {
  if (s.invalid) co_return false;
  if (now - s.validated < kRevalidateAfter) co_return true;
  Validation v = co_await validate(scope, s.tokens.Access);
  if (!v.identity && v.status == 401) {
    Form form{{"grant_type", "refresh_token"}, {"refresh_token", s.tokens.Refresh}};
    auto fresh = co_await exchange(scope, std::move(form));
    if (fresh) {
      s.tokens = std::move(*fresh);
      v = co_await validate(scope, s.tokens.Access);
    }
  }
  // Comparing user IDs stops a refreshed token from moving the session to another account.
  if (v.identity && v.identity->UserID == s.user.UserID) {
    s.user = std::move(*v.identity);
    s.validated = now;
    co_return true;
  }
  s.Invalidate();
  co_return false;
}

// False when the request's cookie no longer maps to this session, as after logout or a newer
// sign-in, so no Twitch call is made for it.
Task<bool> Service::stillCurrent(const core::Scope& scope, Session& s, const net::Request& r) {
  if (lookup(r).get() != &s) co_return false;
  co_return co_await check(scope, s, now());
}

// The lock is taken before the re-check, so the returned guard covers a session known to be
// current; nullopt when the lock wait ended with the scope or the session is no longer current.
Task<std::optional<core::AsyncMutex::Guard>> Service::holdCurrent(const core::Scope& scope,
                                                                  Session& s,
                                                                  const net::Request& r) {
  auto guard = co_await s.mu.Lock(scope);
  if (!guard || !co_await stillCurrent(scope, s, r)) co_return std::nullopt;
  co_return std::move(*guard);
}

Task<bool> Service::establishSession(net::ResponseWriter& w, const net::Request& r, Tokens tokens,
                                     Identity identity) {
  const std::string token = core::randomValue();
  auto s = std::make_shared<Session>();
  s->tokens = std::move(tokens);
  s->user = std::move(identity);
  s->csrf = core::randomValue();
  const Time t = now();
  s->expires = t + kSessionLifetime;
  s->validated = t;
  // Order rises with each new session, which makeRoomFor uses to find the account's oldest.
  s->order = ++started_;

  // Every change to the map from here to the emplace happens with no await in between.
  pruneLocked(t);
  std::vector<std::shared_ptr<Session>> ended = makeRoomFor(s->user.UserID, r);
  // If the account was at its limit, makeRoomFor removed one session and the map is below the cap
  // here.
  if (sessions_.size() >= kMaxSessions) {
    // Nothing was taken out: the account had room of its own.
    net::Error(w, "session capacity reached", 503);
    co_return false;
  }
  // The browser's previous session is replaced, not kept beside the new one.
  if (auto old = cookieDigest(r)) {
    if (auto it = sessions_.find(*old); it != sessions_.end()) {
      ended.push_back(std::move(it->second));
      sessions_.erase(it);
    }
  }
  sessions_.emplace(core::Sha256(token), std::move(s));

  // Old sessions are invalidated under their own locks, so a Twitch call still running for one
  // finishes before its tokens are dropped.
  for (const auto& gone : ended) {
    // Views still holding the old session end at their next check.
    auto guard = co_await gone->mu.Lock(r.Scope());
    gone->Invalidate();
  }
  cookie(w, kSessionCookie, token, static_cast<int>(kSessionLifetime.count()));
  co_return true;
}

// Counts the account's sessions other than the browser's own; at kMaxAccountSessions or more, only
// the lowest order is removed and returned. With a limit of 3 and 3 held, the oldest goes and the
// new one makes 3 again.
std::vector<std::shared_ptr<Session>> Service::makeRoomFor(const std::string& account,
                                                           const net::Request& r) {
  // The browser's own session leaves anyway and is not counted.
  const std::optional<core::Sha256Digest> own = cookieDigest(r);
  auto [held, oldest] = OldestOf(
      sessions_,
      [&](const auto& entry) {
        return entry.second->user.UserID == account && !(own && entry.first == *own);
      },
      [](const auto& entry) { return entry.second->order; });
  std::vector<std::shared_ptr<Session>> out;
  if (held < kMaxAccountSessions) return out;
  out.push_back(std::move(oldest->second));
  sessions_.erase(oldest);
  return out;
}

void Service::pruneLocked(Time now) {
  // An entry whose expiry equals now is dropped, matching lookup's >= test.
  std::erase_if(pending_, [now](const auto& entry) { return entry.second.expires <= now; });
  std::erase_if(sessions_, [now](const auto& entry) { return entry.second->expires <= now; });
}

Task<void> Service::maintain(Time now) {
  pruneLocked(now);
  // Working from a copy lets workers erase from sessions_ while the queue is walked.
  std::vector<std::pair<core::Sha256Digest, std::shared_ptr<Session>>> queue(sessions_.begin(),
                                                                             sessions_.end());
  if (queue.empty()) co_return;
  const core::Scope& life = wg_.GetScope();
  std::size_t next = 0;
  auto worker = [&]() -> Task<void> {
    while (!life.Done() && next < queue.size()) {
      // Each worker takes the next entry and advances the shared index, so every session is
      // checked by one worker.
      auto [digest, s] = queue[next++];
      core::Scope scope = life.WithTimeout(kMaintenanceDeadline);
      auto guard = co_await s->mu.Lock(scope);
      // A lock that fails on the deadline or shutdown skips the session but keeps it.
      if (!guard) continue;
      const bool ok = co_await check(scope, *s, now);
      guard->Unlock();
      if (ok) continue;
      // Erased only if the digest still maps to this very session, so a session stored under the
      // same digest meanwhile survives.
      if (auto it = sessions_.find(digest); it != sessions_.end() && it->second == s) {
        sessions_.erase(it);
      }
    }
  };
  core::TaskGroup workers(life);
  for (std::size_t i = 0; i < std::min(kMaintenanceWorkers, queue.size()); ++i) {
    workers.Spawn(worker());
  }
  co_await workers.Wait();
}

// Always answers 200; a session that fails its check has its cookie cleared, and the features are
// reported only with a good one.
Task<void> Service::status(net::ResponseWriter& w, net::Request& r, const core::Scope& scope) {
  boost::json::object out;
  out["enabled"] = HasAppCredentials();
  out["authenticated"] = false;
  out["loginURL"] = origin_ + "/api/auth/login";
  if (auto s = lookup(r)) {
    auto guard = co_await s->mu.Lock(scope);
    bool ok = false;
    if (guard) ok = co_await check(scope, *s, now());
    if (ok) {
      out["authenticated"] = true;
      out["login"] = s->user.Login;
      out["userID"] = s->user.UserID;
      out["csrf"] = s->csrf;
      addFeatures(out, s->user.Scopes);
    } else {
      cookie(w, kSessionCookie, "", -1);
    }
  }
  net::WriteJSON(w, 200, core::JsonBody(out));
}

Task<void> Service::logout(net::ResponseWriter& w, net::Request& r, const core::Scope& scope) {
  // The origin check comes before any lookup, and the CSRF header is compared under the session's
  // lock.
  if (!sameOrigin(r)) co_return net::Error(w, "invalid origin", 403);
  if (auto s = lookup(r)) {
    auto guard = co_await s->mu.Lock(scope);
    if (!guard) co_return;  // the request has ended
    if (!core::ConstantTimeEqual(r.Header().Get("X-CSRF-Token"), s->csrf)) {
      co_return net::Error(w, "invalid session request", 403);
    }
    // The digest exists here because lookup found the session by it.
    if (auto it = sessions_.find(*cookieDigest(r)); it != sessions_.end() && it->second == s) {
      sessions_.erase(it);
    }
    s->Invalidate();
  }
  // The cookie is cleared and 204 sent even when no session matched.
  cookie(w, kSessionCookie, "", -1);
  w.WriteHeader(204);
}

}  // namespace murlow::auth
