/*
 * HTTP handlers for the relay. Each handler sets the JSON headers, refuses with 401 when no
 * authorize function was given, and validates its query or body. It then calls the Service and
 * replies 200 with a JSON body through reply. Snapshot and action first take a slot from a pool of
 * 8 without waiting. Action reads a capped body, decodes it, authorizes a second time and hands
 * the result to perform, which dispatches on kind.
 */
#include "ircrelay/routes.hpp"

#include <chrono>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "ircrelay/names.hpp"
#include "net/respond.hpp"

namespace murlow::ircrelay {
namespace {

using namespace std::chrono_literals;

// Deadline for reading an action body, counted from the moment the slot is taken.
constexpr auto kActionReadWindow = 10s;
// Only reported to the browser through config; nothing in these handlers enforces it.
constexpr int kMaxMessages = 500;
constexpr std::string_view kProtocol = "irc-tls";

const core::Error errChannelFields{"invalid channel fields"};
const core::Error errConnectFields{"invalid connect fields"};
const core::Error errDisconnectFields{"invalid disconnect fields"};
const core::Error errKind{"unsupported IRC action"};

// Each handler calls this before any refusal, so error replies carry these headers too.
void setHeaders(net::ResponseWriter& w) {
  net::Headers& h = w.Header();
  h.Set("Content-Type", "application/json");
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
}

void writeMessage(core::JsonWriter& j, const Message& m) {
  j.BeginObject()
      .Field("id", m.id)
      .Field("target", m.target)
      .Field("nick", m.nick)
      .Field("text", m.text)
      .Field("time", m.time)
      .Field("delivery", m.delivery)
      .EndObject();
}

void writeStrings(core::JsonWriter& j, std::string_view key, const std::vector<std::string>& v) {
  j.Key(key).BeginArray();
  for (const auto& s : v) j.String(s);
  j.EndArray();
}

std::string viewBody(const View& v) {
  // The size argument grows with the history: 256 plus 160 per message, so 500 messages give
  // 80,256.
  core::JsonWriter j(256 + v.messages.size() * 160);
  j.BeginObject()
      .Field("network", v.network)
      .Field("epoch", v.epoch)
      .Field("nick", v.nick)
      .Field("state", v.state)
      .Field("detail", v.detail);
  writeStrings(j, "channels", v.channels);
  j.Key("messages").BeginArray();
  for (const auto& m : v.messages) writeMessage(j, m);
  j.EndArray().EndObject();
  return j.TakeBody();
}

// Every success uses status 200; refusals never come through here.
Task<void> reply(net::ResponseWriter& w, std::string_view body, std::string_view what) {
  w.WriteHeader(200);
  w.Write(body);
  co_await net::Finish(w, what);
}

}  // namespace

// With max_depth 1, any nested object or array fails to parse. Finish refuses members other than
// the six read below, and members that are left out stay empty strings.
std::optional<actionBody> decodeAction(std::string_view body) {
  // One flat object of strings.
  auto parsed = core::ParseJson(body, {.max_bytes = kMaxActionBytes, .max_depth = 1});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  actionBody a;
  core::ObjectReader r(*parsed);
  r.Optional("kind", a.kind)
      .Optional("network", a.network)
      .Optional("requestID", a.requestID)
      .Optional("epoch", a.epoch)
      .Optional("target", a.target)
      .Optional("text", a.text);
  if (!r.Finish()) return std::nullopt;
  return a;
}

// The authorize function is stored before the routes are added. If it is empty, every route except
// config answers 401.
void Service::routes::Register(net::Router& mux, net::Authorize authorize) {
  authorize_ = std::move(authorize);
  mux.Handle("GET /api/irc/config", net::Bind(this, &routes::config));
  mux.Handle("GET /api/irc/networks", net::Bind(this, &routes::networks));
  mux.Handle("GET /api/irc/snapshot", net::Bind(this, &routes::snapshot));
  mux.Handle("POST /api/irc/action", net::Bind(this, &routes::action));
}

Task<void> Service::routes::config(net::ResponseWriter& w, net::Request&) {
  setHeaders(w);
  core::JsonWriter j;
  j.BeginObject()
      .Field("enabled", relay_.Enabled())
      .Field("maxMessages", kMaxMessages)
      .Field("protocol", kProtocol)
      .EndObject();
  co_await reply(w, j.TakeBody(), "IRC configuration response closed");
}

Task<void> Service::routes::networks(net::ResponseWriter& w, net::Request& r) {
  setHeaders(w);
  if (!authorize_) co_return net::Error(w, "login unavailable", 401);
  // No account means authorize_ has already dealt with the response, so the handler writes nothing
  // more.
  auto account = co_await authorize_(w, r, false);
  if (!account) co_return;
  if (!r.RawQuery().empty()) co_return net::Error(w, "invalid network query", 400);
  core::JsonWriter j;
  j.BeginObject().Key("networks").BeginArray();
  for (const Network* n : relay_.NetworksOf(*account)) {
    j.BeginObject().Field("id", n->id).Field("name", n->name).Field("nick", n->nick);
    writeStrings(j, "channels", n->channels);
    j.EndObject();
  }
  j.EndArray().Field("protocol", kProtocol).EndObject();
  co_await reply(w, j.TakeBody(), "IRC network list response closed");
}

Task<void> Service::routes::snapshot(net::ResponseWriter& w, net::Request& r) {
  setHeaders(w);
  if (!authorize_) co_return net::Error(w, "login unavailable", 401);
  auto account = co_await authorize_(w, r, false);
  if (!account) co_return;
  const auto& query = r.Query();
  const auto& values = query.Values("network");
  // The query must hold exactly one key, given once, as a valid identifier. "?network=a&network=b"
  // and "?network=a&x=1" both get 400.
  if (query.size() != 1 || values.size() != 1 || !identifier(values.front())) {
    co_return net::Error(w, "invalid IRC query", 400);
  }
  // TryTake does not wait: when all 8 slots are in use, the reply is an immediate 429 instead of a
  // queue.
  const auto slot = slots_.TryTake();
  if (!slot) co_return net::Error(w, "IRC request capacity reached", 429);
  auto view = relay_.Read(*account, values.front());
  // Every Read refusal, for an unknown network or a missing session, gets the same 409 text.
  if (!view) co_return net::Error(w, "IRC snapshot unavailable; connect explicitly", 409);
  co_await reply(w, viewBody(*view), "IRC snapshot response closed");
}

Task<void> Service::routes::action(net::ResponseWriter& w, net::Request& r) {
  setHeaders(w);
  if (!authorize_) co_return net::Error(w, "login unavailable", 401);
  auto account = co_await authorize_(w, r, true);
  if (!account) co_return;
  // The header must match exactly, so "application/json; charset=utf-8" is refused.
  if (!r.RawQuery().empty() || r.Header().Get("Content-Type") != "application/json") {
    co_return net::Error(w, "JSON action required", 400);
  }
  const auto slot = slots_.TryTake();
  if (!slot) co_return net::Error(w, "IRC request capacity reached", 429);
  // The slot is already held here, so a slow body keeps it taken for up to 10 seconds.
  r.SetReadDeadline(net::Request::Clock::now() + kActionReadWindow);
  auto body = co_await r.ReadBody(kMaxActionBytes);
  std::optional<actionBody> a;
  if (body) a = decodeAction(*body);
  // network and requestID are checked for every kind; the other fields are judged by perform and
  // the Service.
  if (!a || !identifier(a->network) || !requestID(a->requestID)) {
    co_return net::Error(w, "invalid IRC action", 400);
  }
  // Sign-in is checked again after the body arrives, and a different account gets 403 before
  // anything is performed.
  auto again = co_await authorize_(w, r, true);
  if (!again) co_return;
  if (*again != *account) co_return net::Error(w, "IRC account changed", 403);
  auto done = co_await perform(r, *account, *a);
  // Every refusal from perform becomes a 409 carrying its error text.
  if (!done) co_return net::Error(w, done.error().Text(), 409);
  co_await reply(w, *done, "IRC action response closed");
}

Task<core::Result<std::string>> Service::routes::perform(net::Request& r,
                                                         const std::string& account,
                                                         const actionBody& a) {
  core::JsonWriter j;
  // The reply is the receipt itself: a pending line that has been settled once the write finishes.
  if (a.kind == "send") {
    auto sent = co_await relay_.Send(account, a.network, a.epoch, a.requestID, a.target, a.text);
    if (!sent) co_return sent.error();
    writeMessage(j, *sent);
    co_return j.TakeBody();
  }
  if (a.kind == "join" || a.kind == "part") {
    // join and part carry no text; target and epoch are checked by ChannelAction.
    if (!a.text.empty()) co_return errChannelFields;
    auto done = co_await relay_.ChannelAction(account, a.network, a.epoch, a.target, a.kind);
    if (!done) co_return done.error();
    co_return j.BeginObject().Field("submitted", true).EndObject().TakeBody();
  }
  if (a.kind == "connect") {
    // Only network and requestID may be set. The request's scope goes to Connect, so the dial is
    // bounded by this request.
    if (!a.epoch.empty() || !a.target.empty() || !a.text.empty()) co_return errConnectFields;
    auto view = co_await relay_.Connect(r.Scope(), account, a.network, a.requestID);
    if (!view) co_return view.error();
    co_return viewBody(*view);
  }
  if (a.kind == "disconnect") {
    // An epoch is still expected and is compared in Disconnect; target and text must be empty.
    if (!a.target.empty() || !a.text.empty()) co_return errDisconnectFields;
    auto done = relay_.Disconnect(account, a.network, a.epoch);
    if (!done) co_return done.error();
    co_return j.BeginObject().Field("disconnected", true).EndObject().TakeBody();
  }
  // Any other kind, including an empty one, is refused.
  co_return errKind;
}

}  // namespace murlow::ircrelay
