// Slash commands carried out through Helix for the signed-in user: permission, channel and
// target identity are confirmed before acting, and Twitch's answer is read back before a
// command counts as done. Where Twitch may have acted without proving it, the result is
// uncertain.
#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <functional>

#include "auth/broadcast_checks.hpp"
#include "auth/command_grammar.hpp"
#include "auth/internal.hpp"
#include "auth/service.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/utf8.hpp"

namespace murlow::auth {

namespace {

// {"data": [entry]}, where an entry holds at most one nested object (a drop reason).
constexpr std::size_t kHelixAnswerDepth = 4;

// The message for any answer after which Twitch may have acted without showing it.
constexpr std::string_view kUnconfirmed =
    "Command result could not be confirmed; check Twitch before retrying";

template <std::size_t N>
bool oneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Routed to broadcastCommand before any channel lookup here.
constexpr std::array<std::string_view, 5> kBroadcastCommands = {"/clip", "/marker", "/settitle",
                                                                "/setgame", "/commercial"};
// These resolve the target and check it against a pinned ID before acting.
constexpr std::array<std::string_view, 5> kBanCommands = {"/ban", "/timeout", "/unban", "/warn",
                                                          "/banid"};
constexpr std::array<std::string_view, 6> kRoleCommands = {"/mod",   "/unmod", "/vip",
                                                           "/unvip", "/raid",  "/shoutout"};
constexpr std::array<std::string_view, 4> kSuspiciousCommands = {"/monitor", "/unmonitor",
                                                                 "/restrict", "/unrestrict"};
// Twitch answers these with 204 alone.
constexpr std::array<std::string_view, 8> kNoContentCommands = {
    "/unraid", "/mod", "/unmod", "/vip", "/unvip", "/block", "/unblock", "/shoutout"};
// Twitch answers these with the changed record, which is read back.
constexpr std::array<std::string_view, 8> kReadBackCommands = {
    "/warn",    "/shield",    "/shieldoff", "/banid",
    "/monitor", "/unmonitor", "/restrict",  "/unrestrict"};
// Definite refusals, passed on with Twitch's own status. Any other status outside 200 and 204, a
// 500 for example, counts as uncertain.
constexpr std::array<int, 8> kRejections = {400, 401, 403, 404, 409, 422, 425, 429};

// What a command's answer must show.
struct expectation {
  // Twitch user IDs the answer is compared with. For /block and /color an empty expectation is
  // passed, since no read-back uses it.
  std::string channel{};
  std::string user{};
  std::string target{};
  std::string status{};  // of a suspicious-user treatment
};

struct helixRequest {
  std::string method;
  std::string path;
  net::QueryValues query;
  // Left empty for requests that carry no body.
  std::optional<std::string> body{};
};

// A missing or non-string member reads as "", so it never equals a non-empty expected value.
std::string_view member(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// Wraps whatever `fill` writes in one top-level JSON object.
std::string jsonObject(const std::function<void(core::JsonWriter&)>& fill) {
  core::JsonWriter j;
  j.BeginObject();
  fill(j);
  j.EndObject();
  return j.TakeText();
}

// The Helix request of a channel command; `e` names the channel, the user and the target.
helixRequest channelRequest(const chatCommand& c, const expectation& e) {
  const std::string_view name = c.name;
  helixRequest r;
  // Most channel commands take these two parameters. The role, raid and shoutout branches below
  // drop or replace them.
  r.query.Set("broadcaster_id", e.channel);
  r.query.Set("moderator_id", e.user);
  auto settings = [&](std::function<void(core::JsonWriter&)> fill) {
    r.method = "PATCH";
    r.path = "/chat/settings";
    r.body = jsonObject(fill);
  };
  // Picks the value for the paired toggles. Example: "/uniquechatoff" sends unique_chat_mode
  // false, "/r9kbeta" sends it true, and "/shieldoff" sends is_active false.
  const bool off = name.ends_with("off");
  if (name == "/slow") {
    settings([&](auto& j) { j.Field("slow_mode", true).Field("slow_mode_wait_time", c.duration); });
  } else if (name == "/slowoff") {
    settings([](auto& j) { j.Field("slow_mode", false); });
  } else if (name == "/followers") {
    settings([&](auto& j) {
      j.Field("follower_mode", true).Field("follower_mode_duration", c.duration);
    });
  } else if (name == "/followersoff") {
    settings([](auto& j) { j.Field("follower_mode", false); });
  } else if (name.starts_with("/emoteonly")) {
    settings([&](auto& j) { j.Field("emote_mode", !off); });
  } else if (name.starts_with("/subscribers")) {
    settings([&](auto& j) { j.Field("subscriber_mode", !off); });
  } else if (name.starts_with("/uniquechat") || name.starts_with("/r9kbeta")) {
    settings([&](auto& j) { j.Field("unique_chat_mode", !off); });
  } else if (name == "/clear" || name == "/delete") {
    r.method = "DELETE";
    r.path = "/moderation/chat";
    if (name == "/delete") r.query.Set("message_id", c.target);
  } else if (name.starts_with("/shield")) {
    r.method = "PUT";
    r.path = "/moderation/shield_mode";
    r.body = jsonObject([&](auto& j) { j.Field("is_active", !off); });
  } else if (name.starts_with("/announce")) {
    // The suffix after "/announce" is the colour. "/announceblue" sends "blue", and the bare
    // command sends "primary".
    std::string_view color = name.substr(std::string_view("/announce").size());
    r.method = "POST";
    r.path = "/chat/announcements";
    r.body = jsonObject([&](auto& j) {
      j.Field("message", c.text).Field("color", color.empty() ? "primary" : color);
    });
  } else if (name == "/ban" || name == "/timeout" || name == "/banid" || name == "/warn") {
    r.method = "POST";
    r.path = name == "/warn" ? "/moderation/warnings" : "/moderation/bans";
    r.body = jsonObject([&](auto& j) {
      j.Key("data").BeginObject().Field("user_id", e.target);
      // duration is written only when it is 0 or more. /timeout always sets it, while /ban, /banid
      // and /warn keep -1 and send none. An empty reason is left out.
      if (c.duration >= 0) j.Field("duration", c.duration);
      if (!c.reason.empty()) j.Field("reason", c.reason);
      j.EndObject();
    });
  } else if (name == "/unban") {
    r.method = "DELETE";
    r.path = "/moderation/bans";
    r.query.Set("user_id", e.target);
  } else if (name == "/unraid" || name == "/mod" || name == "/unmod" || name == "/vip" ||
             name == "/unvip") {
    // These take only broadcaster_id. "/un" picks DELETE, and "/unraid" ends with "raid", so it
    // targets /raids with no user_id.
    r.query.Del("moderator_id");
    r.method = name.starts_with("/un") ? "DELETE" : "POST";
    r.path = name.ends_with("raid")  ? "/raids"
             : name.ends_with("mod") ? "/moderation/moderators"
                                     : "/channels/vips";
    if (!name.ends_with("raid")) r.query.Set("user_id", e.target);
  } else if (name == "/raid" || name == "/shoutout") {
    // The query is replaced, which drops broadcaster_id and moderator_id. /shoutout adds
    // moderator_id back.
    r.query = net::QueryValues();
    r.query.Set("from_broadcaster_id", e.channel);
    if (name == "/shoutout") r.query.Set("moderator_id", e.user);
    r.query.Set("to_broadcaster_id", e.target);
    r.method = "POST";
    r.path = name == "/raid" ? "/raids" : "/chat/shoutouts";
  } else if (oneOf(name, kSuspiciousCommands)) {
    r.path = "/moderation/suspicious_users";
    // Monitor and restrict POST the treatment named in e.status. The un- forms DELETE it by
    // user_id.
    if (name == "/monitor" || name == "/restrict") {
      r.method = "POST";
      r.body = jsonObject([&](auto& j) { j.Field("user_id", e.target).Field("status", e.status); });
    } else {
      r.method = "DELETE";
      r.query.Set("user_id", e.target);
    }
  }
  return r;
}

// The reason a 200 answer's entry does not prove the command, or none.
std::optional<std::string_view> readBackRefusal(const chatCommand& c, const expectation& e,
                                                const boost::json::object& entry) {
  // Only a 200 answer's single entry reaches here. Each check applies to its own command, so for
  // any command not named here, such as /slow, the entry is accepted as it is.
  const std::string_view name = c.name;
  auto is = [&](std::string_view key, std::string_view want) { return member(entry, key) == want; };
  if (name == "/banid" && !(is("broadcaster_id", e.channel) && is("user_id", e.target))) {
    return "Numeric ban result could not be confirmed; check Twitch before retrying";
  }
  if (oneOf(name, kSuspiciousCommands)) {
    if (!(is("broadcaster_id", e.channel) && is("moderator_id", e.user) &&
          is("user_id", e.target) && is("status", e.status))) {
      return "Suspicious-user result could not be confirmed; check Twitch before retrying";
    }
    if (!rfc3339(member(entry, "updated_at"))) {
      return "Suspicious-user update timestamp unavailable; check Twitch before retrying";
    }
  }
  if (name == "/warn" && !(is("broadcaster_id", e.channel) && is("moderator_id", e.user) &&
                           is("user_id", e.target) && is("reason", c.reason))) {
    return "Warning result could not be confirmed; check Twitch before retrying";
  }
  if (name.starts_with("/shield")) {
    const boost::json::value* active = entry.if_contains("is_active");
    // The entry must hold a real boolean matching the command: true for /shield, false for
    // /shieldoff.
    if (active == nullptr || !active->is_bool() || active->get_bool() != (name == "/shield")) {
      return "Shield result could not be confirmed; check Twitch before retrying";
    }
  }
  if (name == "/raid" && !rfc3339(member(entry, "created_at"))) {
    return "Raid request could not be confirmed; check Twitch before retrying";
  }
  return std::nullopt;
}

// The outcome of a command whose Helix call answered `a`.
int commandOutcome(const chatCommand& c, const expectation& e, const HelixAnswer& a,
                   sendResult& result) {
  // A call that never produced an answer may still have reached Twitch, so the result is uncertain
  // rather than failed.
  if (!a.ok) return uncertain(result, kUnconfirmed);
  if (a.status == 200 || a.status == 204) {
    // Some commands are proven only by a specific status. A /raid needs 200 with a created_at; a
    // /mod answered 200 or a /warn answered 204 counts as uncertain.
    if ((c.name == "/raid" && a.status != 200) ||
        (oneOf(c.name, kNoContentCommands) && a.status != 204)) {
      return uncertain(result, kUnconfirmed);
    }
    if (oneOf(c.name, kReadBackCommands) && a.status == 204) {
      return uncertain(result,
                       "Moderation result could not be confirmed; check Twitch before retrying");
    }
    if (a.status == 200) {
      // A 200 must carry exactly one object entry, or the command is not counted as done.
      auto entry = onlyEntry(a.body);
      if (!entry || !entry->is_object()) return uncertain(result, kUnconfirmed);
      if (auto refusal = readBackRefusal(c, e, entry->get_object())) {
        return uncertain(result, *refusal);
      }
    }
    result.sent = true;
    result.command = true;
    return 200;
  }
  if (std::find(kRejections.begin(), kRejections.end(), a.status) != kRejections.end()) {
    return failed(result, a.status,
                  "Twitch rejected the command; check channel permissions and arguments");
  }
  return uncertain(result, kUnconfirmed);
}

}  // namespace

std::optional<boost::json::value> onlyEntry(std::string_view body) {
  // The byte limit equals the body's own size, so only the nesting depth restricts the parse.
  auto v = core::ParseJson(body, {.max_bytes = body.size(), .max_depth = kHelixAnswerDepth});
  if (!v || !v->is_object()) return std::nullopt;
  const boost::json::value* data = v->get_object().if_contains("data");
  // Zero entries or more than one both give nullopt. The single entry may be any JSON value, so
  // callers check its type.
  if (data == nullptr || !data->is_array() || data->get_array().size() != 1) return std::nullopt;
  return data->get_array()[0];
}

Task<userLookup> Service::lookupUser(const core::Scope& scope, Session& s,
                                     const std::string& login) {
  HelixAnswer a = co_await helix(scope, s, "GET", "/users?login=" + net::QueryEscape(login));
  // status and ok are kept even when no ID is taken, so callers can tell a failed call from an
  // unknown login.
  userLookup out{.status = a.status, .ok = a.ok};
  if (!a.ok || a.status != 200) co_return out;
  auto entry = onlyEntry(a.body);
  if (!entry) co_return out;
  std::string id, named;
  core::ObjectReader r(*entry, core::UnknownMembers::kIgnore);
  r.Required("id", id).Required("login", named);
  // Every ID is used in further calls: only a well-formed one is taken.
  if (r.Finish() && named == login && numericID(id)) out.id = std::move(id);
  co_return out;
}

Task<std::optional<std::string>> Service::resolveUser(const core::Scope& scope, Session& s,
                                                      const std::string& login) {
  userLookup u = co_await lookupUser(scope, s, login);
  // Every kind of failure collapses to nullopt; callers choose their own message.
  if (!u.ok || u.status != 200 || u.id.empty()) co_return std::nullopt;
  co_return std::move(u.id);
}

Task<int> Service::command(const core::Scope& scope, Session& s, const sendInput& in,
                           sendResult& result) {
  // The message is parsed again here rather than trusted from an earlier check, so a refusal still
  // stops the command before any Helix call.
  auto parsed = parseCommand(core::TrimSpace(in.message));
  if (!parsed) co_return failed(result, 400, parsed.error().Text());
  const chatCommand& c = *parsed;
  // The session's granted scopes are checked before any lookup or Helix call.
  if (!HasScope(s.user.Scopes, c.scope)) {
    co_return failed(result, 403, "Sign out and log in again to grant this command's permission");
  }
  if (oneOf(c.name, kBroadcastCommands)) {
    co_return co_await broadcastCommand(scope, s, in, c, result);
  }
  if (c.name == "/w") co_return co_await whisper(scope, s, c, result);
  if (c.name == "/block" || c.name == "/unblock") {
    auto target = co_await resolveUser(scope, s, c.target);
    if (!target) co_return failed(result, 404, "User not found; command was not sent");
    // Blocking oneself is refused before any Helix call. /block and /unblock need a 204 answer to
    // count as done.
    if (*target == s.user.UserID) co_return failed(result, 400, "Choose another user");
    net::QueryValues q;
    q.Set("target_user_id", *target);
    HelixAnswer a = co_await helix(scope, s, c.name == "/block" ? "PUT" : "DELETE",
                                   "/users/blocks?" + q.Encode());
    co_return commandOutcome(c, {}, a, result);
  }
  if (c.name == "/color") {
    net::QueryValues q;
    q.Set("color", c.text);
    // The colour is always set on the signed-in user's own account.
    q.Set("user_id", s.user.UserID);
    HelixAnswer a = co_await helix(scope, s, "PUT", "/chat/color?" + q.Encode());
    co_return commandOutcome(c, {}, a, result);
  }
  co_return co_await channelCommand(scope, s, c, in, result);
}

Task<int> Service::channelCommand(const core::Scope& scope, Session& s, const chatCommand& c,
                                  const sendInput& in, sendResult& result) {
  auto channel = co_await resolveUser(scope, s, in.channel);
  if (!channel) co_return failed(result, 502, "Channel lookup failed; command was not sent");
  // A pinned broadcaster ID that differs from the one the login now resolves to stops the command
  // with 409.
  if (!in.expectedBroadcasterID.empty() && in.expectedBroadcasterID != *channel) {
    co_return failed(result, 409, "Channel identity changed; review the action again");
  }
  // For the moderator, VIP and raid commands (channel:manage: scopes) the signed-in user must be
  // the channel itself.
  if (c.scope.starts_with("channel:manage:") && s.user.UserID != *channel) {
    co_return failed(result, 403,
                     "This command requires the selected channel's broadcaster account");
  }
  expectation e{.channel = *channel, .user = s.user.UserID};
  // A pinned target is checked only for the ban and suspicious-user groups below.
  const bool pinned = !in.expectedTargetID.empty();
  if (oneOf(c.name, kBanCommands)) {
    std::optional<std::string> target = c.target;
    // /banid already holds a numeric ID, so no lookup is done for it.
    if (c.name != "/banid") target = co_await resolveUser(scope, s, c.target);
    if (!target) co_return failed(result, 404, "User not found; command was not sent");
    if (pinned && in.expectedTargetID != *target) {
      co_return failed(result, 409, "User identity changed; review the action again");
    }
    // Only /banid and /warn refuse the channel and the user themselves here.
    if ((c.name == "/banid" || c.name == "/warn") && (*target == e.channel || *target == e.user)) {
      co_return failed(result, 400,
                       "Choose another target; self/broadcaster actions are unavailable");
    }
    e.target = std::move(*target);
  } else if (oneOf(c.name, kRoleCommands)) {
    auto target = co_await resolveUser(scope, s, c.target);
    if (!target) co_return failed(result, 404, "User not found; command was not sent");
    if (*target == e.channel) co_return failed(result, 400, "Choose another user");
    e.target = std::move(*target);
  } else if (oneOf(c.name, kSuspiciousCommands)) {
    auto target = co_await resolveUser(scope, s, c.target);
    if (!target) co_return failed(result, 404, "User identity unavailable; command was not sent");
    if (pinned && in.expectedTargetID != *target) {
      co_return failed(result, 409, "User identity changed; review again");
    }
    if (*target == e.channel || *target == e.user) {
      co_return failed(result, 400, "Self/broadcaster treatment is unavailable");
    }
    e.target = std::move(*target);
    // unmonitor and unrestrict expect NO_TREATMENT back, which readBackRefusal compares.
    e.status = c.name == "/monitor"    ? "ACTIVE_MONITORING"
               : c.name == "/restrict" ? "RESTRICTED"
                                       : "NO_TREATMENT";
  }
  helixRequest req = channelRequest(c, e);
  // The body is moved into the call; req is not used again.
  HelixAnswer a = co_await helix(scope, s, req.method, req.path + "?" + req.query.Encode(),
                                 std::move(req.body));
  co_return commandOutcome(c, e, a, result);
}

Task<int> Service::whisper(const core::Scope& scope, Session& s, const chatCommand& c,
                           sendResult& result) {
  auto to = co_await resolveUser(scope, s, c.target);
  if (!to) co_return failed(result, 404, "Whisper recipient not found; request was not sent");
  if (*to == s.user.UserID) co_return failed(result, 400, "Choose another user for this whisper");
  net::QueryValues q;
  q.Set("from_user_id", s.user.UserID);
  q.Set("to_user_id", *to);
  std::string body = jsonObject([&](auto& j) { j.Field("message", c.text); });
  HelixAnswer a = co_await helix(scope, s, "POST", "/whispers?" + q.Encode(), std::move(body));
  // A transport failure or a 5xx may have delivered the whisper, so it is reported as uncertain
  // rather than failed.
  if (!a.ok || a.status >= 500) {
    co_return uncertain(result,
                        "Whisper request could not be confirmed; check Twitch before retrying");
  }
  if (a.status == 204) {
    result.sent = result.command = result.whisper = true;
    // The recipient is the login as parsed, lower-cased, not the resolved ID.
    result.recipient = c.target;
    co_return 200;
  }
  constexpr std::array<int, 5> kPassed = {400, 401, 403, 404, 429};
  const bool passed = std::find(kPassed.begin(), kPassed.end(), a.status) != kPassed.end();
  // Listed statuses pass through. Any other status that is not 204, such as 200 or 409, is
  // reported as 502.
  co_return failed(result, passed ? a.status : 502,
                   "Twitch rejected the whisper; check permissions, phone verification and "
                   "recipient settings");
}

}  // namespace murlow::auth
