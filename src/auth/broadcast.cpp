// The broadcaster's review of the channel and the actions checked against it: a title or
// category change, a stream marker, a commercial and a clip. An action is sent only while
// Twitch still shows what the browser reviewed, and it counts as done only when Twitch's answer
// or a read-back proves it; otherwise the outcome is uncertain and nothing is retried.
#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "auth/broadcast_checks.hpp"
#include "auth/command_grammar.hpp"
#include "auth/internal.hpp"
#include "auth/service.hpp"
#include "core/crypto.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "net/respond.hpp"

namespace murlow::auth {

using namespace std::chrono_literals;

// What the browser reviews before an action.
struct broadcastContext {
  // Sha256 of the title and game ID as read. Title and game changes are sent only when the
  // browser's expected revision equals it.
  std::string revision{};
  std::string account{};
  std::string channel{};
  std::string broadcasterID{};
  // Becomes "broadcaster" only when the channel's user ID is the session's own.
  std::string role = "viewer";
  // Stays "unknown" only when the read fails before the streams answer; a successful read sets
  // "live" or "offline".
  std::string stream = "unknown";
  // Filled only when the stream is live.
  std::string streamID{};
  // One of "", "affiliate" or "partner"; any other type fails the read.
  std::string broadcasterType{};
  std::string title{};
  std::string gameID{};
  std::string gameName{};
  // Clock milliseconds at the start of the read, not when Twitch answered.
  std::int64_t at = 0;
  // Filled only by the context endpoint when a category query is given.
  std::vector<categoryOption> categories{};
};

namespace {

// {"data": [entry]} where an entry holds lists of texts (a stream's tags).
constexpr std::size_t kAnswerDepth = 4;
// Covers every read made by one context request.
constexpr auto kContextDeadline = 20s;
// One deadline for the whole action: its reads, the write, and the read-back or clip polling.
constexpr auto kActionDeadline = 65s;
// Counted from when the clip POST has answered. With a 3-second pause, a look is made at most
// every 3 seconds inside this window.
constexpr auto kClipWindow = 60s;
constexpr auto kClipPollPause = 3s;
constexpr std::size_t kMaxTitleBytes = 2000;
constexpr std::size_t kMaxGameNameBytes = 500;
// The largest integer a JSON number held as a double represents exactly.
constexpr std::int64_t kMaxPosition = 9007199254740991;  // 2^53 - 1
// One day in seconds, the most retry_after accepted.
constexpr std::int64_t kMaxCommercialCooldown = 86400;

constexpr std::string_view kContextDetail =
    "Editor membership, VOD/clip permissions and ad eligibility require provider "
    "authorization; editor marker writes are unavailable here";
constexpr std::string_view kActionUncertain =
    "Broadcaster action outcome uncertain; check Twitch before another action. No automatic "
    "retry";
constexpr std::string_view kClipUncertain =
    "Clip creation outcome uncertain; provider processing may take 60 seconds. Check Twitch "
    "before another action; no automatic retry";

bool rejection(int status) {
  return status == 400 || status == 401 || status == 403 || status == 404 || status == 409 ||
         status == 429;
}

// The parsed answer when it arrived whole with status 200 and holds a "data" list of at most
// `max` entries.
std::optional<boost::json::value> dataAnswer(const HelixAnswer& a, std::size_t max) {
  // The whole body may be parsed, but nesting beyond four levels fails. With max 1, an answer
  // listing two entries gives nothing.
  if (!a.ok || a.status != 200) return std::nullopt;
  auto v = core::ParseJson(a.body, {.max_bytes = a.body.size(), .max_depth = kAnswerDepth});
  if (!v || !v->is_object()) return std::nullopt;
  const boost::json::value* data = v->get_object().if_contains("data");
  if (data == nullptr || !data->is_array() || data->get_array().size() > max) return std::nullopt;
  return std::move(*v);
}

// Only valid on a value returned by dataAnswer; on any other value `at` throws.
const boost::json::array& entries(const boost::json::value& answer) {
  return answer.get_object().at("data").get_array();
}

// The NUL separator keeps title "ab" with game "1" apart from title "a" with game "b1". Their
// inputs are "ab\01" and "a\0b1".
std::string revisionOf(std::string_view title, std::string_view gameID) {
  std::string material(title);
  material.push_back('\0');
  material.append(gameID);
  return core::Sha256Hex(material);
}

// The field order is fixed, and the categories list is followed by the constant detail text.
std::string contextBody(const broadcastContext& c) {
  core::JsonWriter j;
  j.BeginObject()
      .Field("revision", c.revision)
      .Field("account", c.account)
      .Field("channel", c.channel)
      .Field("broadcasterID", c.broadcasterID)
      .Field("role", c.role)
      .Field("stream", c.stream)
      .Field("streamID", c.streamID)
      .Field("broadcasterType", c.broadcasterType)
      .Field("title", c.title)
      .Field("gameID", c.gameID)
      .Field("gameName", c.gameName)
      .Field("at", c.at);
  j.Key("categories").BeginArray();
  for (const categoryOption& o : c.categories) {
    j.BeginObject().Field("id", o.id).Field("name", o.name).EndObject();
  }
  j.EndArray().Field("detail", kContextDetail).EndObject();
  return j.TakeBody();
}

// Same shape as a send refusal: sent false and the error text.
void refuseContext(net::ResponseWriter& w, int status, std::string_view error) {
  core::JsonWriter j;
  j.BeginObject().Field("sent", false).Field("error", error).EndObject();
  net::WriteJSON(w, status, j);
}

// The query holds one channel and at most one category, nothing else.
bool contextQuery(const net::QueryValues& q) {
  // Any key other than channel or category refuses. Channel must appear exactly once. Category may
  // appear at most once, and may be empty or a text of at most 200 bytes.
  for (const auto& entry : q) {
    if (entry.key != "channel" && entry.key != "category") return false;
  }
  const auto& channel = q.Values("channel");
  const auto& category = q.Values("category");
  return channel.size() == 1 && validLogin(channel[0]) && category.size() <= 1 &&
         (category.empty() || category[0].empty() || pollText(category[0], 200));
}

// The category ID of an "id:" query, or the refusal.
core::Result<std::string> categoryID(std::string_view query) {
  // Callers check the "id:" prefix first; substr(3) drops it. "id:0" is refused here.
  std::string_view id = query.substr(3);
  if (!numericID(id) || id == "0") return core::Error("choose a positive category ID");
  return std::string(id);
}

// Always answers 200, marking the action as sent and as a command.
int confirmed(sendResult& result, std::string detail) {
  result.sent = true;
  result.command = true;
  result.detail = std::move(detail);
  return 200;
}

}  // namespace

Task<core::Result<void>> Service::broadcastContextRead(const core::Scope& scope, Session& s,
                                                       const std::string& channel,
                                                       broadcastContext& out) {
  // `out` is reset first, so a failed read leaves a partly filled context. The three reads run in
  // order (user, stream, channel metadata), and each failure ends the read with its own error.
  out = broadcastContext{.account = s.user.UserID, .channel = channel, .at = clock_.NowMillis()};
  {
    HelixAnswer a = co_await helix(scope, s, "GET", "/users?login=" + net::QueryEscape(channel));
    auto v = dataAnswer(a, 1);
    std::string id, login, type;
    // Exactly one user must come back, and its login must equal the requested channel exactly.
    bool ok = v && entries(*v).size() == 1;
    if (ok) {
      core::ObjectReader r(entries(*v)[0], core::UnknownMembers::kIgnore);
      r.Optional("id", id).Optional("login", login).Optional("broadcaster_type", type);
      ok = r.Finish() && login == channel && numericID(id);
    }
    if (!ok) co_return core::Error("channel identity unavailable");
    out.broadcasterID = id;
    if (id == s.user.UserID) out.role = "broadcaster";
    // An empty type (a regular broadcaster) is accepted; only unknown non-empty types fail.
    if (type != "" && type != "affiliate" && type != "partner") {
      co_return core::Error("broadcaster eligibility unavailable");
    }
    out.broadcasterType = type;
  }
  const std::string id = net::QueryEscape(out.broadcasterID);
  {
    HelixAnswer a = co_await helix(scope, s, "GET", "/streams?user_id=" + id);
    auto v = dataAnswer(a, 1);
    if (!v) co_return core::Error("live/offline state unavailable");
    // An empty data list means offline; it is not an error.
    if (entries(*v).empty()) {
      out.stream = "offline";
    } else {
      std::string user, type, streamID, started;
      core::ObjectReader r(entries(*v)[0], core::UnknownMembers::kIgnore);
      r.Optional("user_id", user)
          .Optional("type", type)
          .Optional("id", streamID)
          .Optional("started_at", started);
      // The stream must belong to this broadcaster and be of type "live", with an ID of message-ID
      // shape. started_at must be RFC 3339, though its value is not kept.
      if (!r.Finish() || user != out.broadcasterID || type != "live" || !validMessageID(streamID)) {
        co_return core::Error("live stream identity unavailable");
      }
      if (!rfc3339(started)) co_return core::Error("live stream timestamp unavailable");
      out.stream = "live";
      out.streamID = std::move(streamID);
    }
  }
  HelixAnswer a = co_await helix(scope, s, "GET", "/channels?broadcaster_id=" + id);
  auto v = dataAnswer(a, 1);
  std::string owner, title, gameID, gameName;
  bool ok = v && entries(*v).size() == 1;
  if (ok) {
    core::ObjectReader r(entries(*v)[0], core::UnknownMembers::kIgnore);
    r.Optional("broadcaster_id", owner)
        .Optional("title", title)
        .Optional("game_id", gameID)
        .Optional("game_name", gameName);
    // The entry must name this broadcaster. An empty game ID (no category) is accepted; any other
    // must be numeric.
    ok = r.Finish() && owner == out.broadcasterID && title.size() <= kMaxTitleBytes &&
         gameName.size() <= kMaxGameNameBytes && (gameID.empty() || numericID(gameID));
  }
  if (!ok) co_return core::Error("channel metadata unavailable");
  // Computed from the values as read, before they are moved into `out`.
  out.revision = revisionOf(title, gameID);
  out.title = std::move(title);
  out.gameID = std::move(gameID);
  out.gameName = std::move(gameName);
  co_return core::Ok();
}

Task<core::Result<std::vector<categoryOption>>> Service::broadcastCategories(
    const core::Scope& scope, Session& s, std::string query) {
  std::string path;
  // "id:" looks up one game directly. Any other text searches categories, at most 20 results, with
  // the query encoded by QueryValues.
  if (query.starts_with("id:")) {
    auto id = categoryID(query);
    if (!id) co_return id.error();
    path = "/games?id=" + net::QueryEscape(*id);
  } else {
    net::QueryValues q;
    q.Set("first", "20");
    q.Set("query", query);
    path = "/search/categories?" + q.Encode();
  }
  HelixAnswer a = co_await helix(scope, s, "GET", std::move(path));
  // A non-200 or partial answer fails here; otherwise decodeCategories's result is returned as is.
  if (!a.ok || a.status != 200) co_return core::Error("category search unavailable");
  co_return decodeCategories(a.body);
}

Task<core::Result<std::string>> Service::resolveBroadcastCategory(const core::Scope& scope,
                                                                  Session& s, std::string text) {
  if (text.starts_with("id:")) {
    auto id = categoryID(text);
    if (!id) co_return id.error();
    HelixAnswer a = co_await helix(scope, s, "GET", "/games?id=" + net::QueryEscape(*id));
    std::optional<std::vector<categoryOption>> games;
    if (a.ok && a.status == 200) {
      if (auto decoded = decodeCategories(a.body)) games = std::move(*decoded);
    }
    // The ID form must resolve to exactly one game carrying the same ID.
    if (!games || games->size() != 1 || (*games)[0].id != *id) {
      co_return core::Error("selected category ID is unavailable");
    }
    co_return std::move(*id);
  }
  auto found = co_await broadcastCategories(scope, s, text);
  if (!found) co_return found.error();
  std::vector<std::string> matches;
  for (const categoryOption& o : *found) {
    // Names are compared with foldEqual. Two results whose names differ only in case both match,
    // and the text is then refused as ambiguous.
    if (foldEqual(o.name, text)) matches.push_back(o.id);
  }
  if (matches.size() != 1) {
    co_return core::Error(
        "category is unavailable or ambiguous; search and select an exact ID before confirming");
  }
  co_return std::move(matches[0]);
}

Task<void> Service::broadcastContextEndpoint(net::ResponseWriter& w, net::Request& r,
                                             const core::Scope& scope) {
  // The host and query shape are checked before any session lookup.
  if (!sameHost(r) || !contextQuery(r.Query())) {
    co_return refuseContext(w, 400, "Choose a valid channel/category");
  }
  std::shared_ptr<Session> s = lookup(r);
  if (!s) co_return refuseContext(w, 401, "Log in for broadcaster actions");
  const core::Scope deadline = scope.WithTimeout(kContextDeadline);
  auto held = co_await holdCurrent(deadline, *s, r);
  if (!held) co_return refuseContext(w, 401, "Session changed");
  const std::string channel(r.Query().Get("channel"));
  const std::string category(r.Query().Get("category"));
  broadcastContext context;
  auto read = co_await broadcastContextRead(deadline, *s, channel, context);
  // Categories are searched only after a successful context read. A failed search replaces the
  // result, so the whole answer becomes 502.
  if (read && !category.empty()) {
    auto found = co_await broadcastCategories(deadline, *s, category);
    if (found) context.categories = std::move(*found);
    if (!found) read = found.error();
  }
  if (!read) {
    co_return refuseContext(w, 502, read.error().Text() + "; no provider write was sent");
  }
  net::WriteJSON(w, 200, contextBody(context));
}

Task<int> Service::broadcastCommand(const core::Scope& scope, Session& s, const sendInput& in,
                                    const chatCommand& c, sendResult& result) {
  // Every check below is made against a fresh read, not against anything the browser sent.
  const core::Scope deadline = scope.WithTimeout(kActionDeadline);
  broadcastContext context;
  if (auto read = co_await broadcastContextRead(deadline, s, in.channel, context); !read) {
    co_return failed(result, 502, read.error().Text() + "; action was not sent");
  }
  // The browser must send the broadcaster ID it reviewed, and it must equal the fresh one.
  if (in.expectedBroadcasterID.empty()) {
    co_return failed(result, 400, "Review the broadcaster identity before confirming");
  }
  if (in.expectedBroadcasterID != context.broadcasterID) {
    co_return failed(result, 409, "Channel identity changed; review again");
  }
  const std::string_view name = c.name;
  // Every action except /clip needs the broadcaster's own account.
  if (name != "/clip" && context.role != "broadcaster") {
    co_return failed(result, 403,
                     "Select the broadcaster account; editor status is unavailable for these "
                     "writes");
  }
  // Live-only actions also require the reviewed stream ID to equal the current one. A restarted
  // stream therefore refuses.
  if (name == "/clip" || name == "/marker" || name == "/commercial") {
    if (context.stream != "live") {
      co_return failed(result, 409,
                       "Selected channel is offline; this action requires a verified live stream");
    }
    if (in.expectedStreamID.empty() || in.expectedStreamID != context.streamID) {
      co_return failed(result, 409, "Live stream changed; refresh and review again");
    }
  }
  // Title and game writes apply only to the metadata the browser reviewed.
  const bool metadata = name == "/settitle" || name == "/setgame";
  if (metadata &&
      (in.expectedBroadcastRevision.empty() || in.expectedBroadcastRevision != context.revision)) {
    co_return failed(result, 409, "Channel metadata changed; refresh and review again");
  }
  if (name == "/commercial" && context.broadcasterType != "affiliate" &&
      context.broadcasterType != "partner") {
    co_return failed(result, 403,
                     "Commercials require a live affiliate/partner broadcaster; no request was "
                     "sent");
  }
  if (name == "/clip") co_return co_await captureClip(deadline, s, context, result);

  const std::string& id = context.broadcasterID;
  // Defaults to the channel PATCH used by /settitle and /setgame. The last branch below builds the
  // commercial request.
  std::string method = "PATCH", path = "/channels?broadcaster_id=" + net::QueryEscape(id);
  core::JsonWriter body;
  body.BeginObject();
  std::string gameID;
  if (name == "/marker") {
    method = "POST";
    path = "/streams/markers";
    body.Field("description", c.text).Field("user_id", id);
  } else if (name == "/settitle") {
    body.Field("title", c.text);
  } else if (name == "/setgame") {
    auto resolved = co_await resolveBroadcastCategory(deadline, s, c.text);
    if (!resolved) {
      co_return failed(result, 409, resolved.error().Text() + "; action was not sent");
    }
    gameID = std::move(*resolved);
    body.Field("game_id", gameID);
  } else {
    // The cooldown comes from the last confirmed commercial's retry_after. While it runs, the
    // refusal is sent without any request.
    if (now() < s.commercialUntil) {
      co_return failed(result, 429, "Provider commercial cooldown is active; no request was sent");
    }
    method = "POST";
    path = "/channels/commercial";
    body.Field("broadcaster_id", id).Field("length", c.duration);
  }
  body.EndObject();
  HelixAnswer a = co_await helix(deadline, s, method, path, body.TakeText());
  // Rejection statuses fail with Twitch's status. An answer that did not arrive whole is
  // uncertain. Any other status goes on to the per-action proof below.
  if (a.ok && rejection(a.status)) {
    co_return failed(result, a.status,
                     "Twitch rejected broadcaster action; check live/VOD/editor/clip/ad "
                     "eligibility or rate limits");
  }
  if (!a.ok) co_return uncertain(result, kActionUncertain);

  if (metadata) {
    // A metadata write needs 204 and a read-back showing the new title or game ID. A failed
    // read-back is uncertain, not a failure, since the write may have applied.
    if (a.status != 204) co_return uncertain(result, kActionUncertain);
    broadcastContext after;
    auto read = co_await broadcastContextRead(deadline, s, in.channel, after);
    const bool shows = name == "/settitle" ? after.title == c.text : after.gameID == gameID;
    if (!read || after.broadcasterID != id || !shows) {
      co_return uncertain(result, kActionUncertain);
    }
    co_return confirmed(result,
                        "Provider confirmed channel metadata; readback matched reviewed "
                        "change");
  }
  // Markers and commercials need a 200 answer whose body yields one entry.
  auto entry = a.status == 200 ? onlyEntry(a.body) : std::nullopt;
  if (!entry || !entry->is_object()) co_return uncertain(result, kActionUncertain);
  core::ObjectReader r(*entry, core::UnknownMembers::kIgnore);
  if (name == "/marker") {
    std::string markerID, description, created;
    std::optional<std::int64_t> position;
    r.Optional("id", markerID)
        .Optional("position_seconds", position)
        .Optional("description", description)
        .Optional("created_at", created);
    // The marker must have a well-formed ID, a position from 0 to 2^53 - 1, the exact description
    // sent, and an RFC 3339 creation time.
    if (!r.Finish() || !validMessageID(markerID) || !position || *position < 0 ||
        *position > kMaxPosition || description != c.text || !rfc3339(created)) {
      co_return uncertain(result, kActionUncertain);
    }
    result.resourceID = markerID;
    co_return confirmed(
        result, fmt::format("Provider confirmed marker {} at {} seconds", markerID, *position));
  }
  std::optional<std::int64_t> length, retryAfter;
  std::string message;
  r.Optional("length", length).Optional("retry_after", retryAfter).Optional("message", message);
  // The commercial needs the requested length, a retry_after from 0 to 86400 and no message.
  if (!r.Finish() || length != c.duration || !retryAfter || *retryAfter < 0 ||
      *retryAfter > kMaxCommercialCooldown || !message.empty()) {
    co_return uncertain(result, kActionUncertain);
  }
  // Recorded on the session, so the next /commercial is refused until it passes.
  s.commercialUntil = now() + std::chrono::seconds(*retryAfter);
  result.retryAfter = *retryAfter;
  co_return confirmed(result, fmt::format("Provider confirmed {}-second commercial request; "
                                          "cooldown {} seconds (actual served length may differ)",
                                          c.duration, *retryAfter));
}

Task<int> Service::captureClip(const core::Scope& scope, Session& s,
                               const broadcastContext& context, sendResult& result) {
  const std::string& broadcaster = context.broadcasterID;
  HelixAnswer a =
      co_await helix(scope, s, "POST", "/clips?broadcaster_id=" + net::QueryEscape(broadcaster));
  if (a.ok && rejection(a.status)) {
    co_return failed(result, a.status,
                     "Twitch rejected clip capture; check live/clip permission or rate limits");
  }
  std::string id, edit;
  {
    // Capture must answer 202 with one entry that has a clip ID; edit_url is optional.
    auto entry = a.ok && a.status == 202 ? onlyEntry(a.body) : std::nullopt;
    if (!entry || !entry->is_object()) co_return uncertain(result, kClipUncertain);
    core::ObjectReader r(*entry, core::UnknownMembers::kIgnore);
    r.Optional("id", id).Optional("edit_url", edit);
    if (!r.Finish() || !validMessageID(id)) co_return uncertain(result, kClipUncertain);
  }
  // Set before polling, so even an uncertain result carries the clip ID.
  result.resourceID = id;
  const Time until = now() + kClipWindow;
  for (;;) {
    HelixAnswer listed = co_await helix(scope, s, "GET", "/clips?id=" + net::QueryEscape(id));
    auto v = dataAnswer(listed, 1);
    if (!v) co_return uncertain(result, kClipUncertain);
    // An empty list means the clip is not published yet, and the loop looks again.
    if (!entries(*v).empty()) {
      std::string clip, owner, creator;
      core::ObjectReader r(entries(*v)[0], core::UnknownMembers::kIgnore);
      r.Optional("id", clip).Optional("broadcaster_id", owner).Optional("creator_id", creator);
      // The listed clip must be this ID, this broadcaster's, and created by the session's user.
      if (!r.Finish() || clip != id || owner != broadcaster || creator != s.user.UserID) {
        co_return uncertain(result, kClipUncertain);
      }
      result.url = std::string(kClipPageBase) + id;
      result.editURL = clipEditURL(edit, id);
      co_return confirmed(result, "Provider confirmed published clip " + id);
    }
    // Not listed yet: another look only when it still fits in the window and the deadline.
    const auto deadline = scope.Deadline();
    // Stops as uncertain when the next pause would pass the window or the scope's deadline, or
    // when the sleep fails. For example, 58 seconds into the window, 58 + 3 > 60 ends it.
    if (now() + kClipPollPause > until ||
        (deadline && core::Scope::Clock::now() + kClipPollPause > *deadline) ||
        !co_await scope.Sleep(kClipPollPause)) {
      co_return uncertain(result, kClipUncertain);
    }
  }
}

}  // namespace murlow::auth
