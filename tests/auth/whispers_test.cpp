// Incoming whispers: the route's refusals, one shared EventSub connection per user, the
// hand-off, duplicates, revocation, slow views and what a notification must hold.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "auth/fixture.hpp"
#include "auth/whisper_hub.hpp"
#include "eventsub/frame.hpp"
#include "net/websocket_client.hpp"
#include "support/eventsub_link.hpp"
#include "support/fake_eventsub.hpp"
#include "support/raw_client.hpp"
#include "support/serving.hpp"

namespace murlow::auth {

// Reaches the hub's broadcast without a connection.
struct whisperHubTesting {
  // The detail is a fixed placeholder: the hub tests below only count events and never read their
  // detail.
  static void status(whisperHub& h, std::string_view state) { h.broadcastStatus(state, "x"); }
  // Builds a message whose ID and JSON body both carry `id`; repeats are recognised by that ID.
  // `id` is pasted into the JSON as is, so callers pass only plain letters and digits.
  static void whisper(whisperHub& h, std::string id) {
    h.broadcastWhisper({id, "{\"id\":\"" + id + "\"}"});
  }
};

namespace testing {
namespace {

using namespace std::chrono_literals;
using murlow::testing::FakeEventSub;
namespace frames = murlow::testing::eventsub_frames;

// Expected detail of the "reconnecting" status after a revocation; untilStatus compares it whole,
// so it must match the hub's text character for character.
constexpr std::string_view kRevoked = "Whisper authorization revoked; sign out and log in again";

// A second signed-in account whose ID, 2002, is also the sender ID the default notification
// carries (see the tags checked in TabsShareOneConnectionAndSubscription).
TwitchUser other() {
  return {.id = "2002", .login = "other"};
}

// The next frame as JSON; null when the view ended.
Task<boost::json::value> next(net::WebSocket& ws) {
  // An empty result means the socket ended; it becomes JSON null, which callers test with is_null
  // or is_object.
  auto text = co_await ws.Read();
  if (!text) co_return nullptr;
  co_return boost::json::parse(*text);
}

// Frames until a status with `state` (and `detail` when given); false when the view ended.
Task<bool> untilStatus(net::WebSocket& ws, std::string_view state, std::string_view detail = {}) {
  // Skips every frame that is not the wanted status, including whisper messages and other
  // statuses, so callers must not expect those frames to remain readable afterwards.
  for (;;) {
    auto v = co_await next(ws);
    // A null from next is not an object, so an ended view ends the wait with false instead of
    // looping forever.
    if (!v.is_object()) co_return false;
    const auto& o = v.as_object();
    if (o.at("type") == "status" && o.at("state").as_string() == state &&
        (detail.empty() || o.at("detail").as_string() == detail)) {
      co_return true;
    }
  }
}

// The account service behind a real listener, with the fake EventSub configured.
struct Whispers {
  // The request handler captures `this` and reaches `env` through it; `env` is declared first, so
  // it is bound before `serving` starts taking requests.
  explicit Whispers(Env& e)
      : env(e),
        eventsub(e.scope.GetExecutor()),
        serving(e.scope,
                [this](net::ResponseWriter& w, net::Request& r) { return env.mux(w, r); }) {}

  // Points the service at the fake EventSub instead of a real endpoint; false means startup
  // failed, and every test asserts on it.
  bool Start() { return env.Start({.EventSubURL = eventsub.Url()}); }

  // A browser view of the whisper route; its reads end with `scope`.
  Task<core::Result<net::WebSocket>> Open(const SignedIn& in, const core::Scope& scope) {
    // Host and Origin must equal kHost and kOrigin, or the route answers 403 before the upgrade,
    // as RefusesBeforeTheUpgrade shows; the cookie carries the signed-in session.
    net::WebSocketDialOptions options;
    options.headers.Set("Host", std::string(kHost));
    options.headers.Set("Origin", std::string(kOrigin));
    options.headers.Set("Cookie", in.browser.CookieHeader());
    co_return co_await net::Dial(scope, "ws://" + serving.Address() + "/api/auth/whispers",
                                 options);
  }

