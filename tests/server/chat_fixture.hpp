// A server with public chat pointed at the fake Twitch chat and the fake recent-message
// service, served on loopback, on virtual time: pauses and pacing waits are recorded and end
// at once, moving the clock forward by what they asked. The wall clock stands still.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "net/websocket_client.hpp"
#include "server/server.hpp"
#include "support/fake_recent_messages.hpp"
#include "support/fake_twitch_chat.hpp"
#include "support/loop.hpp"
#include "support/manual_clock.hpp"
#include "support/serving.hpp"

namespace murlow::server {

using namespace std::chrono_literals;

struct VirtualTime {
  chatlimits::Time now = chatlimits::Time() + 1h;
  std::vector<chatlimits::Duration> sleeps;  // every pause asked, in order

  static Task<core::Result<void>> sleep(VirtualTime* t, core::Scope scope, chatlimits::Duration d) {
    t->sleeps.push_back(d);
    t->now += d;
    if (scope.Done()) co_return *scope.Err();
    co_return core::Ok();
  }

  chatlimits::Timing Timing() {
    return {.now = [this] { return now; },
            .sleep = [this](core::Scope scope,
                            chatlimits::Duration d) { return sleep(this, std::move(scope), d); }};
  }
};

// One event as the browser reads it.
struct Event {
  std::string type, state, detail;
  bool replay = false;
  std::string command, channel, login, text, id;
  std::int64_t timestamp = 0;
  boost::json::object message;
  std::string raw;

  bool IsStatus(std::string_view s) const { return type == "status" && state == s; }
};

inline Task<core::Result<Event>> ReadEvent(net::WebSocket& ws) {
  auto text = co_await ws.Read();
  if (!text) co_return text.error();
  auto parsed = core::ParseJson(*text, {.max_bytes = 1 << 22});
  if (!parsed || !parsed->is_object()) co_return core::Error::New("not a JSON object: " + *text);
  Event e;
  e.raw = *text;
  const auto& o = parsed->as_object();
  auto str = [](const boost::json::object& obj, std::string_view key) {
    const auto* v = obj.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  e.type = str(o, "type");
  e.state = str(o, "state");
  e.detail = str(o, "detail");
  if (const auto* r = o.if_contains("replay")) e.replay = r->is_bool() && r->as_bool();
  if (const auto* m = o.if_contains("message"); m != nullptr && m->is_object()) {
    e.message = m->as_object();
    e.command = str(e.message, "command");
    e.channel = str(e.message, "channel");
    e.login = str(e.message, "login");
    e.text = str(e.message, "text");
    e.id = str(e.message, "id");
    if (const auto* ts = e.message.if_contains("timestamp"); ts != nullptr && ts->is_int64()) {
      e.timestamp = ts->as_int64();
    }
  }
  co_return e;
}

// Events up to and including the first that `want` accepts.
inline Task<core::Result<std::vector<Event>>> ReadUntil(net::WebSocket& ws,
                                                        std::function<bool(const Event&)> want) {
  std::vector<Event> seen;
  for (;;) {
    auto e = co_await ReadEvent(ws);
    if (!e) co_return e.error();
    seen.push_back(std::move(*e));
    if (want(seen.back())) co_return seen;
  }
}

inline std::function<bool(const Event&)> Status(std::string state) {
  return [state](const Event& e) { return e.IsStatus(state); };
}

inline std::function<bool(const Event&)> Line(std::string text) {
  return [text](const Event& e) { return e.type == "message" && e.text == text; };
}

class ChatFixture {
 public:
  // `scope` bounds the whole test, so a missing event fails it instead of hanging it.
  explicit ChatFixture(const core::Scope& scope, Config cfg = {})
      : scope_(scope),
        twitch(scope.GetExecutor()),
        history(scope.GetExecutor()),
        server(build(scope, std::move(cfg))),
        handler(server->Handler()),
        serving(scope, handler) {}

  // A browser's socket for "/api/chat?<query>".
  Task<core::Result<net::WebSocket>> Open(std::string query) {
    const std::string url = "ws://" + serving.Address() + "/api/chat?" + query;
    const net::WebSocketDialOptions options{.read_limit = 1 << 22};
    co_return co_await net::Dial(scope_, url, options);
  }

  Task<void> Stop() {
    (void)co_await server->Close(scope_);
    (void)co_await serving.Stop();
    co_await twitch.Close();
    co_await history.Close();
  }

 private:
  std::unique_ptr<Server> build(const core::Scope& scope, Config cfg) {
    if (cfg.IRCURL.empty()) cfg.IRCURL = twitch.Url();
    if (cfg.RecentURL.empty()) cfg.RecentURL = history.Url();
    auto built =
        Server::New(scope, std::move(cfg), {.Clock = wall.clock(), .Timing = time.Timing()});
    if (!built) throw std::runtime_error(built.error().Text());
    return std::move(*built);
  }

  core::Scope scope_;

 public:
  VirtualTime time;
  testing::ManualClock wall;
  testing::FakeTwitchChat twitch;
  testing::FakeRecentMessages history;
  std::unique_ptr<Server> server;
  net::Handler handler;
  testing::Serving serving;
};

// Runs `body(fixture, scope)` on a fresh loop; the scope bounds the whole test at 30 seconds.
template <class Body>
void RunChat(Config cfg, Body body) {
  testing::RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    core::Scope scope = root.WithTimeout(30s);
    ChatFixture f(scope, cfg);
    co_await body(f, scope);
    co_await f.Stop();
  });
}

}  // namespace murlow::server
