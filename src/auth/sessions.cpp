// Browser sessions: keyed by the digest of their cookie, revalidated with Twitch, maintained
// in the background, reported by the status route and ended by logout.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "auth/scopes.hpp"
#include "auth/service.hpp"
#include "core/json_writer.hpp"
#include "core/random.hpp"
#include "net/respond.hpp"

namespace murlow::auth {

namespace {

constexpr std::size_t kMaintenanceWorkers = 16;
constexpr auto kMaintenanceDeadline = 25s;

// The scopes listed in commandPermissions, in order, before the command scopes.
constexpr std::array<std::string_view, 4> kFeaturePermissions = {
    "channel:manage:broadcast", "clips:edit", "channel:edit:commercial",
    "moderator:manage:suspicious_users"};

std::optional<core::Sha256Digest> cookieDigest(const net::Request& r) {
  auto value = r.Cookie(kSessionCookie);
  if (!value) return std::nullopt;
  return core::Sha256(*value);
}

}  // namespace

std::shared_ptr<Session> Service::lookup(const net::Request& r) {
  auto digest = cookieDigest(r);
  if (!digest) return nullptr;
  auto it = sessions_.find(*digest);
  if (it == sessions_.end()) return nullptr;
  if (now() >= it->second->expires) {
    sessions_.erase(it);
    return nullptr;
  }
  return it->second;
}

Task<bool> Service::check(const core::Scope& ctx, Session& s, Time now) {
  if (s.invalid) co_return false;
  if (now - s.validated < kRevalidateAfter) co_return true;
  Validation v = co_await validate(ctx, s.tokens.Access);
  if (!v.identity && v.status == 401) {
    Form form{{"grant_type", "refresh_token"}, {"refresh_token", s.tokens.Refresh}};
    auto fresh = co_await exchange(ctx, std::move(form));
    if (fresh) {
      s.tokens = std::move(*fresh);
      v = co_await validate(ctx, s.tokens.Access);
    }
  }
  if (v.identity && v.identity->UserID == s.user.UserID) {
    s.user = std::move(*v.identity);
    s.validated = now;
    co_return true;
  }
  s.Invalidate();
  co_return false;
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

  pruneLocked(t);
  if (sessions_.size() >= kMaxSessions) {
    net::Error(w, "session capacity reached", 503);
    co_return false;
  }
  std::shared_ptr<Session> replaced;
  if (auto old = cookieDigest(r)) {
    if (auto it = sessions_.find(*old); it != sessions_.end()) {
      replaced = std::move(it->second);
      sessions_.erase(it);
    }
  }
  sessions_.emplace(core::Sha256(token), std::move(s));

  if (replaced) {
    // Views still holding the old session end at their next check.
    auto guard = co_await replaced->mu.Lock(r.Scope());
    replaced->Invalidate();
  }
  cookie(w, kSessionCookie, token, static_cast<int>(kSessionLifetime.count()));
  co_return true;
}

void Service::pruneLocked(Time now) {
  std::erase_if(pending_, [now](const auto& entry) { return entry.second.expires <= now; });
  std::erase_if(sessions_, [now](const auto& entry) { return entry.second->expires <= now; });
}

Task<void> Service::maintain(Time now) {
  pruneLocked(now);
  std::vector<std::pair<core::Sha256Digest, std::shared_ptr<Session>>> queue(sessions_.begin(),
                                                                             sessions_.end());
  if (queue.empty()) co_return;
  const core::Scope& life = wg_.GetScope();
  std::size_t next = 0;
  auto worker = [&]() -> Task<void> {
    while (!life.Done() && next < queue.size()) {
      auto [digest, s] = queue[next++];
      core::Scope scope = life.WithTimeout(kMaintenanceDeadline);
      auto guard = co_await s->mu.Lock(scope);
      if (!guard) continue;
      const bool ok = co_await check(scope, *s, now);
      guard->Unlock();
      if (ok) continue;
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

Task<void> Service::status(net::ResponseWriter& w, net::Request& r, const core::Scope& ctx) {
  boost::json::object out;
  out["enabled"] = HasAppCredentials();
  out["authenticated"] = false;
  out["loginURL"] = origin_ + "/api/auth/login";
  if (auto s = lookup(r)) {
    auto guard = co_await s->mu.Lock(ctx);
    bool ok = false;
    if (guard) ok = co_await check(ctx, *s, now());
    if (!ok) {
      cookie(w, kSessionCookie, "", -1);
    } else {
      const std::vector<std::string>& granted = s->user.Scopes;
      auto has = [&](std::string_view scope) { return HasScope(granted, scope); };
      out["authenticated"] = true;
      out["login"] = s->user.Login;
      out["userID"] = s->user.UserID;
      out["csrf"] = s->csrf;
      out["whispersEnabled"] = has("user:manage:whispers");
      out["personalChatEnabled"] = has("chat:read") && has("chat:edit");
      out["followsEnabled"] = has("user:read:follows");
      out["chattersEnabled"] = has("moderator:read:chatters");
      out["emotesEnabled"] = has("user:read:emotes");
      out["predictionsEnabled"] =
          has("channel:manage:predictions") || has("channel:read:predictions");
      out["predictionsManageEnabled"] = has("channel:manage:predictions");
      out["pollsEnabled"] = has("channel:manage:polls") || has("channel:read:polls");
      out["pollsManageEnabled"] = has("channel:manage:polls");
      out["suspiciousEnabled"] = has("moderator:read:suspicious_users");
      out["suspiciousManageEnabled"] = has("moderator:manage:suspicious_users");
      out["userFeedbackEnabled"] = has("user:read:chat");
      out["chatContextEnabled"] = has("user:read:chat");
      out["automodEnabled"] = has("moderator:manage:automod");
      out["moderationReadEnabled"] = has("user:read:moderated_channels");
      boost::json::array permissions;
      for (std::string_view scope : kFeaturePermissions) {
        if (has(scope)) permissions.emplace_back(scope);
      }
      for (std::string_view scope : kCommandScopes) {
        if (has(scope)) permissions.emplace_back(scope);
      }
      out["commandPermissions"] = std::move(permissions);
    }
  }
  net::WriteJSON(w, 200, core::JsonBody(out));
}

Task<void> Service::logout(net::ResponseWriter& w, net::Request& r, const core::Scope& ctx) {
  if (!sameOrigin(r)) {
    net::Error(w, "invalid origin", 403);
    co_return;
  }
  if (auto s = lookup(r)) {
    auto guard = co_await s->mu.Lock(ctx);
    if (!guard) co_return;  // the request has ended
    if (!core::ConstantTimeEqual(r.Header().Get("X-CSRF-Token"), s->csrf)) {
      net::Error(w, "invalid session request", 403);
      co_return;
    }
    if (auto it = sessions_.find(*cookieDigest(r)); it != sessions_.end() && it->second == s) {
      sessions_.erase(it);
    }
    s->Invalidate();
  }
  cookie(w, kSessionCookie, "", -1);
  w.WriteHeader(204);
}

}  // namespace murlow::auth