  struct view {
    std::shared_ptr<net::WebSocket> ws;
    std::shared_ptr<FakeEventSub::Session> up;  // its hub's EventSub connection
  };
  // A view whose hub connected and subscribed; nulls when a step failed.
  Task<view> Connected(const SignedIn& in, const core::Scope& scope) {
    // Any failed step, whether the dial, the pairing or never reaching "connected", yields an
    // empty view, so callers only need to assert that `ws` is set.
    auto link = co_await Linked(in, scope);
    if (!link || !co_await untilStatus(*link.near, "connected")) co_return view{};
    // The socket is moved into a shared_ptr so the view can be held as a const value and its
    // members bound by reference in the tests.
    co_return view{std::make_shared<net::WebSocket>(std::move(*link.near)), link.far};
  }

  // A view and its hub's EventSub connection, before any status.
  Task<murlow::testing::EventSubLink<net::WebSocket>> Linked(const SignedIn& in,
                                                             const core::Scope& scope) {
    // The dial result goes straight into the helper, which pairs it with the session the fake
    // EventSub accepts next.
    co_return co_await murlow::testing::Linked(eventsub, scope, co_await Open(in, scope));
  }

  // The service first: it ends every view the listener still serves.
  Task<void> Close() {
    // Results are discarded because a test may already have closed the service itself, as
    // ViewsEndWithTheSessionAndTheService does.
    if (env.service) (void)co_await env.service->Close(env.scope);
    (void)co_await serving.Stop();
    co_await eventsub.Close();
  }

  std::size_t Subscriptions() const {
    // Counts subscription POSTs seen by the fake Helix over the whole test, so each connection
    // that subscribes again raises it, while a hand-off that keeps its subscription does not.
    return env.twitch.HelixCalls("/eventsub/subscriptions", "POST").size();
  }

