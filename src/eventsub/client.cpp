/*
 * Carries out the EventSub client: dialling and welcome checks, reconnect address checks, the
 * per-connection read loop, and building and checking subscription requests. Dial opens the socket
 * through net::Dial and then reads the first message with readWithin. That function races the read
 * against a watchdog timer that closes the socket at the deadline. The welcome's type, session ID
 * and keepalive are checked against the given Rules. Reader repeats readWithin with a fresh
 * deadline per message and hands each result to the caller's callback. VerifySubscription parses
 * the Helix answer, can check its single entry with sameIdentity, and returns that entry's ID.
 */
#include "eventsub/client.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <variant>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"

namespace murlow::eventsub {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::Error;
using core::Result;

// Subscription answers are small; an entry nests three deep.
constexpr core::JsonLimits kAnswerLimits{.max_bytes = 64 * 1024, .max_depth = 8};

Task<void> watchdog(std::shared_ptr<net::WebSocket> socket, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // When the read wins the race below, this wait is cancelled and ends with an error code, so only
  // a timer that truly expires closes the socket.
  auto [ec] = co_await timer.async_wait(kAwaitTuple);
  if (!ec) socket->CloseNow();
}

// One message, or ErrSilent once `deadline` passed (the socket is closed then).
Task<Result<std::string>> readWithin(std::shared_ptr<net::WebSocket> socket,
                                     Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto read = socket->Read();
  auto watch = watchdog(socket, deadline);
  // The || operator resumes with whichever branch finishes first and cancels the other. Index 0
  // means the read finished, carrying its own success or failure; otherwise the watchdog already
  // closed the socket.
  auto first = co_await (std::move(read) || std::move(watch));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return ErrSilent;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast avoids passing a negative char to std::tolower, which is undefined for such values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The entry's own account of itself against what was asked for.
bool sameIdentity(const boost::json::value& entry, const Expected& e) {
  std::string id, type, version, status;
  const boost::json::value* condition = nullptr;
  const boost::json::value* transport = nullptr;
  auto read = core::ObjectReader(entry, core::UnknownMembers::kIgnore)
                  .Required("id", id)
                  .Required("type", type)
                  .Required("version", version)
                  .Required("status", status)
                  .Required("condition", condition)
                  .Required("transport", transport)
                  .Finish();
  // ObjectReader ignores unknown members, so extra fields in the entry are allowed. The named ones
  // must be present, the ID a valid identifier, type and version equal to the request, the status
  // "enabled", and condition and transport objects.
  if (!read || !IsIdentifier(id) || type != e.type || version != e.version || status != "enabled" ||
      !condition->is_object() || !transport->is_object()) {
    return false;
  }
  // Each expected condition key must be present with the same string; keys that were not asked for
  // are accepted.
  for (const auto& [key, want] : e.condition) {
    const auto* v = condition->as_object().if_contains(key);
    if (v == nullptr || !v->is_string() || v->as_string() != want) return false;
  }
  const auto& t = transport->as_object();
  const auto* method = t.if_contains("method");
  const auto* session = t.if_contains("session_id");
  return method != nullptr && method->is_string() && method->as_string() == "websocket" &&
         session != nullptr && session->is_string() && session->as_string() == e.session_id;
}

}  // namespace

bool IsIdentifier(std::string_view id) {
  // Explicit ASCII ranges keep the check independent of locale; the length must be 1 to 128 bytes.
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

Rules WhisperRules() {
  // A zero keepalive becomes 10 seconds, and the welcome gets its own ten seconds after the dial.
  // The reconnect path may differ, and only the subscription ID is checked.
  return {.read_limit = 131072,
          .keepalive_min = 10,
          .keepalive_max = 600,
          .keepalive_if_zero = 10,
          .session_id_max = 131072,  // any that fits the frame
          .welcome_deadline = WelcomeDeadline::kOwn,
          .path = PathRule::kIgnored,
          .verify = Verify::kID,
          .invalid_welcome = "invalid EventSub welcome",
          .invalid_keepalive = "invalid EventSub keepalive"};
}

Rules PrivateRules() {
  // With keepalive_if_zero at 0, a zero keepalive stays 0 and fails the minimum of 1. The welcome
  // must arrive within ten seconds of the dial's start.
  return {.read_limit = 65536,
          .keepalive_min = 1,
          .keepalive_max = 120,
          .keepalive_if_zero = 0,
          .session_id_max = 128,
          .welcome_deadline = WelcomeDeadline::kWithDial,
          .path = PathRule::kCompared,
          .verify = Verify::kIdentity,
          .invalid_welcome = "invalid private EventSub welcome",
          .invalid_keepalive = "invalid private EventSub welcome"};
}

Task<Result<Connection>> Dial(const core::Scope& scope, std::string url, Rules rules) {
  // Built here, not as a default argument: GCC 12 frees a coroutine's defaulted argument twice.
  net::WebSocketDialOptions options;
  return Dial(scope, std::move(url), rules, std::move(options));
}

Task<Result<Connection>> Dial(const core::Scope& scope, std::string url, Rules rules,
                              net::WebSocketDialOptions options) {
  const auto started = Clock::now();
  // These override whatever the caller set in `options`.
  options.timeout = kDialTimeout;
  options.read_limit = rules.read_limit;
  auto dialled = co_await net::Dial(scope, std::move(url), std::move(options));
  if (!dialled) co_return dialled.error();
  auto socket = std::make_shared<net::WebSocket>(std::move(*dialled));
  // If the dial took 4 seconds, kWithDial leaves 6 seconds for the welcome, while kOwn gives a
  // full 10 seconds counted from now.
  const auto deadline =
      (rules.welcome_deadline == WelcomeDeadline::kWithDial ? started : Clock::now()) +
      kDialTimeout;
  auto first = co_await readWithin(socket, deadline);
  // Closing here means a rejected welcome leaves no socket open.
  auto refuse = [&](std::string_view text) {
    socket->CloseNow();
    return Error::New(std::string(text));
  };
  if (!first) co_return refuse(rules.invalid_welcome);
  auto frame = DecodeFrame(*first, rules.read_limit);
  if (!frame || frame->message_type != "session_welcome" || frame->session_id.empty() ||
      frame->session_id.size() > rules.session_id_max) {
    co_return refuse(rules.invalid_welcome);
  }
  std::int64_t keepalive = frame->keepalive_timeout_seconds.value_or(0);
  // A missing keepalive counts as 0. Under WhisperRules 0 becomes 10 and passes 10..600; under
  // PrivateRules it stays 0 and is refused.
  if (keepalive == 0 && rules.keepalive_if_zero != 0) keepalive = rules.keepalive_if_zero;
  if (keepalive < rules.keepalive_min || keepalive > rules.keepalive_max) {
    co_return refuse(rules.invalid_keepalive);
  }
  co_return Connection{.socket = std::move(socket),
                       .welcome = std::move(*frame),
                       .keepalive = std::chrono::seconds(keepalive)};
}

bool AllowedURL(std::string_view base, std::string_view raw, PathRule path) {
  auto b = boost::urls::parse_uri(base);
  auto r = boost::urls::parse_uri(raw);
  if (!b || !r || r->has_userinfo() || r->has_fragment()) return false;
  const std::string scheme = lower(r->scheme());
  // Scheme, host and port are compared as encoded text, with case ignored; the query is not
  // compared.
  if (scheme != lower(b->scheme()) ||
      lower(r->encoded_host_and_port()) != lower(b->encoded_host_and_port())) {
    return false;
  }
  if (path == PathRule::kCompared && r->encoded_path() != b->encoded_path()) return false;
  if (scheme == "wss") return true;
  const std::string_view host = r->encoded_host();
  // The host is compared exactly as written.
  return scheme == "ws" && (host == "127.0.0.1" || host == "localhost");
}

Task<void> Reader(core::Scope scope, std::shared_ptr<net::WebSocket> socket,
                  std::chrono::steady_clock::duration deadline, Hand hand) {
  for (;;) {
    if (scope.Done()) co_return;
    // The deadline restarts for each read, so it bounds the silence between two messages.
    auto message = co_await readWithin(socket, Clock::now() + deadline);
    // A read that ends after the scope has ended is dropped, not handed over.
    if (scope.Done()) co_return;
    // Taken before `message` is moved, so a failure ends the loop after it has been handed over,
    // whatever `hand` answers.
    const bool failed = !message;
    if (!co_await hand(std::move(message)) || failed) co_return;
  }
}

void CloseNow(const std::shared_ptr<net::WebSocket>& socket) {
  if (socket) socket->CloseNow();
}

std::string SubscriptionBody(std::string_view type, std::string_view version,
                             const std::map<std::string, std::string>& condition,
                             std::string_view session_id) {
  core::JsonWriter json;
  json.BeginObject().Key("condition").BeginObject();
  // std::map iterates in key order, so the condition keys come out sorted too.
  for (const auto& [key, value] : condition) json.Field(key, value);
  json.EndObject()
      .Key("transport")
      .BeginObject()
      .Field("method", std::string_view("websocket"))
      .Field("session_id", session_id)
      .EndObject()
      .Field("type", type)
      .Field("version", version)
      .EndObject();
  return json.TakeText();
}

Result<std::string> VerifySubscription(bool read, int status, std::string_view body,
                                       const Expected& expected, Verify verify) {
  // An answer that did not arrive in full reports its status, which is 0 when there was none.
  if (!read || status != 202) {
    return core::Errorf(
        "private moderation subscription unavailable (HTTP {}); check consent/role and reconnect",
        status);
  }
  auto answer = core::ParseJson(body, kAnswerLimits);
  const boost::json::array* data = nullptr;
  if (!answer ||
      !core::ObjectReader(*answer, core::UnknownMembers::kIgnore).Required("data", data).Finish()) {
    return ErrSubscriptionUnverified;
  }
  // Exactly one entry must be present, and it must be an object.
  if (data->size() != 1 || !data->front().is_object()) return ErrSubscriptionUnverified;
  const boost::json::value& entry = data->front();
  if (verify == Verify::kIdentity) {
    if (!sameIdentity(entry, expected)) return ErrSubscriptionIdentity;
  }
  const auto* id = entry.as_object().if_contains("id");
  // Under Verify::kID this is the only check made on the entry: any non-empty string is accepted
  // as the ID.
  if (id == nullptr || !id->is_string() || id->as_string().empty()) {
    return verify == Verify::kID ? ErrSubscriptionUnverified : ErrSubscriptionIdentity;
  }
  return std::string(id->as_string());
}

}  // namespace murlow::eventsub
