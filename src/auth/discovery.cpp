// Two read-only views of the account: channel discovery (followed channels, followed streams
// that are live, the chatters of a channel the user moderates) and the emotes the account may
// use. Each page is checked whole before it is passed on, and both are rate-limited per
// session; Twitch's own rate limit, seen on any call of the session, holds discovery back
// until Twitch's reset time.
#include "auth/broadcast_checks.hpp"
#include "auth/command_grammar.hpp"
#include "auth/internal.hpp"
#include "auth/service.hpp"
#include "core/json_writer.hpp"
#include "net/respond.hpp"

namespace murlow::auth {

using namespace std::chrono_literals;

namespace {

// Per-session request budgets that countRequest applies to each session's own window.
constexpr int kDiscoveryRequests = 20;
constexpr int kEmoteRequests = 60;
constexpr auto kShortestPause = 60s;

// The larger of a minute and the time until Twitch's reset, in whole seconds plus one.
std::string discoveryRetryAfter(Time retryAt, Time now) {
  // duration_cast truncates, so the +1 rounds up. A reset 12.3 seconds away gives 13, raised to
  // 60. One 90.5 seconds away gives 91. A reset already past gives at most 1, so 60.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(retryAt - now).count() + 1;
  return std::to_string(std::max<std::int64_t>(kShortestPause.count(), left));
}

// Maps a Twitch status to the client's answer. A 429 carries a Retry-After from the session's
// discoveryRetryAt, and any status other than 401, 403 or 429 becomes 502.
void discoveryError(net::ResponseWriter& w, int status, const Session& s, Time now) {
  switch (status) {
    case 401:
      return net::Error(w, "Session expired; log in again", 401);
    case 403:
      return net::Error(w, "Missing Twitch read permission or broadcaster/moderator role", 403);
    case 429:
      w.Header().Set("Retry-After", discoveryRetryAfter(s.discoveryRetryAt, now));
      return net::Error(w, "Twitch rate limit; wait before refreshing", 429);
    default:
      return net::Error(w, "Twitch discovery unavailable; try again later", 502);
  }
}

// Exact, case-sensitive match of the three kind names.
std::optional<discoveryKind> kindOf(std::string_view kind) {
  if (kind == "followed") return discoveryKind::kFollowed;
  if (kind == "live") return discoveryKind::kLive;
  if (kind == "chatters") return discoveryKind::kChatters;
  return std::nullopt;
}

// Empty title or category and zero viewers are left out of an item, so a live stream with 0
// viewers has no `viewers` field.
std::string pageBody(const discoveryPage& page, std::string_view account, std::string_view channel,
                     std::string_view kind, std::int64_t at) {
  core::JsonWriter j;
  j.BeginObject().Field("accountID", account).Field("after", page.after).Field("channel", channel);
  j.Key("items").BeginArray();
  for (const discoveryItem& item : page.items) {
    j.BeginObject().Field("id", item.id).Field("login", item.login).Field("name", item.name);
    if (!item.title.empty()) j.Field("title", item.title);
    if (!item.category.empty()) j.Field("category", item.category);
    if (item.viewers != 0) j.Field("viewers", item.viewers);
    j.EndObject();
  }
  j.EndArray().Field("kind", kind).Field("observedAt", at).Field("total", page.total).EndObject();
  return j.TakeBody();
}

std::string emoteBody(const emotePage& page) {
  // Reserves about 200 bytes per emote plus 64 for the wrapper.
  core::JsonWriter j(page.emotes.size() * 200 + 64);
  j.BeginObject().Key("emotes").BeginArray();
  for (const accountEmote& e : page.emotes) {
    j.BeginObject()
        .Field("code", e.code)
        .Field("url", e.url)
        .Field("staticUrl", e.staticUrl)
        .Field("source", "Twitch")
        .Field("animated", e.animated)
        .Field("zeroWidth", false)
        .EndObject();
  }
  j.EndArray().Field("after", page.after).EndObject();
  return j.TakeBody();
}

}  // namespace

Task<void> Service::discovery(net::ResponseWriter& w, net::Request& r, const core::Scope& scope) {
  if (!sameHost(r)) co_return net::Error(w, "Invalid request host", 403);
  const net::QueryValues& q = r.Query();
  bool valid = true;
  // Every key must be kind, channel or after and carry exactly one value, so a repeated key fails
  // the query.
  for (const auto& entry : q) {
    valid = valid && (entry.key == "kind" || entry.key == "channel" || entry.key == "after") &&
            entry.values.size() == 1;
  }
  const std::string_view kindName = q.Get("kind");
  const std::string channel(q.Get("channel")), after(q.Get("after"));
  const auto kind = kindOf(kindName);
  const bool chatters = kind == discoveryKind::kChatters;
  // Chatters needs a valid channel login; the other kinds must have no channel.
  if (!valid || !kind || !validCursor(after) ||
      (chatters ? !validLogin(channel) : !channel.empty())) {
    co_return net::Error(w, "Invalid discovery query", 400);
  }
  std::shared_ptr<Session> s = lookup(r);
  if (!s) co_return net::Error(w, "Log in to load channel discovery", 401);
  auto held = co_await holdCurrent(scope, *s, r);
  if (!held) co_return net::Error(w, "Session expired; log in again", 401);
  const std::string consent = chatters ? "moderator:read:chatters" : "user:read:follows";
  if (!HasScope(s->user.Scopes, consent)) {
    co_return net::Error(w, "Grant " + consent + " to load this list", 403);
  }
  const Time t = now();
  // Blocked while Twitch's reset time is ahead or the session's window is full. When only the
  // local window is full, the reset time is past and Retry-After comes out as 60.
  if (t < s->discoveryRetryAt ||
      !countRequest(s->discoveryWindow, s->discoveryRequests, kDiscoveryRequests, t)) {
    w.Header().Set("Retry-After", discoveryRetryAfter(s->discoveryRetryAt, t));
    co_return net::Error(w, "Discovery rate limit; wait before refreshing", 429);
  }
  net::QueryValues query;
  query.Set("first", "100");
  if (!after.empty()) query.Set("after", after);
  // Live streams use the followed-streams path. Chatters replaces the path below.
  std::string path = *kind == discoveryKind::kFollowed ? "/channels/followed" : "/streams/followed";
  if (chatters) {
    userLookup owner = co_await lookupUser(scope, *s, channel);
    // A failed or non-200 user lookup is reported through the same status mapping as the Helix
    // call.
    if (!owner.ok || owner.status != 200) co_return discoveryError(w, owner.status, *s, now());
    if (owner.id.empty()) co_return net::Error(w, "Channel unavailable", 404);
    query.Set("broadcaster_id", owner.id);
    // The session user is named as moderator, so Twitch's 403 when they do not moderate the
    // channel maps to the role message.
    query.Set("moderator_id", s->user.UserID);
    path = "/chat/chatters";
  } else {
    query.Set("user_id", s->user.UserID);
  }
  HelixAnswer a = co_await helix(scope, *s, "GET", path + "?" + query.Encode());
  if (!a.ok || a.status != 200) co_return discoveryError(w, a.status, *s, now());
  auto page = decodeDiscovery(a.body, *kind);
  if (!page) co_return net::Error(w, "Invalid discovery response", 502);
  // The channel is echoed only for chatters, and observedAt is the service clock in milliseconds.
  net::WriteJSON(
      w, 200,
      pageBody(*page, s->user.UserID, chatters ? channel : "", kindName, clock_.NowMillis()));
}

Task<void> Service::emotes(net::ResponseWriter& w, net::Request& r, const core::Scope& scope) {
  if (!sameHost(r)) co_return net::Error(w, "Invalid request host", 403);
  const net::QueryValues& q = r.Query();
  bool valid = true;
  // Unlike discovery, repeated keys are not refused here; only unknown keys are.
  for (const auto& entry : q) valid = valid && (entry.key == "channel" || entry.key == "after");
  const std::string channel(q.Get("channel")), after(q.Get("after"));
  if (!valid || (!channel.empty() && !validLogin(channel)) || !validCursor(after)) {
    co_return net::Error(w, "Invalid emote query", 400);
  }
  std::shared_ptr<Session> s = lookup(r);
  if (!s) co_return net::Error(w, "Log in to load account emotes", 401);
  auto held = co_await holdCurrent(scope, *s, r);
  if (!held) co_return net::Error(w, "Session expired; log in again", 401);
  if (!HasScope(s->user.Scopes, "user:read:emotes")) {
    co_return net::Error(w, "Sign out and log in again to enable account emotes", 403);
  }
  // Emotes have their own budget with a fixed 60-second Retry-After and do not consult
  // discoveryRetryAt.
  if (!countRequest(s->emoteWindow, s->emoteRequests, kEmoteRequests, now())) {
    w.Header().Set("Retry-After", "60");
    co_return net::Error(w, "Account emotes are busy; try again shortly", 429);
  }
  net::QueryValues query;
  query.Set("user_id", s->user.UserID);
  if (!after.empty()) query.Set("after", after);
  if (!channel.empty()) {
    userLookup owner = co_await lookupUser(scope, *s, channel);
    if (!owner.ok || owner.status != 200)
      co_return net::Error(w, "Channel lookup unavailable", 502);
    if (owner.id.empty()) co_return net::Error(w, "Channel not found", 404);
    query.Set("broadcaster_id", owner.id);
  }
  HelixAnswer a = co_await helix(scope, *s, "GET", "/chat/emotes/user?" + query.Encode());
  // 401, 403 and 429 pass through only when the call itself succeeded; every other failure is 502.
  if (!a.ok || a.status != 200) {
    const int status =
        a.ok && (a.status == 401 || a.status == 403 || a.status == 429) ? a.status : 502;
    co_return net::Error(w, "Twitch account emotes unavailable; try again or log in again", status);
  }
  auto page = decodeEmotes(a.body);
  if (!page) co_return net::Error(w, "Invalid emote response", 502);
  net::WriteJSON(w, 200, emoteBody(*page));
}

}  // namespace murlow::auth