  Env& env;
  FakeEventSub eventsub;
  murlow::testing::Serving serving;
};

std::string whisperText(const boost::json::value& v) {
  // Statuses and ended views (null) give an empty string, so a mismatch shows up as a failed
  // comparison instead of a thrown lookup.
  if (!v.is_object() || v.at("type") != "message") return "";
  return std::string(v.at("message").at("text").as_string());
}

void runWhispers(std::function<Task<void>(Env&, Whispers&)> body) {
  // The fixture lives inside the coroutine so it cannot outlive `env`; Close runs once the body
  // has returned.
  RunAuth([&](Env& env) -> Task<void> {
    Whispers w(env);
    co_await body(env, w);
    co_await w.Close();
  });
}

// Each refusal must come back as a plain HTTP answer, and none of them may open an EventSub
// connection.
TEST(Whispers, RefusesBeforeTheUpgrade) {
  runWhispers([](Env& env, Whispers& w) -> Task<void> {
    CO_ASSERT(w.Start());
    SignedIn viewer = co_await env.SignIn(Viewer());
    TwitchUser plainUser{.id = "3003", .login = "plain"};
    SignedIn plain = co_await env.SignIn(plainUser);
    // Removing the whisper scope from the stored session gives a signed-in user who must log in
    // again.
    std::erase(env.SessionOf(plain.browser)->user.Scopes, "user:manage:whispers");
    TwitchUser goneUser{.id = "4004", .login = "gone"};
    SignedIn gone = co_await env.SignIn(goneUser);
    // Invalidating the stored session leaves the browser holding a cookie for a session that has
    // ended.
    env.SessionOf(gone.browser)->Invalidate();
    const std::pair<std::string, std::string> origin{"Origin", std::string(kOrigin)};
    struct refusal {
      const char* name;
      Browser* browser;
      std::vector<std::pair<std::string, std::string>> header;
      int code;
      const char* body;
    };
    // A vector: GCC 12 cannot keep an array of these in a coroutine frame.
    const std::vector<refusal> cases = {
        {"no origin", &viewer.browser, {}, 403, "Invalid whisper origin\n"},
        {"other origin",
         &viewer.browser,
         {{"Origin", "https://evil.example"}},
         403,
         "Invalid whisper origin\n"},
        {"other host",
         &viewer.browser,
         {origin, {"Host", "evil.example"}},
         403,
         "Invalid whisper origin\n"},
        {"signed out", nullptr, {origin}, 401, "Log in for whispers\n"},
        {"without the scope", &plain.browser, {origin}, 403, "Log in again to enable whispers\n"},
        {"ended session", &gone.browser, {origin}, 401, "Session expired\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Call call{.target = "/api/auth/whispers", .header = c.header};
      // A null browser sends no cookie; the only headers are the ones the case lists, so "no
      // origin" really lacks Origin.
      Answer a = co_await env.Do(call, c.browser);
      EXPECT_EQ(a.code, c.code);
      EXPECT_EQ(a.body, c.body);
    }
    // Refused requests never reach the hub, so the fake EventSub saw no connection at all.
    EXPECT_EQ(w.eventsub.Connections(), 0u);
  });
}

// A view receives whispers of many senders: by a compressed length one could probe another's.
TEST(Whispers, DeclinesCompression) {
  runWhispers([](Env& env, Whispers& w) -> Task<void> {
    CO_ASSERT(w.Start());
    SignedIn viewer = co_await env.SignIn(Viewer());
    core::Scope view = env.scope.WithTimeout(30s);
    // A raw client exposes the upgrade response headers, which the WebSocket dialer would hide.
    auto raw = co_await murlow::testing::RawClient::Dial(view, w.serving.Address());
    CO_ASSERT(raw);
    const std::string headers = "Host: " + std::string(kHost) +
                                "\r\nOrigin: " + std::string(kOrigin) +
                                "\r\nCookie: " + viewer.browser.CookieHeader() + "\r\n";
    CO_ASSERT(co_await raw->Send(murlow::testing::BrowserUpgrade("/api/auth/whispers", headers)));
    auto answer = co_await raw->ReadResponse(true);
    CO_ASSERT(answer);
    EXPECT_EQ(answer->status, 101);
    // A 101 with no Sec-WebSocket-Extensions header means the upgrade went through with no
    // extension, so no compression, accepted.
    EXPECT_FALSE(answer->header.Has("Sec-WebSocket-Extensions"));
  });
}

// One user may hold at most 32 whisper views; the 33rd is refused with 503, and all of them share
// one upstream connection.
TEST(Whispers, ThirtyTwoViewsAtOnce) {
  runWhispers([](Env& env, Whispers& w) -> Task<void> {
    CO_ASSERT(w.Start());
    SignedIn viewer = co_await env.SignIn(Viewer());
    core::Scope views = env.scope.WithTimeout(30s);
    std::vector<net::WebSocket> open;
    for (int i = 0; i < 32; ++i) {
      auto ws = co_await w.Open(viewer, views);
      CO_ASSERT(ws);
      open.push_back(std::move(*ws));
    }
    auto refused = co_await w.Open(viewer, views);
    CO_ASSERT(!refused);
    EXPECT_NE(refused.error().Text().find("websocket upgrade refused: status 503"),
              std::string::npos)
        << refused.error().Text();
    // A view that leaves gives its slot back.
    open.back().CloseNow();
    open.pop_back();
    bool reopened = false;
    // Freeing the slot is not immediate, so the open is retried every 10 ms, up to 100 times
    // (about one second), stopping at the first success.
    for (int i = 0; i < 100 && !reopened; ++i) {
      CO_ASSERT(co_await views.Sleep(10ms));
      auto again = co_await w.Open(viewer, views);
      reopened = again.has_value();
      if (again) open.push_back(std::move(*again));
    }
    EXPECT_TRUE(reopened);
    EXPECT_EQ(w.eventsub.Connections(), 1u);
  });
}

TEST(Whispers, TabsShareOneConnectionAndSubscription) {
  runWhispers([](Env& env, Whispers& w) -> Task<void> {
    CO_ASSERT(w.Start());
    SignedIn viewer = co_await env.SignIn(Viewer());
    core::Scope views = env.scope.WithTimeout(30s);
    auto first = co_await w.Open(viewer, views);
    CO_ASSERT(first);
    // The hub announces "connecting" to a new view before its EventSub connection exists.
    auto status = co_await next(*first);
    EXPECT_EQ(status.at("state"), "connecting");
    EXPECT_EQ(status.at("detail"), "Connecting incoming whispers");
    // Waits until the hub's own connection reaches the fake EventSub.
    auto upstream = co_await w.eventsub.Next(views);
    CO_ASSERT(upstream);
    CO_ASSERT(co_await untilStatus(*first, "connected", "Incoming whispers connected"));
    auto second = co_await w.Open(viewer, views);
    CO_ASSERT(second);
    // A later view starts with the hub's current status.
    auto current = co_await next(*second);
    EXPECT_EQ(current.at("state"), "connected");

    auto calls = env.twitch.HelixCalls("/eventsub/subscriptions", "POST");
    // Exactly one subscription for both tabs, bound to user 1001 and to the session ID of this one
    // connection.
    CO_ASSERT(calls.size() == 1u);
    EXPECT_EQ(calls[0].body, R"({"condition":{"user_id":"1001"},"transport":{"method":"websocket",)"
                             R"("session_id":")" +
                                 upstream->ID() +
                                 R"("},"type":"user.whisper.message","version":"1"})");

    // The keepalive is sent first; the next frame each view reads must be the whisper, which shows
    // keepalives are not forwarded.
    CO_ASSERT(co_await upstream->Send(frames::Keepalive()));
    const std::string frame1 = frames::Notification({.text = "hi <b>"});
    CO_ASSERT(co_await upstream->Send(frame1));
    // Both views receive the same message, reshaped into a chat-style WHISPER with an empty
    // channel, the sender's login and tags taken from the notification.
    for (auto* ws : {&*first, &*second}) {
      auto v = co_await next(*ws);
      const auto& m = v.at("message");
      EXPECT_EQ(m.at("id"), "w-1");
      EXPECT_EQ(m.at("command"), "WHISPER");
      EXPECT_EQ(m.at("channel"), "");
      EXPECT_EQ(m.at("login"), "sender");
      EXPECT_EQ(m.at("text"), "hi <b>");
      EXPECT_EQ(m.at("timestamp"), 1772366400123);
      EXPECT_EQ(m.at("tags").at("display-name"), "Sender");
      EXPECT_EQ(m.at("tags").at("user-id"), "2002");
    }

    // One tab leaves; the other keeps receiving over the same connection.
    first->CloseNow();
    // A new whisper ID, so the hub does not drop this message as a repeat of w-1.
    const std::string frame2 = frames::Notification({.whisper_id = "w-2", .text = "two"});
    CO_ASSERT(co_await upstream->Send(frame2));
    EXPECT_EQ(whisperText(co_await next(*second)), "two");
    // Closing one of two views leaves the shared upstream connection open.
    EXPECT_FALSE(upstream->Ended());
    EXPECT_EQ(w.eventsub.Connections(), 1u);
    // The last one leaves: the connection ends.
    second->CloseNow();
    // Closing the last view ends the upstream, and no further subscription is made.
    EXPECT_TRUE(co_await upstream->WaitEnded(views));
    EXPECT_EQ(w.Subscriptions(), 1u);
  });
}

TEST(Whispers, HandOffKeepsTheSubscriptionAndDropsRepeats) {
  runWhispers([](Env& env, Whispers& w) -> Task<void> {
    CO_ASSERT(w.Start());
    SignedIn viewer = co_await env.SignIn(Viewer());
    core::Scope views = env.scope.WithTimeout(30s);
    auto a = co_await w.Open(viewer, views);
    auto b = co_await w.Open(viewer, views);
    CO_ASSERT(a && b);
    auto old = co_await w.eventsub.Next(views);
    CO_ASSERT(old);
    CO_ASSERT(co_await untilStatus(*a, "connected"));
    CO_ASSERT(co_await untilStatus(*b, "connected"));

    // The query string on each reconnect target lets the test tell which target the hub dialled.
    CO_ASSERT(co_await old->Send(frames::Reconnect(old->ID(), w.eventsub.Url("handoff=1"))));
    // A second reconnect while the first is under way is ignored.
    CO_ASSERT(co_await old->Send(frames::Reconnect(old->ID(), w.eventsub.Url("handoff=2"))));
    auto fresh = co_await w.eventsub.Next(views);
    CO_ASSERT(fresh);
    // Only the first reconnect target is dialled, even though both frames arrived on the old
    // connection.
    EXPECT_EQ(fresh->Query(), "handoff=1");
    // The same whisper around the hand-off, under different message IDs.
    const std::string frame3 =
        frames::Notification({.message_id = "m-a", .whisper_id = "w-9", .text = "once"});
    // Both frames carry whisper ID w-9 under different message IDs, so repeats are recognised by
    // whisper ID, not by message ID.
    CO_ASSERT(co_await old->Send(frame3));
    const std::string frame4 =
        frames::Notification({.message_id = "m-b", .whisper_id = "w-9", .text = "once"});
    CO_ASSERT(co_await fresh->Send(frame4));
    const std::string frame5 =
        frames::Notification({.message_id = "m-c", .whisper_id = "w-10", .text = "after"});
    CO_ASSERT(co_await fresh->Send(frame5));
    // Each view must read "once" and then "after"; a delivered repeat would make the second read
    // "once".
    for (auto* ws : {&*a, &*b}) {
      EXPECT_EQ(whisperText(co_await next(*ws)), "once");
      EXPECT_EQ(whisperText(co_await next(*ws)), "after");
    }
    // The old connection ends after the hand-off, two connections were made in all, and the
    // subscription carried over without a new POST.
    EXPECT_TRUE(co_await old->WaitEnded(views));
    EXPECT_EQ(w.eventsub.Connections(), 2u);
    EXPECT_EQ(w.Subscriptions(), 1u);
  });
}

TEST(Whispers, UsersNeverSeeEachOthersWhispers) {
  runWhispers([](Env& env, Whispers& w) -> Task<void> {
    CO_ASSERT(w.Start());
    SignedIn viewer = co_await env.SignIn(Viewer());
    SignedIn second = co_await env.SignIn(other());
    core::Scope views = env.scope.WithTimeout(30s);
    // Each user gets a separate hub, upstream connection and subscription.
    const Whispers::view mineView = co_await w.Connected(viewer, views);
    const auto& mine = mineView.ws;
    const auto& mineUp = mineView.up;
    CO_ASSERT(mine);
    const Whispers::view theirsView = co_await w.Connected(second, views);
    const auto& theirs = theirsView.ws;
    const auto& theirsUp = theirsView.up;
    CO_ASSERT(theirs);

    // A whisper to the first user arriving on the second user's connection is dropped.
    const std::string frame6 = frames::Notification({.text = "stray"});
    // The default notification is addressed to user 1001, so on the hub for user 2002 it fails the
    // recipient check and is dropped.
    CO_ASSERT(co_await theirsUp->Send(frame6));
    const std::string frame7 = frames::Notification({.text = "for viewer"});
    CO_ASSERT(co_await mineUp->Send(frame7));
    const std::string frame8 =
        frames::Notification({.to_user_id = "2002", .whisper_id = "w-2", .text = "for other"});
    CO_ASSERT(co_await theirsUp->Send(frame8));
    EXPECT_EQ(whisperText(co_await next(*mine)), "for viewer");
    EXPECT_EQ(whisperText(co_await next(*theirs)), "for other");
    // Nothing else reached either.
    const std::string frame9 = frames::Notification({.whisper_id = "w-3", .text = "end"});
    // A fresh whisper used as a marker: reading it next on `mine` proves nothing was queued there
    // in between.
    CO_ASSERT(co_await mineUp->Send(frame9));
    EXPECT_EQ(whisperText(co_await next(*mine)), "end");
    // One subscription per user, two in all.
    EXPECT_EQ(w.Subscriptions(), 2u);
  });
}

TEST(Whispers, RevocationStopsReconnecting) {
  runWhispers([](Env& env, Whispers& w) -> Task<void> {
    CO_ASSERT(w.Start());
    SignedIn viewer = co_await env.SignIn(Viewer());
    core::Scope views = env.scope.WithTimeout(30s);
    {
      // A child scope, so this view's reads end when it is cancelled at the end of the block.
      core::Scope view = views.Child();
      auto [ws, up] = co_await w.Linked(viewer, view);
      CO_ASSERT(ws && up && co_await untilStatus(*ws, "connected"));
      // Revokes the whisper subscription of user 1001, the user this hub serves.
      CO_ASSERT(co_await up->Send(frames::Revocation("user.whisper.message", "1001")));
      CO_ASSERT(co_await untilStatus(*ws, "reconnecting", kRevoked));
      EXPECT_TRUE(co_await up->WaitEnded(views));
      // Longer than the first pause: no new attempt comes.
      CO_ASSERT(co_await views.Sleep(1500ms));
      EXPECT_EQ(w.eventsub.Connections(), 1u);
      ws->CloseNow();
      view.Cancel();
    }
    // Once every view has left, a new view starts again.
    for (int i = 0; i < 50 && w.eventsub.Connections() == 1u; ++i) {
      auto again = co_await w.Open(viewer, views);
      CO_ASSERT(again);
      auto status = co_await next(*again);
      if (status.at("state") == "connecting") {
        CO_ASSERT(co_await w.eventsub.Next(views));
        CO_ASSERT(co_await untilStatus(*again, "connected"));
        break;
      }
      again->CloseNow();
      CO_ASSERT(co_await views.Sleep(20ms));
    }
    // Only the hub created after every view left made the second connection.
    EXPECT_EQ(w.eventsub.Connections(), 2u);
  });
}

TEST(Whispers, ForeignReconnectTargetEndsTheConnection) {
  runWhispers([](Env& env, Whispers& w) -> Task<void> {
    CO_ASSERT(w.Start());
    SignedIn viewer = co_await env.SignIn(Viewer());
    core::Scope views = env.scope.WithTimeout(30s);
    const Whispers::view wsView = co_await w.Connected(viewer, views);
    const auto& ws = wsView.ws;
    const auto& up = wsView.up;
    CO_ASSERT(ws);
    // Keeps everything after the fake's last colon but swaps the host for localhost, so the target
    // differs from the configured address only in its host name.
    const std::string sameHostElsewhere =
        "ws://localhost:" + w.eventsub.Url().substr(w.eventsub.Url().rfind(':') + 1);
    CO_ASSERT(co_await up->Send(frames::Reconnect(up->ID(), sameHostElsewhere)));
    // A rejected target is treated as a lost connection: views learn that messages sent during the
    // gap are lost.
    CO_ASSERT(co_await untilStatus(
        *ws, "reconnecting",
        "Incoming whispers reconnecting; messages during the gap cannot be recovered"));
    EXPECT_TRUE(co_await up->WaitEnded(views));
    // After the pause, the configured address again.
    auto again = co_await w.eventsub.Next(views);
    CO_ASSERT(again);
    // An empty query means the hub dialled the configured address, not the rejected target.
    EXPECT_EQ(again->Query(), "");
    CO_ASSERT(co_await untilStatus(*ws, "connected"));
    // The new connection needs a fresh subscription, making two in all.
    EXPECT_EQ(w.Subscriptions(), 2u);
  });
}

TEST(Whispers, BadWelcomeAndMalformedFramesAreSurvived) {
  runWhispers([](Env& env, Whispers& w) -> Task<void> {
    CO_ASSERT(w.Start());
    // The fake's welcome announces a keepalive of 5, which the hub rejects: it subscribes to
    // nothing and reports "reconnecting".
    w.eventsub.SetOptions({.keepalive = 5});
    SignedIn viewer = co_await env.SignIn(Viewer());
    core::Scope views = env.scope.WithTimeout(30s);
    // `refused` is the fake's session that sent the rejected welcome.
    auto [ws, refused] = co_await w.Linked(viewer, views);
    CO_ASSERT(ws && refused && co_await untilStatus(*ws, "reconnecting"));
    EXPECT_EQ(w.Subscriptions(), 0u);
    // Keepalive 0 is taken as 10 seconds.
    w.eventsub.SetOptions({.keepalive = 0});
    auto up = co_await w.eventsub.Next(views);
    CO_ASSERT(up && co_await untilStatus(*ws, "connected"));
    // Each bad frame must be dropped without ending the connection: broken JSON, an array,
    // non-object metadata, a capitalised login and text one character over the limit.
    for (std::string bad : {std::string("{"), std::string("[]"), std::string(R"({"metadata":7})"),
                            frames::Notification({.from_user_login = "Sender"}),
                            frames::Notification({.text = std::string(10001, 'x')})}) {
      CO_ASSERT(co_await up->Send(bad));
    }
    const std::string frame10 = frames::Notification({.whisper_id = "ok", .text = "fine"});
    CO_ASSERT(co_await up->Send(frame10));
    // "fine" is the first message the view reads, so none of the bad frames reached it.
    EXPECT_EQ(whisperText(co_await next(*ws)), "fine");
    // An unknown message type ends the connection.
    CO_ASSERT(co_await up->Send(R"({"metadata":{"message_type":"surprise"}})"));
    CO_ASSERT(co_await untilStatus(*ws, "reconnecting"));
    EXPECT_TRUE(co_await up->WaitEnded(views));
  });
}

TEST(Whispers, ViewsEndWithTheSessionAndTheService) {
  runWhispers([](Env& env, Whispers& w) -> Task<void> {
    CO_ASSERT(w.Start());
    SignedIn viewer = co_await env.SignIn(Viewer());
    core::Scope views = env.scope.WithTimeout(30s);
    const Whispers::view wsView = co_await w.Connected(viewer, views);
    const auto& ws = wsView.ws;
    const auto& up = wsView.up;
    CO_ASSERT(ws);
    // The session ends: the next whisper is not written, and the view ends.
    env.SessionOf(viewer.browser)->Invalidate();
    // After the session is invalidated, this whisper must not be written; the view's next read is
    // the end of the socket.
    const std::string frame11 = frames::Notification({.text = "late"});
    CO_ASSERT(co_await up->Send(frame11));
    EXPECT_TRUE((co_await next(*ws)).is_null());
    // The view was the hub's only member, so its upstream ends with it.
    EXPECT_TRUE(co_await up->WaitEnded(views));

    // Signing in again creates a new session, whose view gets a new hub connection.
    SignedIn again = co_await env.SignIn(Viewer());
    const Whispers::view ws2View = co_await w.Connected(again, views);
    const auto& ws2 = ws2View.ws;
    const auto& up2 = ws2View.up;
    CO_ASSERT(ws2);
    // Closing the service ends open views and their upstream connections; runWhispers closes it
    // again afterwards and ignores that result.
    auto closed = co_await env.service->Close(env.scope);
    EXPECT_TRUE(closed);
    EXPECT_TRUE((co_await next(*ws2)).is_null());
    EXPECT_TRUE(co_await up2->WaitEnded(views));
  });
}

TEST(WhisperHub, DropsRepeatsAndEndsSlowViews) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    // A hub for user 1001 built without a route or upstream; statuses and whispers are pushed
    // through whisperHubTesting.
    auto hub = std::make_shared<whisperHub>(*env.service, "1001", env.scope.Child());
    auto member = std::make_shared<whisperMember>(env.scope.Child(), std::nullopt, nullptr);
    hub->attach(member);
    // Cleared after attach so the counts below start from zero.
    member->events.clear();
    // Remembered: the latest 2000 IDs.
    for (int i = 0; i < 2001; ++i) {
      whisperHubTesting::whisper(*hub, "w" + std::to_string(i));
      member->events.clear();
    }
    // w2000 and w1 are still within the latest 2000 IDs and are dropped; w0 was the oldest of 2001
    // and has been forgotten, so it is delivered again.
    whisperHubTesting::whisper(*hub, "w2000");
    whisperHubTesting::whisper(*hub, "w1");
    EXPECT_TRUE(member->events.empty());
    whisperHubTesting::whisper(*hub, "w0");
    EXPECT_EQ(member->events.size(), 1u);
    // Statuses are never dropped as repeats.
    whisperHubTesting::status(*hub, "connected");
    whisperHubTesting::status(*hub, "connected");
    // 1 whisper plus 2 statuses gives 3 events.
    EXPECT_EQ(member->events.size(), 3u);
    // i runs from 3 to 31, 29 more whispers, filling the queue to 32 events.
    for (int i = 3; i < 32; ++i) whisperHubTesting::whisper(*hub, "x" + std::to_string(i));
    EXPECT_EQ(member->events.size(), 32u);
    EXPECT_FALSE(member->scope.Done());
    // A 33rd event does not fit: it is not queued, and the member's scope is ended instead.
    whisperHubTesting::whisper(*hub, "overflow");
    EXPECT_TRUE(member->scope.Done());
    EXPECT_EQ(member->events.size(), 32u);
    // The member is still attached after being ended, so detach finds it and returns true.
    EXPECT_TRUE(hub->detach(member.get()));
    // Cancelling the hub's lifetime stops it before the fixture tears down.
    hub->Lifetime().Cancel();
    co_return;
  });
}

