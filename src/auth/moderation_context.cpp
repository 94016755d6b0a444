// What the account may do in a channel and what it would act on there: its role with the
// reason for that verdict, the chat settings, Shield Mode and, for the broadcaster, the
// target's ban. Every field states what this read showed; what could not be verified says so.
#include <boost/json/object.hpp>

#include "auth/broadcast_checks.hpp"
#include "auth/command_grammar.hpp"
#include "auth/internal.hpp"
#include "auth/service.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "net/respond.hpp"

namespace murlow::auth {

namespace {

// countRequest allows this many reads per session in each minute.
constexpr int kWindowRequests = 12;
// Five pages of 100 cover at most 500 channels.
constexpr int kMembershipPages = 5;
// {"data": [entry]} with flat entries.
constexpr std::size_t kAnswerDepth = 3;

// The defaults are the answers given when a read is skipped or fails; each read overwrites only
// what it could verify.
struct moderationView {
  std::string account;
  std::string channel;
  std::string broadcasterID;
  std::string target;
  std::string targetID;
  std::string role = "unknown";
  std::string roleDetail = "Grant user:read:moderated_channels to verify moderator membership";
  std::int64_t at = 0;
  boost::json::object settings{};
  std::string targetState =
      "Unavailable: only the broadcaster can read current bans through this API";
  std::string targetKind = "login";
  std::string shieldState =
      "Unavailable; grant Shield Mode read/manage permission and verify channel role";
};

std::string viewBody(const moderationView& v) {
  core::JsonWriter j;
  j.BeginObject()
      .Field("account", v.account)
      .Field("channel", v.channel)
      .Field("broadcasterID", v.broadcasterID)
      .Field("target", v.target)
      .Field("targetID", v.targetID)
      .Field("role", v.role)
      .Field("roleDetail", v.roleDetail)
      .Field("at", v.at);
  // The settings are embedded as a JSON object, not as a string.
  j.Key("settings").JsonValue(v.settings);
  j.Field("targetState", v.targetState)
      .Field("targetKind", v.targetKind)
      .Field("shieldState", v.shieldState)
      .EndObject();
  return j.TakeBody();
}

// The single entry of a data list, read whole with status 200; none otherwise.
std::optional<boost::json::value> dataList(const HelixAnswer& a) {
  if (!a.ok || a.status != 200) return std::nullopt;
  auto v = core::ParseJson(a.body, {.max_bytes = a.body.size(), .max_depth = kAnswerDepth});
  if (!v || !v->is_object()) return std::nullopt;
  const boost::json::value* data = v->get_object().if_contains("data");
  if (data == nullptr || !data->is_array()) return std::nullopt;
  return *data;
}

// The ban state of `target` from a ban read that answered `list`.
std::optional<std::string> banState(const boost::json::array& list, std::string_view target) {
  // An empty list means no ban was found at this read.
  if (list.empty()) return "Not banned or timed out at this read";
  if (list.size() != 1 || !list[0].is_object()) return std::nullopt;
  std::string user, expires;
  core::ObjectReader r(list[0], core::UnknownMembers::kIgnore);
  r.Optional("user_id", user).Optional("expires_at", expires);
  // The one entry must be an object for the same user; any other shape gives none and keeps the
  // default text.
  if (!r.Finish() || user != target) return std::nullopt;
  // A missing expiry means a permanent ban; otherwise the time is shown in UTC, so +02:00 at 12:00
  // reads as 10:00:00Z.
  if (expires.empty()) return "Banned at this read";
  auto until = parseTwitchTime(expires);
  if (!until) return std::nullopt;
  return "Timeout until " + formatUTC(*until);
}

}  // namespace

Task<void> Service::moderationContext(net::ResponseWriter& w, net::Request& r,
                                      const core::Scope& scope) {
  const net::QueryValues& q = r.Query();
  // Each key must be channel, user or identity, and each may appear only once.
  for (const auto& entry : q) {
    if ((entry.key != "channel" && entry.key != "user" && entry.key != "identity") ||
        entry.values.size() != 1) {
      co_return net::Error(w, "Invalid moderation context query", 400);
    }
  }
  const std::string channel(q.Get("channel")), user(q.Get("user"));
  const std::string_view identity = q.Get("identity");
  const bool byID = identity == "id";
  if (!identity.empty() && !byID) co_return net::Error(w, "Invalid target identity mode", 400);
  // In id mode the user must be positive and numeric with no leading zero.
  if (byID && (!numericID(user) || user[0] == '0')) {
    co_return net::Error(w, "Use a positive numeric user ID", 400);
  }
  if (!sameHost(r) || !validLogin(channel) || (!byID && !validLogin(user))) {
    co_return net::Error(w, "Choose a valid channel and user", 400);
  }
  std::shared_ptr<Session> s = lookup(r);
  if (!s) co_return net::Error(w, "Log in for moderation context", 401);
  // Holds the session's lock and checks that the session is still current before any Helix call.
  auto held = co_await holdCurrent(scope, *s, r);
  if (!held) co_return net::Error(w, "Session changed; log in again", 401);
  if (!countRequest(s->moderationWindow, s->moderationRequests, kWindowRequests, now())) {
    w.Header().Set("Retry-After", "60");
    co_return net::Error(w, "Wait before refreshing moderation context", 429);
  }
  // A missing channel is an upstream failure (502), while a missing target is reported as not
  // found (404).
  auto channelID = co_await resolveUser(scope, *s, channel);
  if (!channelID) co_return net::Error(w, "Channel identity unavailable", 502);
  std::optional<std::string> targetID = user;
  if (!byID) targetID = co_await resolveUser(scope, *s, user);
  if (!targetID) co_return net::Error(w, "User identity unavailable", 404);

  moderationView view{.account = s->user.UserID,
                      .channel = channel,
                      .broadcasterID = *channelID,
                      .target = user,
                      .targetID = *targetID,
                      .at = clock_.NowMillis(),
                      .targetKind = byID ? "id" : "login"};
  const auto& scopes = s->user.Scopes;
  const std::string channelQuery = net::QueryEscape(*channelID);
  // Broadcaster status is decided by ID equality without any call.
  if (*channelID == s->user.UserID) {
    view.role = "broadcaster";
    view.roleDetail = "Authenticated user ID matches the selected broadcaster";
  } else if (HasScope(scopes, "user:read:moderated_channels")) {
    // Cursors already followed are remembered so that a repeating cursor ends the scan.
    std::vector<std::string> seen;
    std::string cursor;
    for (int page = 0; page < kMembershipPages; ++page) {
      std::string path =
          "/moderation/channels?user_id=" + net::QueryEscape(s->user.UserID) + "&first=100";
      if (page > 0) path += "&after=" + net::QueryEscape(cursor);
      HelixAnswer a = co_await helix(scope, *s, "GET", std::move(path));
      if (!a.ok || a.status != 200) {
        view.roleDetail =
            "Moderator membership could not be verified; refresh after checking consent/role";
        break;
      }
      auto members = decodeMembership(a.body);
      if (!members) {
        view.roleDetail = "Moderator membership response unavailable";
        break;
      }
      // A hit sets moderator, but a malformed page checked just below overrides it.
      if (std::find(members->ids.begin(), members->ids.end(), *channelID) != members->ids.end()) {
        view.role = "moderator";
        view.roleDetail = "Selected channel returned by the account's moderator membership read";
      }
      if (members->malformed) {
        view.role = "unknown";
        view.roleDetail = "Moderator membership response unavailable";
        break;
      }
      if (view.role == "moderator") break;
      // An empty cursor means the list is complete, so the channel's absence makes the account a
      // viewer.
      if (members->cursor.empty()) {
        view.role = "viewer";
        view.roleDetail = "Selected channel absent from the complete moderator membership list";
        break;
      }
      if (!validCursor(members->cursor) ||
          std::find(seen.begin(), seen.end(), members->cursor) != seen.end()) {
        view.roleDetail = "Moderator membership pagination unavailable";
        break;
      }
      cursor = members->cursor;
      seen.push_back(cursor);
      // Overwritten on each page; it survives only when all five pages pass without a verdict.
      view.roleDetail =
          "Membership scan reached its 500-channel limit; selected role remains "
          "unknown";
    }
  }
  // Shield Mode is read only for a broadcaster or moderator holding either shield scope.
  if ((view.role == "broadcaster" || view.role == "moderator") &&
      (HasScope(scopes, "moderator:read:shield_mode") ||
       HasScope(scopes, "moderator:manage:shield_mode"))) {
    net::QueryValues sq;
    sq.Set("broadcaster_id", *channelID);
    sq.Set("moderator_id", s->user.UserID);
    HelixAnswer a = co_await helix(scope, *s, "GET", "/moderation/shield_mode?" + sq.Encode());
    auto list = dataList(a);
    if (list && list->get_array().size() == 1 && list->get_array()[0].is_object()) {
      const boost::json::value* active = list->get_array()[0].get_object().if_contains("is_active");
      if (active != nullptr && active->is_bool()) {
        view.shieldState = active->get_bool() ? "Active at this read" : "Inactive at this read";
      }
    }
  }
  {
    // Chat settings are read for every role; on failure the settings stay empty.
    HelixAnswer a =
        co_await helix(scope, *s, "GET", "/chat/settings?broadcaster_id=" + channelQuery);
    if (a.ok && a.status == 200) view.settings = decodeChatSettings(a.body, *channelID);
  }
  // Bans are read only for the broadcaster holding the ban scope; otherwise the default explains
  // why.
  if (view.role == "broadcaster" && HasScope(scopes, "moderator:manage:banned_users")) {
    HelixAnswer a = co_await helix(scope, *s, "GET",
                                   "/moderation/banned?broadcaster_id=" + channelQuery +
                                       "&user_id=" + net::QueryEscape(*targetID) + "&first=1");
    if (!a.ok || a.status != 200) {
      view.targetState =
          "Current ban state unavailable; check provider permission or retry the read";
    } else if (auto list = dataList(a)) {
      // An answer of unrecognized shape leaves the default text.
      if (auto state = banState(list->get_array(), *targetID)) view.targetState = *state;
    }
  }
  net::WriteJSON(w, 200, viewBody(view));
}

}  // namespace murlow::auth
