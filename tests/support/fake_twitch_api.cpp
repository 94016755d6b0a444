#include "support/fake_twitch_api.hpp"

#include <fmt/core.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <set>

#include "core/json_writer.hpp"
#include "core/random.hpp"
#include "net/http.hpp"

namespace murlow::testing {

namespace {

// Error body in Twitch's shape: the HTTP status is repeated inside the JSON next to the message.
Reply twitchError(int status, std::string_view message) {
  boost::json::object o;
  o["status"] = status;
  o["message"] = message;
  return Reply::Json(status, core::JsonBody(o));
}

// Splits on single spaces and skips the empty pieces that leading or doubled spaces leave. For
// example, "a  b" gives "a", then an empty piece that is skipped, then "b", found when find
// returns npos and substr takes the rest. Empty text gives no scopes.
std::vector<std::string> splitScopes(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t end = text.find(' ');
    if (end != 0) out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Used for the "scope" of token answers and the "scopes" of validation, both as JSON arrays.
boost::json::array scopeArray(const std::vector<std::string>& scopes) {
  boost::json::array a;
  for (const auto& s : scopes) a.emplace_back(s);
  return a;
}

// {"data": [entry]}, as Helix answers a change it made.
Reply changed(boost::json::object entry) {
  // The entry is wrapped as the only element of "data".
  boost::json::object o;
  o["data"] = boost::json::array{std::move(entry)};
  return Reply::Json(200, core::JsonText(o));
}

// When every change of the model happened.
constexpr std::string_view kChangedAt = "2026-01-01T00:00:00Z";

// Drops the leading "/helix", so "/helix/users" becomes "/users", the key used by ScriptHelix,
// HandleHelix and helixModel. The query is not part of it.
std::string helixPath(const ScriptRequest& request) {
  return request.path.substr(std::string_view("/helix").size());
}

}  // namespace

// Every route funnels into serve with its endpoint tag. The lambdas capture this, so the server
// must not call them after the fake is destroyed.
FakeTwitchApi::FakeTwitchApi(Executor executor) : server_(std::move(executor)) {
  auto route = [this](TwitchEndpoint endpoint) {
    return [this, endpoint](const ScriptRequest& r) { return serve(endpoint, r); };
  };
  // Each path is tied to one TwitchEndpoint, which is the key that Script queues and Requests
  // filter by.
  server_.Handle("/oauth2/authorize", route(TwitchEndpoint::kAuthorize));
  server_.Handle("/oauth2/token", route(TwitchEndpoint::kToken));
  server_.Handle("/oauth2/validate", route(TwitchEndpoint::kValidate));
  server_.Handle("/helix/", route(TwitchEndpoint::kHelix));
  server_.Handle("/oauth2/device", route(TwitchEndpoint::kDevice));
}

// The counter keeps values distinct even between kinds: the first code is "code1" followed by hex,
// the next mint of any kind uses 2.
std::string FakeTwitchApi::mint(std::string_view kind) {
  // Distinct and unguessable, so a leak test can search logs for them.
  return fmt::format("{}{}{}", kind, ++minted_, core::randomHex());
}

// The code stays in codes_ until grant trades it, and grant then erases it, so a second exchange
// fails.
std::string FakeTwitchApi::IssueCode(TwitchUser user) {
  std::string code = mint("code");
  codes_[code] = std::move(user);
  return code;
}

// Access and refresh are stored separately: the access entry carries the user and client id and
// starts live, while the refresh entry carries only the user.
TwitchTokens FakeTwitchApi::IssueTokens(const TwitchUser& user, std::string_view client_id) {
  TwitchTokens t{mint("access"), mint("refresh")};
  access_[t.access] = token{user, std::string(client_id)};
  refresh_[t.refresh] = user;
  return t;
}

// Only marks the token dead, keeping its entry; the refresh token in refresh_ is untouched.
// Unknown tokens are ignored.
void FakeTwitchApi::ExpireAccess(const std::string& access) {
  if (auto it = access_.find(access); it != access_.end()) it->second.live = false;
}

void FakeTwitchApi::Script(TwitchEndpoint endpoint, Reply reply) {
  // The reply is copied on each call, and the queue is first in, first out per endpoint.
  scripted_[endpoint].push_back([reply](const ScriptRequest&) { return reply; });
}

void FakeTwitchApi::Script(TwitchEndpoint endpoint, Handler handler) {
  scripted_[endpoint].push_back(std::move(handler));
}

void FakeTwitchApi::AddUser(TwitchUser user) {
  // The login is copied before the user is moved into the map. A later user with the same login
  // replaces the earlier one.
  std::string login = user.login;
  users_[login] = std::move(user);
}

void FakeTwitchApi::ScriptHelix(std::string path, Reply reply) {
  helixScripts_[std::move(path)].push_back(std::move(reply));
}

// Matches against the stripped path, so the query never takes part, and it also counts requests
// that were turned away with 401.
std::vector<ScriptRequest> FakeTwitchApi::HelixCalls(std::string_view path,
                                                     std::string_view method) const {
  std::vector<ScriptRequest> out;
  for (const auto& [e, r] : seen_) {
    if (e == TwitchEndpoint::kHelix && helixPath(r) == path &&
        (method.empty() || r.method == method)) {
      out.push_back(r);
    }
  }
  return out;
}

void FakeTwitchApi::HandleHelix(std::string path, Handler handler) {
  // One handler per path, and a later call replaces it. Queued ScriptHelix replies for the same
  // path are used before it.
  helix_[std::move(path)] = std::move(handler);
}

std::vector<ScriptRequest> FakeTwitchApi::Requests(TwitchEndpoint endpoint) const {
  std::vector<ScriptRequest> out;
  for (const auto& [e, r] : seen_) {
    if (e == endpoint) out.push_back(r);
  }
  return out;
}

// Accepts either prefix because validate uses "OAuth " and Helix uses "Bearer ". The match is
// case-sensitive, and any other header gives an empty string.
std::string FakeTwitchApi::PresentedToken(const ScriptRequest& request) {
  std::string_view auth = request.headers.Get("Authorization");
  for (std::string_view prefix : {"OAuth ", "Bearer "}) {
    if (auth.starts_with(prefix)) return std::string(auth.substr(prefix.size()));
  }
  return {};
}

Reply FakeTwitchApi::serve(TwitchEndpoint endpoint, const ScriptRequest& request) {
  // Recorded before a script can answer, so Requests and HelixCalls also see scripted and rejected
  // calls.
  seen_.emplace_back(endpoint, request);
  // operator[] creates an empty queue for an endpoint that has never been scripted. The handler is
  // moved out before pop_front so that it outlives its slot.
  if (auto& queue = scripted_[endpoint]; !queue.empty()) {
    Handler next = std::move(queue.front());
    queue.pop_front();
    return next(request);
  }
  switch (endpoint) {
    case TwitchEndpoint::kAuthorize:
      return authorize(request);
    case TwitchEndpoint::kToken:
      return grant(request);
    case TwitchEndpoint::kValidate:
      return validate(request);
    case TwitchEndpoint::kHelix:
      return helix(request);
    case TwitchEndpoint::kDevice:
      return device(request);
  }
  return twitchError(500, "unreachable");
}

Reply FakeTwitchApi::authorize(const ScriptRequest& request) {
  auto q = net::QueryValues::Parse(request.query);
  // client_id must be exactly kClientID.
  if (q.Get("client_id") != kClientID || q.Get("response_type") != "code") {
    return twitchError(400, "invalid authorize request");
  }
  // Copied so that filling in scopes from the request leaves authorizer_ with no scopes, and each
  // later sign-in again gets the scopes it asked for.
  TwitchUser user = authorizer_;
  if (user.scopes.empty()) user.scopes = splitScopes(q.Get("scope"));
  // Signing in makes the user known to Helix's /users lookup.
  AddUser(user);
  net::QueryValues back;
  back.Set("code", IssueCode(std::move(user)));
  back.Set("scope", q.Get("scope"));
  back.Set("state", q.Get("state"));
  // The code, scope and state go back on the redirect_uri the client sent, as a query string.
  return Reply::Redirect(302, std::string(q.Get("redirect_uri")) + "?" + back.Encode());
}

void FakeTwitchApi::SetDeviceFlow(TwitchUser user, int pending, DeviceOutcome outcome,
                                  std::int64_t interval, std::int64_t expires_in) {
  // Poll counts of device codes already handed out stay as they were.
  deviceFlow_ = {std::move(user), pending, outcome, interval, expires_in};
}

std::optional<TwitchUser> FakeTwitchApi::TokenUser(std::string_view access) const {
  auto it = access_.find(std::string(access));
  // An empty user id marks an app token, so those give no user, just like dead or unknown tokens.
  if (it == access_.end() || !it->second.live || it->second.user.id.empty()) return std::nullopt;
  return it->second.user;
}

Reply FakeTwitchApi::device(const ScriptRequest& request) {
  // Only POST is accepted. Other methods get a 404 like an unknown route.
  if (request.method != "POST") return twitchError(404, "Not Found");
  auto form = net::QueryValues::Parse(request.body);
  if (form.Get("client_id") != kClientID) return twitchError(400, "invalid client");
  TwitchUser& user = deviceFlow_.user;
  // The form's scopes are written into deviceFlow_.user itself, so after the first device request
  // the user has scopes and later requests keep them.
  if (user.scopes.empty()) user.scopes = splitScopes(form.Get("scopes"));
  const std::string code = mint("device");
  // The counter starts at zero; deviceGrant uses it to count the token polls made with this code.
  devicePolls_[code] = 0;
  boost::json::object o;
  o["device_code"] = code;
  o["expires_in"] = deviceFlow_.expires_in;
  o["interval"] = deviceFlow_.interval;
  o["user_code"] = "ABCD-EFGH";
  o["verification_uri"] = "https://www.twitch.tv/activate?public=true&device-code=ABCD-EFGH";
  return Reply::Json(200, core::JsonBody(o));
}

// Reached only from grant with the device_code grant type.
Reply FakeTwitchApi::deviceGrant(std::string_view code) {
  auto it = devicePolls_.find(std::string(code));
  if (it == devicePolls_.end()) return twitchError(400, "invalid device code");
  // The count is read before it is incremented. With pending = 2, polls 0 and 1 answer
  // authorization_pending, and the third poll reaches the outcome.
  if (it->second++ < deviceFlow_.pending) return twitchError(400, "authorization_pending");
  // Once the outcome is reached, the code is erased, so any later poll with it answers "invalid
  // device code".
  devicePolls_.erase(it);
  switch (deviceFlow_.outcome) {
    case DeviceOutcome::kApprove:
      AddUser(deviceFlow_.user);
      return userTokens(deviceFlow_.user);
    case DeviceOutcome::kDeny:
      return twitchError(400, "authorization_declined");
    case DeviceOutcome::kExpire:
      return twitchError(400, "expired_token");
  }
  return twitchError(500, "unreachable");
}

Reply FakeTwitchApi::userTokens(const TwitchUser& user) {
  // Tokens are always for kClientID here, because the default argument is used.
  TwitchTokens t = IssueTokens(user);
  boost::json::object o;
  o["access_token"] = t.access;
  o["expires_in"] = kUserTokenSeconds;
  o["refresh_token"] = t.refresh;
  o["scope"] = scopeArray(user.scopes);
  o["token_type"] = "bearer";
  return Reply::Json(200, core::JsonBody(o));
}

Reply FakeTwitchApi::grant(const ScriptRequest& request) {
  // Only POST is accepted. The client_id must match, while the secret may be absent but, if
  // present, must match exactly (else 403).
  if (request.method != "POST") return twitchError(404, "Not Found");
  auto form = net::QueryValues::Parse(request.body);
  if (form.Get("client_id") != kClientID) return twitchError(400, "invalid client");
  const std::string_view secret = form.Get("client_secret");
  if (!secret.empty() && secret != kClientSecret) return twitchError(403, "invalid client secret");
  const std::string_view type = form.Get("grant_type");
  if (type == "authorization_code") {
    auto it = codes_.find(std::string(form.Get("code")));
    // The code exchange requires the secret, so a public client cannot trade a code. The code is
    // erased after use, making it one-use.
    if (secret.empty() || it == codes_.end()) return twitchError(400, "Invalid authorization code");
    TwitchUser user = std::move(it->second);
    codes_.erase(it);
    return userTokens(user);
  }
  if (type == "urn:ietf:params:oauth:grant-type:device_code") {
    // The device grant is the reverse: it refuses a request that carries a secret.
    if (!secret.empty()) return twitchError(400, "public clients send no secret");
    return deviceGrant(form.Get("device_code"));
  }
  if (type == "refresh_token") {
    auto it = refresh_.find(std::string(form.Get("refresh_token")));
    if (it == refresh_.end()) return twitchError(400, "Invalid refresh token");
    // A pending RefreshAs user is taken once and cleared; otherwise the refresh keeps the token's
    // own user.
    TwitchUser user = refreshAs_ ? *std::exchange(refreshAs_, std::nullopt) : it->second;
    // The old refresh token is erased, so tokens rotate and reusing the old one answers 400. The
    // old access token stays live.
    refresh_.erase(it);
    return userTokens(user);
  }
  if (type == "client_credentials") {
    if (secret.empty()) return twitchError(400, "missing client secret");
    std::string access = mint("app");
    // An app token has an empty user, which later marks it as an app token in validate, TokenUser
    // and Helix. No refresh token is issued.
    access_[access] = token{{}, std::string(kClientID)};
    boost::json::object o;
    o["access_token"] = access;
    o["expires_in"] = kAppTokenSeconds;
    o["token_type"] = "bearer";
    return Reply::Json(200, core::JsonBody(o));
  }
  return twitchError(400, "unsupported grant type");
}

Reply FakeTwitchApi::validate(const ScriptRequest& request) {
  // Validation accepts only the "OAuth " prefix, so a Bearer header gets 401 here even when its
  // token is live.
  if (!request.headers.Get("Authorization").starts_with("OAuth ")) {
    return twitchError(401, "missing authorization token");
  }
  auto it = access_.find(PresentedToken(request));
  if (it == access_.end() || !it->second.live) return twitchError(401, "invalid access token");
  const token& t = it->second;
  boost::json::object o;
  o["client_id"] = t.client_id;
  // App tokens answer with no login or user_id and with the app lifetime.
  if (t.user.id.empty()) {
    o["scopes"] = boost::json::array();
    o["expires_in"] = kAppTokenSeconds;
  } else {
    o["login"] = t.user.login;
    o["scopes"] = scopeArray(t.user.scopes);
    o["user_id"] = t.user.id;
    o["expires_in"] = kUserTokenSeconds;
  }
  return Reply::Json(200, core::JsonBody(o));
}

Reply FakeTwitchApi::helix(const ScriptRequest& request) {
  auto it = access_.find(PresentedToken(request));
  // Needs a Bearer header, a live token, and a Client-Id header equal to the token's client id. A
  // token issued with IssueTokens for another client id therefore gets 401, and so does any
  // request before scripts or handlers are tried.
  if (!request.headers.Get("Authorization").starts_with("Bearer ") || it == access_.end() ||
      !it->second.live || request.headers.Get("Client-Id") != it->second.client_id) {
    return Reply::Json(401,
                       R"({"error":"Unauthorized","status":401,"message":"Invalid OAuth token"})");
  }
  std::string path = helixPath(request);
  // Queued replies for this path are used first, one per request. An emptied queue falls through
  // to the handler and then to the model.
  if (auto queue = helixScripts_.find(path);
      queue != helixScripts_.end() && !queue->second.empty()) {
    Reply next = std::move(queue->second.front());
    queue->second.pop_front();
    return next;
  }
  if (auto handler = helix_.find(path); handler != helix_.end()) return handler->second(request);
  // The caller is the token's user, which is empty for app tokens.
  return helixModel(request, it->second.user);
}

Reply FakeTwitchApi::helixModel(const ScriptRequest& request, const TwitchUser& caller) {
  const std::string path = helixPath(request);
  const std::string& method = request.method;
  auto q = net::QueryValues::Parse(request.query);
  boost::json::object body;
  // An empty body is allowed and leaves the body empty. A body that does not parse, or is not a
  // JSON object, answers 400 before any route is matched.
  if (!request.body.empty()) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(request.body, ec);
    if (ec || !v.is_object()) return twitchError(400, "Malformed request body");
    body = std::move(v.as_object());
  }
  // Missing query keys give empty strings.
  auto queried = [&](std::string_view key) { return std::string(q.Get(key)); };
  if (method == "GET" && path == "/users") {
    boost::json::array found;
    // At most one user, found by exact login. The display name repeats the login, and an unknown
    // login gives an empty data array.
    if (auto u = users_.find(queried("login")); u != users_.end()) {
      found.push_back(boost::json::object{{"id", u->second.id},
                                          {"login", u->first},
                                          {"display_name", u->first},
                                          {"broadcaster_type", u->second.broadcasterType}});
    }
    boost::json::object o;
    o["data"] = std::move(found);
    return Reply::Json(200, core::JsonText(o));
  }
  if (method == "POST" && path == "/chat/messages") {
    return changed({{"message_id", mint("msg")}, {"is_sent", true}, {"drop_reason", nullptr}});
  }
  if (method == "PATCH" && path == "/chat/settings") {
    // Echoes back the settings that were sent, adding the ids from the query.
    body["broadcaster_id"] = queried("broadcaster_id");
    body["moderator_id"] = queried("moderator_id");
    return changed(std::move(body));
  }
  if (method == "PUT" && path == "/moderation/shield_mode") {
    // body["is_active"] inserts null when the field is absent, so the answer then carries null.
    return changed({{"is_active", body["is_active"]},
                    {"moderator_id", caller.id},
                    {"moderator_login", caller.login},
                    {"last_activated_at", kChangedAt}});
  }
  // Both bans and warnings need "data" to be an object; otherwise they answer 400.
  const boost::json::object* data = body.contains("data") ? body["data"].if_object() : nullptr;
  if (method == "POST" && (path == "/moderation/bans" || path == "/moderation/warnings")) {
    if (data == nullptr) return twitchError(400, "Missing data");
    boost::json::object entry{
        {"broadcaster_id", queried("broadcaster_id")},
        {"moderator_id", queried("moderator_id")},
        {"user_id", data->contains("user_id") ? data->at("user_id") : nullptr}};
    if (path == "/moderation/warnings") {
      entry["reason"] = data->contains("reason") ? data->at("reason") : nullptr;
    } else {
      entry["created_at"] = kChangedAt;
      // end_time is set only when a duration was sent, so a timeout carries a time and a permanent
      // ban carries null.
      entry["end_time"] = data->contains("duration") ? boost::json::value(kChangedAt) : nullptr;
    }
    return changed(std::move(entry));
  }
  if (method == "POST" && path == "/raids") {
    return changed({{"created_at", kChangedAt}, {"is_mature", false}});
  }
  if (path == "/moderation/suspicious_users" && (method == "POST" || method == "DELETE")) {
    const bool add = method == "POST";
    // POST takes user_id and status from the body, while DELETE takes user_id from the query and
    // reports NO_TREATMENT.
    return changed({{"user_id", add ? body["user_id"] : boost::json::value(queried("user_id"))},
                    {"broadcaster_id", queried("broadcaster_id")},
                    {"moderator_id", queried("moderator_id")},
                    {"updated_at", kChangedAt},
                    {"status", add ? body["status"] : boost::json::value("NO_TREATMENT")},
                    {"types", boost::json::array()}});
  }
  if (method == "POST" && path == "/eventsub/subscriptions") {
    // Created as asked, enabled at once, as Twitch answers a WebSocket subscription.
    const std::string id = mint("sub");
    // The session id is read only when transport is an object holding a string session_id;
    // otherwise an empty string is recorded. The type is read the same way.
    const boost::json::value* session =
        body["transport"].is_object() ? body["transport"].as_object().if_contains("session_id")
                                      : nullptr;
    subscriptions_.push_back(
        {id, body["type"].is_string() ? std::string(body["type"].as_string()) : std::string(),
         session != nullptr && session->is_string() ? std::string(session->as_string())
                                                    : std::string()});
    boost::json::object entry{{"id", id},
                              {"status", "enabled"},
                              {"type", body["type"]},
                              {"version", body["version"]},
                              {"condition", body["condition"]},
                              {"created_at", kChangedAt},
                              {"transport", body["transport"]},
                              {"cost", 0}};
    boost::json::object o{{"data", boost::json::array{std::move(entry)}},
                          {"total", 1},
                          {"total_cost", 0},
                          {"max_total_cost", 10}};
    // Answers 202, with the request's type, version, condition and transport echoed back.
    return Reply::Json(202, core::JsonText(o));
  }
  // Changes Twitch answers with no content.
  static const std::set<std::pair<std::string_view, std::string_view>> kNoContent = {
      {"DELETE", "/moderation/chat"},
      {"POST", "/chat/announcements"},
      {"DELETE", "/moderation/bans"},
      {"DELETE", "/raids"},
      {"POST", "/moderation/moderators"},
      {"DELETE", "/moderation/moderators"},
      {"POST", "/channels/vips"},
      {"DELETE", "/channels/vips"},
      {"POST", "/chat/shoutouts"},
      {"PUT", "/chat/color"},
      {"PUT", "/users/blocks"},
      {"DELETE", "/users/blocks"},
      {"POST", "/whispers"},
      {"POST", "/moderation/automod/message"}};
  // The method and path strings turn into string_views to match the set's pairs. Anything not
  // modelled falls through to an empty data list with 200.
  if (kNoContent.contains({method, path})) return Reply{.status = 204};
  return Reply::Json(200, R"({"data":[]})");
}

}  // namespace murlow::testing