TEST(WhisperMessage, HoldsOnlyValidWhispers) {
  // The user the notifications are checked against; the default notification is addressed to this
  // ID.
  const std::string user = "1001";
  const struct {
    const char* name;
    std::string frame;
    bool valid;
  } cases[] = {
      {"valid", frames::Notification({}), true},
      {"10000 characters", frames::Notification({.text = std::string(10000, 'x')}), true},
      {"10000 code points",
       frames::Notification({.text =
                                 [] {
                                   std::string s;
                                   // Each é takes two bytes in UTF-8, so this is 20000 bytes; it
                                   // is still valid, so the 10000 limit counts code points, not
                                   // bytes.
                                   for (int i = 0; i < 10000; ++i) s += "é";
                                   return s;
                                 }()}),
       true},
      {"10001 characters", frames::Notification({.text = std::string(10001, 'x')}), false},
      {"empty text", frames::Notification({.text = ""}), false},
      {"capital login", frames::Notification({.from_user_login = "Sender"}), false},
      {"long login", frames::Notification({.from_user_login = std::string(26, 'a')}), false},
      {"no sender ID", frames::Notification({.from_user_id = ""}), false},
      {"other recipient", frames::Notification({.to_user_id = "999"}), false},
      {"other subscriber", frames::Notification({.subscription_user_id = "999"}), false},
      {"other type", frames::Notification({.subscription_type = "channel.chat.message"}), false},
      {"other version", frames::Notification({.subscription_version = "2"}), false},
      {"bad whisper ID", frames::Notification({.whisper_id = "w 1"}), false},
      {"long whisper ID", frames::Notification({.whisper_id = std::string(129, 'w')}), false},
      {"no fraction", frames::Notification({.timestamp = "2026-03-01T12:00:00Z"}), true},
      {"before the epoch", frames::Notification({.timestamp = "1969-12-31T23:59:59Z"}), false},
      {"not a time", frames::Notification({.timestamp = "yesterday"}), false},
      {"not a notification", frames::Welcome("s", 10), false},
  };
  for (const auto& c : cases) {
    auto f = eventsub::DecodeFrame(c.frame, 131072);
    ASSERT_TRUE(f) << c.name;
    // Every frame decodes, so any rejection here comes from whisperMessage alone.
    EXPECT_EQ(whisperMessage(user, *f).has_value(), c.valid) << c.name;
  }
  // Invalid UTF-8 never reaches a view.
  auto f = eventsub::DecodeFrame(frames::Notification({}), 131072);
  ASSERT_TRUE(f);
  // Set after decoding, so only whisperMessage can stop these bytes from reaching a view.
  f->event.as_object()["whisper"].as_object()["text"] = "\xff\xfe";
  EXPECT_FALSE(whisperMessage(user, *f));
}

}  // namespace
}  // namespace testing
}  // namespace murlow::auth
