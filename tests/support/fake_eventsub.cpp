/*
 * Runs a loopback WebSocket endpoint at /ws that wraps each accepted connection in a Session,
 * greets it and queues it for the test, and builds EventSub frames as JSON text. The server
 * handler, every Session and any test waiting in Next share one State through shared_ptr: the
 * options, the connection counter, one Changed signal and the Arrivals queue. On connect the
 * handler mints an ID, sends the greeting, queues the session, then stays in Session::Run until
 * the client goes, when Run marks the session ended and notifies Changed. The frame builders draw
 * fresh message IDs from one file-wide counter.
 */
#include "support/fake_eventsub.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/json_writer.hpp"
#include "support/arrivals.hpp"

namespace murlow::testing {

struct FakeEventSub::State {
  // Members are built in declaration order, so `changed` exists before `arrived` is built from it;
  // declaring `arrived` above `changed` would hand Arrivals a null pointer. Arrivals and every
  // Session share this one signal.
  explicit State(const Executor& ex) : changed(std::make_shared<Changed>(ex)), arrived(changed) {}
  FakeEventSubOptions options;
  std::shared_ptr<Changed> changed;
  Arrivals<Session> arrived;
  // Counts every accepted connection, ended or not, and also numbers the session IDs.
  std::size_t connections = 0;
};

FakeEventSub::FakeEventSub(Executor ex, FakeEventSubOptions options)
    : state_(std::make_shared<State>(ex)), server_(ex) {
  // State's constructor takes only the executor, so the options are copied in afterwards.
  state_->options = options;
  // The handler captures the State pointer rather than `this`, so the State it uses lives as long
  // as the handler does.
  server_.HandleWebSocket(
      "/ws",
      [s = state_](net::WebSocket ws, ScriptRequest request) -> Task<void> {
        // Pre-increment: the first connection is "session-1", the second "session-2".
        const std::string id = "session-" + std::to_string(++s->connections);
        auto session = std::make_shared<Session>(std::move(ws), id, request.query, s->changed);
        // A non-empty first_frame replaces the welcome. With no first_frame and no keepalive,
        // nothing is sent. Send results are ignored, so a failed greeting still queues the
        // session.
        if (!s->options.first_frame.empty()) {
          (void)co_await session->Send(s->options.first_frame);
        } else if (s->options.keepalive) {
          (void)co_await session->Send(eventsub_frames::Welcome(id, s->options.keepalive));
        }
        // Queued only after the greeting has been awaited, so a session taken from Next has
        // already had its first frame written.
        s->arrived.Push(session);
        // The handler stays suspended here until the client's connection ends.
        co_await session->Run();
      },
      {.read_limit = 1 << 16});
}

std::string FakeEventSub::Url(std::string_view query) const {
  std::string url = "ws" + server_.Url("/ws").substr(4);
  // The query is appended as given, without escaping.
  if (!query.empty()) url += "?" + std::string(query);
  return url;
}

// Only later connections see the change, since the handler reads the options when a connection
// arrives.
void FakeEventSub::SetOptions(FakeEventSubOptions options) {
  state_->options = options;
}

Task<std::shared_ptr<FakeEventSub::Session>> FakeEventSub::Next(const core::Scope& scope) {
  // The copy keeps State alive in this coroutine even if the FakeEventSub is destroyed while the
  // test waits.
  auto s = state_;  // alive while the test waits
  co_return co_await s->arrived.Next(scope);
}

std::size_t FakeEventSub::Connections() const {
  return state_->connections;
}

Task<void> FakeEventSub::Close() {
  co_await server_.Close();
}

FakeEventSub::Session::Session(net::WebSocket ws, std::string id, std::string query,
                               std::shared_ptr<Changed> changed)
    : ws_(std::make_shared<net::WebSocket>(std::move(ws))),
      id_(std::move(id)),
      query_(std::move(query)),
      changed_(std::move(changed)) {}

Task<void> FakeEventSub::Session::Run() {
  auto ws = ws_;
  // Incoming messages are read and discarded; the loop ends when Read yields false.
  while (co_await ws->Read()) {
  }
  // The only place `ended_` is set. Notify wakes every waiter on the shared signal, not just those
  // of this session.
  ended_ = true;
  changed_->Notify();
}

Task<core::Result<void>> FakeEventSub::Session::Send(std::string text) {
  auto ws = ws_;
  co_return co_await ws->Write(std::move(text));
}

void FakeEventSub::Session::Drop() {
  ws_->CloseNow();
}

// Because Changed is shared by all sessions and arrivals, a wake-up may concern another
// connection; the loop re-checks this session's own flag each time. Returns false only when
// `scope` ends first.
Task<bool> FakeEventSub::Session::WaitEnded(const core::Scope& scope) {
  auto changed = changed_;
  for (;;) {
    if (ended_) co_return true;
    if (!co_await changed->Wait(scope)) co_return false;
  }
}

namespace eventsub_frames {

namespace {

// Never reset, and shared by metadata and PrivateFrame, so generated IDs never repeat in one
// process: "m-1", "m-2", then "pm-3".
int counter = 0;

// An empty `id` draws a fresh "m-<n>"; every frame gets the same fixed timestamp.
void metadata(core::JsonWriter& json, std::string_view type, std::string_view id = {}) {
  json.Key("metadata")
      .BeginObject()
      .Field("message_id", id.empty() ? "m-" + std::to_string(++counter) : std::string(id))
      .Field("message_type", type)
      .Field("message_timestamp", std::string_view("2026-03-01T12:00:00.000000001Z"))
      .EndObject();
}

// Shared by Welcome and Reconnect. Status is "reconnecting" only for type "session_reconnect", so
// a welcome sent with any other type reads "connected".
std::string sessionFrame(std::string_view type, std::string_view session,
                         std::optional<std::int64_t> keepalive, std::string_view url) {
  core::JsonWriter json;
  json.BeginObject();
  metadata(json, type);
  json.Key("payload")
      .BeginObject()
      .Key("session")
      .BeginObject()
      .Field("id", session)
      .Field("status", type == "session_reconnect" ? std::string_view("reconnecting")
                                                   : std::string_view("connected"));
  if (keepalive) {
    json.Field("keepalive_timeout_seconds", *keepalive);
  } else {
    // No keepalive writes an explicit null instead of omitting the field.
    json.Field("keepalive_timeout_seconds", nullptr);
  }
  // Welcome always passes an empty URL, so its reconnect_url is null.
  if (url.empty()) {
    json.Field("reconnect_url", nullptr);
  } else {
    json.Field("reconnect_url", url);
  }
  // The three EndObject calls close session, payload and the root object, in that order.
  json.Field("connected_at", std::string_view("2026-03-01T12:00:00.000000001Z"))
      .EndObject()
      .EndObject()
      .EndObject();
  return json.TakeText();
}

}  // namespace

std::string Welcome(std::string_view session, std::optional<std::int64_t> keepalive,
                    std::string_view type) {
  // `type` lets a test send a session frame under another message_type.
  return sessionFrame(type, session, keepalive, {});
}

std::string Keepalive() {
  core::JsonWriter json;
  json.BeginObject();
  metadata(json, "session_keepalive");
  // The payload is an empty object; the final EndObject closes the root.
  json.Key("payload").BeginObject().EndObject().EndObject();
  return json.TakeText();
}

std::string Reconnect(std::string_view session, std::string_view url) {
  // A reconnect always carries a null keepalive and the given URL.
  return sessionFrame("session_reconnect", session, std::nullopt, url);
}

// The subscription ID and the authorization_revoked status are fixed; only the type and condition
// user vary.
std::string Revocation(std::string_view type, std::string_view user_id) {
  core::JsonWriter json;
  json.BeginObject();
  metadata(json, "revocation");
  json.Key("payload")
      .BeginObject()
      .Key("subscription")
      .BeginObject()
      .Field("id", std::string_view("sub-revoked"))
      .Field("status", std::string_view("authorization_revoked"))
      .Field("type", type)
      .Field("version", std::string_view("1"))
      .Key("condition")
      .BeginObject()
      .Field("user_id", user_id)
      .EndObject()
      .EndObject()
      .EndObject()
      .EndObject();
  return json.TakeText();
}

// The message ID comes from `w`, not the counter, so repeating a Whisper repeats its ID. The
// condition's user falls back to to_user_id when subscription_user_id is empty.
std::string Notification(const Whisper& w) {
  core::JsonWriter json;
  json.BeginObject()
      .Key("metadata")
      .BeginObject()
      .Field("message_id", w.message_id)
      .Field("message_type", std::string_view("notification"))
      .Field("message_timestamp", w.timestamp)
      .Field("subscription_type", w.subscription_type)
      .Field("subscription_version", w.subscription_version)
      .EndObject()
      .Key("payload")
      .BeginObject()
      .Key("subscription")
      .BeginObject()
      .Field("id", std::string_view("sub-1"))
      .Field("status", std::string_view("enabled"))
      .Field("type", w.subscription_type)
      .Field("version", w.subscription_version)
      .Key("condition")
      .BeginObject()
      .Field("user_id", w.subscription_user_id.empty() ? w.to_user_id : w.subscription_user_id)
      .EndObject()
      .EndObject()
      .Key("event")
      .BeginObject()
      .Field("from_user_id", w.from_user_id)
      .Field("from_user_login", w.from_user_login)
      .Field("from_user_name", w.from_user_name)
      .Field("to_user_id", w.to_user_id)
      .Field("to_user_login", std::string_view("viewer"))
      .Field("to_user_name", std::string_view("Viewer"))
      .Field("whisper_id", w.whisper_id)
      .Key("whisper")
      .BeginObject()
      .Field("text", w.text)
      .EndObject()
      .EndObject()
      .EndObject()
      .EndObject();
  return json.TakeText();
}

std::string PrivateFrame(const Private& p) {
  boost::json::object condition;
  // Every condition value is written as a JSON string.
  for (const auto& [k, v] : p.condition) condition[k] = v;
  // An empty message_id draws "pm-<n>" from the shared counter. The status is
  // authorization_revoked only for message_type "revocation". `event` goes through
  // boost::json::parse without an error code, which throws on invalid JSON; any JSON value is
  // accepted, not only objects.
  boost::json::object o{
      {"metadata",
       {{"message_id", p.message_id.empty() ? "pm-" + std::to_string(++counter) : p.message_id},
        {"message_type", p.message_type},
        {"message_timestamp", p.timestamp},
        {"subscription_type", p.type},
        {"subscription_version", p.version}}},
      {"payload",
       {{"subscription",
         {{"id", p.subscription_id},
          {"status", p.message_type == "revocation" ? "authorization_revoked" : "enabled"},
          {"type", p.type},
          {"version", p.version},
          {"condition", std::move(condition)},
          {"transport", {{"method", "websocket"}, {"session_id", "session-1"}}},
          {"created_at", "2026-03-01T12:00:00Z"},
          {"cost", 0}}},
        {"event", boost::json::parse(p.event)}}}};
  return boost::json::serialize(o);
}

std::string AutoModHoldEvent(const AutoModHold& h) {
  // user_name repeats the login, fragments is empty and blocked_term is null.
  boost::json::object o{{"broadcaster_user_id", h.broadcaster_user_id},
                        {"broadcaster_user_login", "channel"},
                        {"broadcaster_user_name", "Channel"},
                        {"user_id", h.user_id},
                        {"user_login", h.user_login},
                        {"user_name", h.user_login},
                        {"message_id", h.message_id},
                        {"message", {{"text", h.text}, {"fragments", boost::json::array()}}},
                        {"reason", h.reason},
                        {"automod", {{"category", h.category}, {"level", h.level}}},
                        {"blocked_term", nullptr},
                        {"held_at", "2026-03-01T12:00:01Z"}};
  return boost::json::serialize(o);
}

std::string AutoModUpdateEvent(std::string_view broadcaster, std::string_view message_id,
                               std::string_view status) {
  // The moderator is always "1001".
  boost::json::object o{{"broadcaster_user_id", broadcaster},
                        {"message_id", message_id},
                        {"status", status},
                        {"moderator_user_id", "1001"}};
  return boost::json::serialize(o);
}

std::string SuspiciousMessageEvent(std::string_view broadcaster, std::string_view user_id,
                                   std::string_view login, std::string_view message_id) {
  // Fixed low-trust details and message text "hello"; only the IDs and login vary.
  boost::json::object o{{"broadcaster_user_id", broadcaster},
                        {"user_id", user_id},
                        {"user_login", login},
                        {"user_name", login},
                        {"low_trust_status", "active_monitoring"},
                        {"shared_ban_channel_ids", boost::json::array()},
                        {"types", boost::json::array{"manually_added"}},
                        {"ban_evasion_evaluation", "unlikely"},
                        {"message", {{"message_id", message_id}, {"text", "hello"}}}};
  return boost::json::serialize(o);
}

std::string SuspiciousUpdateEvent(std::string_view broadcaster, std::string_view user_id,
                                  std::string_view login, std::string_view treatment) {
  // `treatment` becomes low_trust_status.
  boost::json::object o{{"broadcaster_user_id", broadcaster},
                        {"moderator_user_id", "1001"},
                        {"user_id", user_id},
                        {"user_login", login},
                        {"user_name", login},
                        {"low_trust_status", treatment}};
  return boost::json::serialize(o);
}

std::string UserHoldEvent(std::string_view broadcaster, std::string_view user_id,
                          std::string_view message_id, std::string_view text) {
  // Only the IDs and the text vary; fragments is empty.
  boost::json::object o{{"broadcaster_user_id", broadcaster},
                        {"user_id", user_id},
                        {"message_id", message_id},
                        {"message", {{"text", text}, {"fragments", boost::json::array()}}}};
  return boost::json::serialize(o);
}

// `status` is written as given.
std::string UserHoldUpdateEvent(std::string_view broadcaster, std::string_view user_id,
                                std::string_view message_id, std::string_view status) {
  boost::json::object o{{"broadcaster_user_id", broadcaster},
                        {"user_id", user_id},
                        {"message_id", message_id},
                        {"status", status}};
  return boost::json::serialize(o);
}

std::string ChatMessageEvent(std::string_view broadcaster, std::string_view user_id,
                             std::string_view login, std::string_view message_id) {
  // Every message has text "hi", type "text", no badges and a fixed color.
  boost::json::object o{{"broadcaster_user_id", broadcaster},
                        {"chatter_user_id", user_id},
                        {"chatter_user_login", login},
                        {"chatter_user_name", login},
                        {"message_id", message_id},
                        {"message", {{"text", "hi"}, {"fragments", boost::json::array()}}},
                        {"message_type", "text"},
                        {"badges", boost::json::array()},
                        {"color", "#FF0000"}};
  return boost::json::serialize(o);
}

std::string ChatNotificationEvent(std::string_view broadcaster, std::string_view user_id,
                                  std::string_view login, std::string_view message_id,
                                  std::string_view notice_type) {
  // system_message is fixed and the message text is empty.
  boost::json::object o{{"broadcaster_user_id", broadcaster},
                        {"chatter_user_id", user_id},
                        {"chatter_user_login", login},
                        {"chatter_user_name", login},
                        {"message_id", message_id},
                        {"notice_type", notice_type},
                        {"system_message", "notice"},
                        {"message", {{"text", ""}, {"fragments", boost::json::array()}}}};
  return boost::json::serialize(o);
}

}  // namespace eventsub_frames

}  // namespace murlow::testing
