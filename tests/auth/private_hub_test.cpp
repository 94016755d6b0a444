// Private moderation hubs: the stream routes' refusals and window, the bounds on hubs and
// views, the EventSub hand-off and its failures, and AutoMod decisions end to end against the
// fake EventSub and the fake Helix.
#include "auth/private_hub.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "auth/fixture.hpp"
#include "support/fake_eventsub.hpp"
#include "support/hostile_json.hpp"
#include "support/raw_client.hpp"
#include "support/serving.hpp"
#include "support/snapshot_stream.hpp"

namespace murlow::auth::testing {
namespace {

using namespace std::chrono_literals;
using murlow::testing::FakeEventSub;
namespace frames = murlow::testing::eventsub_frames;

// Runs the private moderation stream and decision routes against a fake EventSub server and the
// fake Helix. Each view is read as a series of JSON snapshots. Private holds the harness: Start
// sets the clock, registers broadcaster 5005 and starts the service with its EventSub URL on the
// fake. Open dials a raw client and requests a stream, Live waits for the hub's EventSub
// connection and a live snapshot, and Hold builds an AutoMod hold frame keyed to a subscription
// looked up in the fake Helix. Decision turns a snapshot row into the body the decision route
// takes, and Decisions counts AutoMod POSTs that reached Helix.
constexpr std::string_view kChannel = "channel";
constexpr std::string_view kBroadcaster = "5005";
// The refusal for one account's fifth view, whether that view asks for the same hub or another
// channel.
constexpr std::string_view kFourTabs =
    "Close the other account/channel private moderation view before reconnecting (four tabs "
    "maximum)";
// The detail each bad welcome ends with when the EventSub connection cannot be set up.
constexpr std::string_view kDialFailed =
    "Private moderation connection unavailable; reconnect after checking consent/role";

// A moderator holding the AutoMod, suspicious-user and chat scopes. id and login default to 1001
// viewer, the same account Hold uses by default.
TwitchUser moderator(std::string id = "1001", std::string login = "viewer") {
  return {.id = std::move(id),
          .login = std::move(login),
          .scopes = {"moderator:manage:automod", "moderator:read:suspicious_users",
                     "user:read:chat", "user:write:chat"}};
}

using View = murlow::testing::SnapshotStream;

// Members are built in declaration order, so env is bound before limit reads env.scope. limit is a
// 60-second scope for dials and waits on the fake.
struct Private {
  // serving forwards each request to env.mux, giving raw clients a real socket into the service.
  explicit Private(Env& e)
      : env(e),
        eventsub(e.scope.GetExecutor()),
        serving(e.scope,
                [this](net::ResponseWriter& w, net::Request& r) { return env.mux(w, r); }) {}

  // Returns false when the service did not start; callers check this before signing in.
  bool Start() {
    env.clock.Set(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h);
    env.twitch.AddUser({.id = std::string(kBroadcaster), .login = std::string(kChannel)});
    return env.Start({.EventSubURL = eventsub.Url()});
  }

  // A stream of `kind` ("automod", ...) for `channel`, opened as the signed-in browser.
  Task<std::shared_ptr<View>> Open(const SignedIn& in, std::string_view kind = "automod",
                                   std::string_view channel = kChannel) {
    // Returns nullptr on a failed dial or a failed request write, and callers assert on that.
    auto client = co_await murlow::testing::RawClient::Dial(limit, serving.Address());
    if (!client) co_return nullptr;
    auto view = std::make_shared<View>(View{std::move(*client)});
    const std::string target =
        "/api/auth/" + std::string(kind) + "/events?channel=" + std::string(channel);
    // The session travels only in this Cookie header, built from the signed-in browser's cookies.
    const std::string cookie = "Cookie: " + in.browser.CookieHeader() + "\r\n";
    const bool sent = co_await view->Open(target, kHost, cookie);
    if (!sent) co_return nullptr;
    co_return view;
  }

  // An AutoMod view whose hub went live, and the hub's EventSub connection.
  struct live {
    std::shared_ptr<View> view;
    // The fake side of the hub's EventSub connection. It is reset when no live snapshot followed.
    std::shared_ptr<FakeEventSub::Session> up;
  };
  Task<live> Live(const SignedIn& in) {
    live out;
    out.view = co_await Open(in);
    if (!out.view) co_return out;
    // The hub's connection arrives at the fake once the view has attached; Next waits up to limit
    // for it.
    out.up = co_await eventsub.Next(limit);
    auto v = co_await out.view->UntilState("live");
    // Drops up when the stream ends before reaching live, so callers test up alone for success.
    if (!v.is_object()) out.up.reset();
    co_return out;
  }

  // Started, with the default moderator signed in; no userID when a step failed.
  Task<SignedIn> StartModerator() {
    // An empty SignedIn, with no userID, marks the failed start.
    if (!Start()) co_return SignedIn{};
    const TwitchUser user = moderator();
    co_return co_await env.SignIn(user);
  }

  // Started, the default moderator signed in and one AutoMod view of theirs live; no `up` when
  // a step failed.
  struct liveModerator {
    SignedIn in;
    live view;
  };
  Task<liveModerator> LiveModerator() {
    liveModerator out;
    out.in = co_await StartModerator();
    // Stops before opening a view when sign-in failed, leaving view.up null.
    if (out.in.userID.empty()) co_return out;
    out.view = co_await Live(out.in);
    co_return out;
  }

  // Sends the hold "held-1" on `l`'s connection; the first snapshot that shows a row.
  Task<boost::json::value> HoldOne(const live& l) {
    const std::string frame = Hold(*l.up, "held-1");
    if (!co_await l.up->Send(frame)) co_return nullptr;
    co_return co_await l.view->Until(
        [](const auto& o) { return !o.at("rows").as_array().empty(); });
  }

  // The subscription of `type` made on the EventSub session `session`.
  std::string SubscriptionID(std::string_view type, std::string_view session) const {
    // Returns empty when no subscription of that type was made on that session.
    for (const auto& s : env.twitch.Subscriptions()) {
      if (s.type == type && s.session_id == session) return s.id;
    }
    return {};
  }

  // A hold of `message_id` for `moderatorID`'s hub on `up`. Built here from plain texts: GCC 12
  // destroys a braced temporary of a co_await expression twice.
  std::string Hold(const FakeEventSub::Session& up, std::string message_id,
                   std::string moderatorID = "1001") const {
    frames::AutoModHold hold;
    hold.message_id = std::move(message_id);
    // The subscription id is one the hub made on the session, and the condition names broadcaster
    // 5005 and the given moderator. A hub takes the frame as its own only when both match.
    return frames::PrivateFrame({.subscription_id = SubscriptionID("automod.message.hold", up.ID()),
                                 .condition = {{"broadcaster_user_id", std::string(kBroadcaster)},
                                               {"moderator_user_id", std::move(moderatorID)}},
                                 .event = frames::AutoModHoldEvent(hold)});
  }

  // Copies a row's userID, id and eventID together with the snapshot's channel, broadcasterID and
  // epoch, so the route can tie the decision to exactly that row of that hub. row picks the row,
  // first by default.
  static std::string Decision(const SignedIn& in, const boost::json::object& snapshot,
                              std::string_view action, std::string_view request,
                              std::size_t row = 0) {
    const auto& r = snapshot.at("rows").as_array().at(row).as_object();
    boost::json::object o{{"account", in.userID},
                          {"channel", snapshot.at("channel")},
                          {"broadcasterID", snapshot.at("broadcasterID")},
                          {"userID", r.at("userID")},
                          {"messageID", r.at("id")},
                          {"eventID", r.at("eventID")},
                          {"epoch", snapshot.at("epoch")},
                          {"action", action},
                          {"requestID", request}};
    return boost::json::serialize(o);
  }

  // Posts with the session's origin, JSON type and anti-forgery token, so refusals in the tests
  // come from the body or from hub state.
  Task<Answer> Decide(SignedIn& in, std::string body) {
    Call call{.method = "POST",
              .target = "/api/auth/automod/decision",
              .header = {{"Origin", std::string(kOrigin)},
                         {"Content-Type", "application/json"},
                         {"X-CSRF-Token", in.csrf}},
              .body = std::move(body)};
    co_return co_await env.Do(std::move(call), &in.browser);
  }

  std::size_t Decisions() const {
    // Counts every AutoMod message POST, whatever Helix answered.
    return env.twitch.HelixCalls("/moderation/automod/message", "POST").size();
  }

  Task<void> Close() {
    // The service closes first, so its hubs and streams end before the serving socket and the fake
    // EventSub are torn down.
    if (env.service) (void)co_await env.service->Close(env.scope);
    (void)co_await serving.Stop();
    co_await eventsub.Close();
  }

  Env& env;
  FakeEventSub eventsub;
  murlow::testing::Serving serving;
  core::Scope limit = env.scope.WithTimeout(60s);
};

// Wraps each test so that p.Close runs after body finishes.
void runPrivate(std::function<Task<void>(Env&, Private&)> body) {
  RunAuth([&](Env& env) -> Task<void> {
    Private p(env);
    co_await body(env, p);
    co_await p.Close();
  });
}

// Returns empty for a non-object, a missing key or a non-string value, so checks compare with
// empty instead of throwing.
std::string text(const boost::json::value& v, std::string_view key) {
  if (!v.is_object() || !v.as_object().contains(key)) return {};
  const auto& m = v.at(key);
  return m.is_string() ? std::string(m.as_string()) : std::string();
}

// A held message appears as a row, one ALLOW reaches Helix and the row leaves the view. A repeat
// is answered from the receipt, and the same ID with another body is refused.
TEST(PrivateHub, AHeldMessageIsShownAndDecidedExactlyOnce) {
  runPrivate([](Env& env, Private& p) -> Task<void> {
    auto started = co_await p.LiveModerator();
    CO_ASSERT(started.view.up);
    SignedIn& in = started.in;
    auto& live = started.view;
    auto held = co_await p.HoldOne(live);
    CO_ASSERT(held.is_object());
    const auto& snapshot = held.as_object();
    EXPECT_EQ(snapshot.at("format"), "tavvik-private-automod");
    EXPECT_EQ(snapshot.at("account"), "1001");
    EXPECT_EQ(text(held, "broadcasterID"), kBroadcaster);
    const auto& row = snapshot.at("rows").as_array().at(0);
    EXPECT_EQ(row.at("id"), "held-1");
    EXPECT_EQ(row.at("status"), "held");
    EXPECT_EQ(row.at("reason"), "AutoMod: swearing");

    // A request ID of the form the route accepts; a short one is refused further down this file.
    const std::string request = "request-0000000001";
    const std::string body = Private::Decision(in, snapshot, "ALLOW", request);
    Answer allowed = co_await p.Decide(in, body);
    EXPECT_EQ(allowed.code, 200) << allowed.body;
    EXPECT_EQ(allowed.body, "{\"command\":true,\"sent\":true}\n");
    auto calls = env.twitch.HelixCalls("/moderation/automod/message", "POST");
    CO_ASSERT(calls.size() == 1u);
    // msg_id is the held row's id, and the keys appear in alphabetical order.
    EXPECT_EQ(calls[0].body, R"({"action":"ALLOW","msg_id":"held-1","user_id":"1001"})");
    // The decided row leaves the snapshot while the hub stays live.
    auto gone =
        co_await live.view->Until([](const auto& o) { return o.at("rows").as_array().empty(); });
    EXPECT_EQ(text(gone, "state"), "live");

    // The same request again is answered from its receipt; another body under its ID is not.
    env.clock.Advance(2s);
    Answer again = co_await p.Decide(in, body);
    EXPECT_EQ(again.code, 200);
    EXPECT_EQ(again.body, allowed.body);
    Answer reused = co_await p.Decide(in, Private::Decision(in, snapshot, "DENY", request));
    EXPECT_EQ(reused.code, 409);
    EXPECT_EQ(text(reused.Json(), "error"), "Decision identifier was already used");
    // Only the first ALLOW reached Helix; the receipt answer and the refused reuse sent nothing.
    EXPECT_EQ(p.Decisions(), 1u);
  });
}

// Views share one encoding of the hub's snapshot: a row that ages out must leave it although no
// frame changed anything since.
TEST(PrivateHub, ARowThatAgesOutLeavesTheSharedSnapshot) {
  runPrivate([](Env& env, Private& p) -> Task<void> {
    auto started = co_await p.LiveModerator();
    CO_ASSERT(started.view.up);
    auto held = co_await p.HoldOne(started.view);
    CO_ASSERT(held.is_object());
    // A second view joins the same hub and at once gets its current snapshot, with the held row
    // and the same epoch.
    auto second = co_await p.Open(started.in);
    CO_ASSERT(second);
    auto same = co_await second->Next();
    EXPECT_EQ(same.at("rows").as_array().size(), 1u);
    EXPECT_EQ(same.at("epoch"), held.at("epoch"));

    // Sixteen minutes pass with no frame; the third view's snapshot no longer holds the row.
    env.clock.Advance(16min);
    auto third = co_await p.Open(started.in);
    CO_ASSERT(third);
    auto aged = co_await third->Next();
    EXPECT_EQ(text(aged, "state"), "live");
    EXPECT_TRUE(aged.at("rows").as_array().empty());
  });
}

// Helix's answer decides each row: 400 leaves it decidable, 500 marks it uncertain and blocks it,
// and 403 ends the whole hub. A stale epoch and a decision sent too soon never reach Helix.
TEST(PrivateHub, TwitchAnswersDecideTheRowAndAPermissionLossEndsTheHub) {
  runPrivate([](Env& env, Private& p) -> Task<void> {
    auto started = co_await p.LiveModerator();
    CO_ASSERT(started.view.up);
    SignedIn& in = started.in;
    auto& live = started.view;
    // Three holds give three rows, one for each Helix answer tried below: rows 0, 1 and 2.
    for (const char* id : {"held-1", "held-2", "held-3"}) {
      CO_ASSERT(co_await live.up->Send(p.Hold(*live.up, id)));
    }
    auto held = co_await live.view->Until(
        [](const auto& o) { return o.at("rows").as_array().size() == 3; });
    CO_ASSERT(held.is_object());
    const auto& snapshot = held.as_object();

    // Rejected: the row can be decided again.
    env.twitch.ScriptHelix("/moderation/automod/message", Reply::Json(400, "{}"));
    // Row 0 DENY, rejected by Helix with 400.
    Answer rejected =
        co_await p.Decide(in, Private::Decision(in, snapshot, "DENY", "request-rejected-01"));
    EXPECT_EQ(rejected.code, 400);
    EXPECT_EQ(text(rejected.Json(), "error"),
              "Twitch rejected the AutoMod decision; check scope/role or held-message state");
    // Too soon after the last decision: refused at once, no receipt kept.
    Answer soon =
        co_await p.Decide(in, Private::Decision(in, snapshot, "DENY", "request-too-soon-01"));
    EXPECT_EQ(soon.code, 429);
    env.clock.Advance(2s);

    // A server error proves nothing: the row stays, marked uncertain, and cannot be retried.
    env.twitch.ScriptHelix("/moderation/automod/message", Reply::Json(500, "{}"));
    // Row 1, under the request ID of the 429 call; that call kept no receipt, so the ID is free.
    Answer unsure =
        co_await p.Decide(in, Private::Decision(in, snapshot, "ALLOW", "request-too-soon-01", 1));
    EXPECT_EQ(unsure.code, 502);
    EXPECT_EQ(unsure.Json().at("uncertain"), true);
    auto marked = co_await live.view->Until([](const auto& o) {
      for (const auto& r : o.at("rows").as_array()) {
        if (r.at("status") == "uncertain") return true;
      }
      return false;
    });
    EXPECT_TRUE(marked.is_object());
    env.clock.Advance(2s);
    // Row 1 under a new ID, refused because its earlier outcome is uncertain; no Helix call is
    // made.
    Answer retried =
        co_await p.Decide(in, Private::Decision(in, snapshot, "ALLOW", "request-retry-0001", 1));
    EXPECT_EQ(retried.code, 409);
    EXPECT_EQ(text(retried.Json(), "error"),
              "a decision is pending or uncertain; wait for provider resolution");

    // An old epoch is refused before Twitch hears of it.
    env.clock.Advance(2s);
    // A copy of the snapshot with only the epoch changed, which no longer matches the live hub.
    boost::json::object stale = snapshot;
    stale["epoch"] = "an-epoch-of-another-hub";
    Answer old = co_await p.Decide(in, Private::Decision(in, stale, "ALLOW", "request-stale-0001"));
    EXPECT_EQ(old.code, 409);
    EXPECT_EQ(text(old.Json(), "error"),
              "held message changed or is unavailable; reconnect/review before deciding");

    // Twitch refusing the permission ends the hub: the view hears why, then the stream ends.
    env.clock.Advance(2s);
    env.twitch.ScriptHelix("/moderation/automod/message", Reply::Json(403, "{}"));
    Answer denied =
        co_await p.Decide(in, Private::Decision(in, snapshot, "ALLOW", "request-forbidden1", 2));
    EXPECT_EQ(denied.code, 403);
    // The final snapshot is unavailable with no rows. Next then gives null and the hub's EventSub
    // connection ends.
    auto ended = co_await live.view->UntilState("unavailable");
    EXPECT_EQ(text(ended, "detail"), "AutoMod permission unavailable; grant consent and reconnect");
    EXPECT_TRUE(ended.at("rows").as_array().empty());
    EXPECT_TRUE((co_await live.view->Next()).is_null());
    EXPECT_TRUE(co_await live.up->WaitEnded(p.limit));
    // Three Helix calls, answered 400, 500 and 403; the 429, the retry and the stale epoch sent
    // none.
    EXPECT_EQ(p.Decisions(), 3u);
  });
}

// Every refusal of a stream request comes as a plain-text body with Cache-Control no-store, and
// none opens an EventSub connection.
TEST(PrivateHub, StreamRequestsAreRefusedBeforeStreaming) {
  runPrivate([](Env& env, Private& p) -> Task<void> {
    SignedIn in = co_await p.StartModerator();
    CO_ASSERT(!in.userID.empty());
    const TwitchUser plainUser = moderator("3003", "plain");
    SignedIn plain = co_await env.SignIn(plainUser);
    // plain keeps its chat scopes but loses both moderation ones, so its refusals name the missing
    // consent.
    for (const char* granted : {"moderator:manage:automod", "moderator:read:suspicious_users"}) {
      std::erase(env.SessionOf(plain.browser)->user.Scopes, granted);
    }
    struct refusal {
      std::string name;
      SignedIn* browser;
      std::string target;
      std::vector<std::pair<std::string, std::string>> header;
      int code;
      std::string body;
    };
    const std::string automod = "/api/auth/automod/events";
    const std::vector<refusal> cases = {
        {"foreign origin",
         &in,
         automod + "?channel=channel",
         {{"Origin", "https://evil.example"}},
         403,
         "Use a same-origin private view\n"},
        {"cross-site fetch",
         &in,
         automod + "?channel=channel",
         {{"Sec-Fetch-Site", "cross-site"}},
         403,
         "Use a same-origin private view\n"},
        {"another key", &in, automod + "?channel=a&x=1", {}, 400, "Choose a same-origin channel\n"},
        {"two channels",
         &in,
         automod + "?channel=a&channel=b",
         {},
         400,
         "Choose a same-origin channel\n"},
        {"upper case", &in, automod + "?channel=A", {}, 400, "Choose a same-origin channel\n"},
        {"other host",
         &in,
         automod + "?channel=channel",
         {{"Host", "evil.example"}},
         400,
         "Choose a same-origin channel\n"},
        {"no session",
         nullptr,
         automod + "?channel=channel",
         {},
         401,
         "Log in for private moderation\n"},
        {"no consent",
         &plain,
         automod + "?channel=channel",
         {},
         403,
         "Grant moderator:manage:automod consent\n"},
        {"no consent for signals",
         &plain,
         "/api/auth/suspicious/events?channel=channel",
         {},
         403,
         "Grant moderator:read:suspicious_users consent\n"},
        {"unknown channel",
         &in,
         automod + "?channel=nobody",
         {},
         502,
         "Channel identity unavailable\n"},
    };
    for (const auto& c : cases) {
      // Only the case's own headers are set on the call.
      Call call{.target = c.target, .header = c.header};
      // A null browser sends the request with no session cookie.
      Answer a = co_await env.Do(call, c.browser ? &c.browser->browser : nullptr);
      EXPECT_EQ(a.code, c.code) << c.name;
      EXPECT_EQ(a.body, c.body) << c.name;
      EXPECT_EQ(a.header.Get("Cache-Control"), "no-store") << c.name;
    }
    // Zero connections reached the fake EventSub, so each refusal came before any hub started.
    EXPECT_EQ(p.eventsub.Connections(), 0u);
  });
}

// Stream requests are capped at twelve a minute per session across all kinds, and the thirteenth
// gets 429 with Retry-After.
TEST(PrivateHub, TwelveStreamRequestsAMinuteAcrossEveryKind) {
  runPrivate([](Env& env, Private& p) -> Task<void> {
    SignedIn in = co_await p.StartModerator();
    CO_ASSERT(!in.userID.empty());
    // Four kinds cycled three times each, so the cap is shown to be shared across kinds.
    const std::vector<std::string> kinds = {"automod", "suspicious", "user-holds", "chat-context"};
    // Failed channel lookups count too.
    for (int i = 0; i < 12; ++i) {
      // nobody is an unknown channel, so each request fails with 502 and still counts.
      Answer a =
          co_await env.Get("/api/auth/" + kinds[i % 4] + "/events?channel=nobody", &in.browser);
      EXPECT_EQ(a.code, 502) << i;
    }
    Answer limited = co_await env.Get("/api/auth/user-holds/events?channel=nobody", &in.browser);
    EXPECT_EQ(limited.code, 429);
    EXPECT_EQ(limited.header.Get("Retry-After"), "60");
    EXPECT_EQ(limited.body, "Wait before reconnecting private moderation\n");
    // After sixty seconds the cap no longer applies, and the request fails only on the channel.
    env.clock.Advance(60s);
    Answer later = co_await env.Get("/api/auth/automod/events?channel=nobody", &in.browser);
    EXPECT_EQ(later.code, 502);
  });
}

// Drives the service directly through ServiceTesting. Four views are allowed per account and
// sixteen hubs in all, an existing hub still takes views at capacity, and a hub ends when its last
// view detaches.
TEST(PrivateHub, HubsAndViewsAreBounded) {
  runPrivate([](Env& env, Private& p) -> Task<void> {
    // No welcome ever comes: every hub stays connecting while the bounds are probed.
    p.eventsub.SetOptions({.keepalive = std::nullopt});
    CO_ASSERT(p.Start());
    using privatefeed::Kind;
    std::vector<std::shared_ptr<Session>> sessions;
    // Five moderator sessions, accounts 1001 to 1005.
    for (int i = 0; i < 5; ++i) {
      std::string id = std::to_string(1001 + i);
      const TwitchUser user = moderator(id, "mod" + id);
      sessions.push_back(co_await env.SignedInSession(user));
    }
    Service& service = *env.service;
    // Attaches a view of kind to who's hub for channel. The broadcaster id is 5005 for channel and
    // 6006 otherwise.
    auto attach = [&](int who, std::string channel, Kind kind) {
      return ServiceTesting::privateHub(service, sessions[who], sessions[who]->user.UserID, channel,
                                        channel == "channel" ? "5005" : "6006", kind);
    };
    std::vector<ServiceTesting::privateAttach> held;
    // Four AutoMod views of account 1001 on channel, all landing on one hub.
    for (int i = 0; i < 4; ++i) {
      auto a = attach(0, "channel", Kind::kAutoMod);
      CO_ASSERT(a);
      held.push_back(*a);
    }
    // first is the hub and second the view; the first and fourth attach share one hub.
    EXPECT_EQ(held[0].first, held[3].first);
    auto fifth = attach(0, "channel", Kind::kAutoMod);
    CO_ASSERT(!fifth);
    EXPECT_EQ(fifth.error().Text(), kFourTabs);
    // A new channel for 1001 is refused as well, so the four-view cap counts the account, not one
    // hub.
    auto otherChannel = attach(0, "other", Kind::kAutoMod);
    CO_ASSERT(!otherChannel);
    EXPECT_EQ(otherChannel.error().Text(), kFourTabs);
    // Another session of the same account is refused as well.
    auto again =
        ServiceTesting::privateHub(service, sessions[1], "1001", "channel", "5005", Kind::kAutoMod);
    EXPECT_FALSE(again);

    // Accounts 1001 to 1004 each take one view of every kind, skipping the AutoMod hub 1001
    // already has: 4 × 4 = 16 hubs.
    for (int who = 0; who < 4; ++who) {
      for (Kind kind : {Kind::kAutoMod, Kind::kSuspicious, Kind::kUserHolds, Kind::kChatContext}) {
        if (who == 0 && kind == Kind::kAutoMod) continue;
        auto a = attach(who, "channel", kind);
        CO_ASSERT(a);
        held.push_back(*a);
      }
    }
    EXPECT_EQ(ServiceTesting::privateHubs(service), 16u);
    // Account 1005 asking for a new hub hits the cap of sixteen.
    auto full = attach(4, "channel", Kind::kAutoMod);
    CO_ASSERT(!full);
    EXPECT_EQ(full.error().Text(), "private moderation capacity reached; reconnect later");
    // An existing hub still takes its own further views.
    auto own = attach(3, "channel", Kind::kChatContext);
    EXPECT_TRUE(own);

    // The last view leaving ends a hub; a new one has a new epoch.
    const std::string epoch = held[0].first->common().epoch;
    // Detaches all four views of the first AutoMod hub.
    for (int i = 0; i < 4; ++i) held[0].first->detach(held[i].second.get());
    EXPECT_TRUE(held[0].first->lifetime().Done());
    auto fresh = attach(0, "channel", Kind::kAutoMod);
    CO_ASSERT(fresh);
    EXPECT_NE(fresh->first->common().epoch, epoch);
  });
}

// Over HTTP a fifth view is still answered 200. It then gets one unavailable snapshot with the
// four-tab text, inactive and with no rows, and its stream ends.
TEST(PrivateHub, AFifthViewReceivesOneUnavailableSnapshot) {
  runPrivate([](Env&, Private& p) -> Task<void> {
    // No keepalive welcome, so the four views stay connecting and keep their slots.
    p.eventsub.SetOptions({.keepalive = std::nullopt});
    SignedIn in = co_await p.StartModerator();
    CO_ASSERT(!in.userID.empty());
    std::vector<std::shared_ptr<View>> views;
    for (int i = 0; i < 4; ++i) {
      views.push_back(co_await p.Open(in));
      CO_ASSERT(views.back());
      auto first = co_await views.back()->Next();
      EXPECT_EQ(text(first, "state"), "connecting");
    }
    auto fifth = co_await p.Open(in);
    CO_ASSERT(fifth);
    EXPECT_EQ(co_await fifth->Status(), 200);
    auto refused = co_await fifth->Next();
    EXPECT_EQ(text(refused, "state"), "unavailable");
    EXPECT_EQ(text(refused, "detail"), kFourTabs);
    EXPECT_EQ(refused.at("active"), false);
    EXPECT_TRUE(refused.at("rows").as_array().empty());
    EXPECT_TRUE((co_await fifth->Next()).is_null());
  });
}

TEST(PrivateHub, WelcomeFailuresEndTheHubWithTheConnectionText) {
  runPrivate([](Env& env, Private& p) -> Task<void> {
    SignedIn in = co_await p.StartModerator();
    CO_ASSERT(!in.userID.empty());
    // Bad welcomes: a keepalive of 0 or 121, an empty or 129-byte session id, and a frame of
    // another message type.
    const std::vector<std::pair<std::string, std::string>> welcomes = {
        {"keepalive 0", frames::Welcome("s-1", 0)},
        {"keepalive 121", frames::Welcome("s-1", 121)},
        {"empty session", frames::Welcome("", 10)},
        {"129-byte session", frames::Welcome(std::string(129, 's'), 10)},
        {"another type", frames::Welcome("s-1", 10, "session_keepalive")},
    };
    for (const auto& [name, welcome] : welcomes) {
      // The next hub's connection gets this welcome as its first frame.
      p.eventsub.SetOptions({.keepalive = std::nullopt, .first_frame = welcome});
      auto view = co_await p.Open(in);
      CO_ASSERT(view);
      auto ended = co_await view->UntilState("unavailable");
      EXPECT_EQ(text(ended, "detail"), kDialFailed) << name;
      EXPECT_TRUE((co_await view->Next()).is_null()) << name;
    }
    // No subscription reached the fake Helix for any of them.
    EXPECT_EQ(env.twitch.Subscriptions().size(), 0u);
  });
}

// Helix's answer to the subscription request must hold one enabled entry. Two entries, or a status
// other than enabled, ends the hub with the detail shown.
TEST(PrivateHub, SubscriptionAnswersAreVerified) {
  runPrivate([](Env& env, Private& p) -> Task<void> {
    SignedIn in = co_await p.StartModerator();
    CO_ASSERT(!in.userID.empty());
    const std::string entry =
        R"({"id":"sub-x","status":"STATUS","type":"automod.message.hold","version":"2",)"
        R"("condition":{"broadcaster_user_id":"5005","moderator_user_id":"1001"},)"
        R"("transport":{"method":"websocket","session_id":"session-ID"}})";
    // Fills in status and turns session-ID into session-1 or session-2.
    auto with = [&](std::string status, int session) {
      std::string e = entry;
      e.replace(e.find("STATUS"), 6, status);
      e.replace(e.find("ID\"}"), 2, std::to_string(session));
      return e;
    };
    struct answer {
      std::string name;
      std::string body;
      std::string detail;
    };
    const std::vector<answer> answers = {
        {"two entries", "{\"data\":[" + with("enabled", 1) + "," + with("enabled", 1) + "]}",
         "private subscription could not be verified"},
        {"not enabled", "{\"data\":[" + with("webhook_callback_verification_pending", 2) + "]}",
         "private subscription identity could not be verified"},
    };
    for (const auto& a : answers) {
      env.twitch.ScriptHelix("/eventsub/subscriptions", Reply::Json(202, a.body));
      auto view = co_await p.Open(in);
      CO_ASSERT(view);
      auto ended = co_await view->UntilState("unavailable");
      EXPECT_EQ(text(ended, "detail"), a.detail) << a.name;
      env.clock.Advance(1s);
    }
  });
}

TEST(PrivateHub, TheHandOffKeepsRowsAndIgnoresTheOldConnection) {
  runPrivate([](Env& env, Private& p) -> Task<void> {
    auto started = co_await p.LiveModerator();
    CO_ASSERT(started.view.up);
    auto& live = started.view;
    auto old = live.up;
    CO_ASSERT(co_await old->Send(p.Hold(*old, "held-1")));
    auto first = co_await live.view->Until(
        [](const auto& o) { return o.at("rows").as_array().size() == 1; });
    CO_ASSERT(first.is_object());

    // A second reconnect frame while the first hand-off is pending is ignored.
    CO_ASSERT(co_await old->Send(frames::Reconnect(old->ID(), p.eventsub.Url("hop=1"))));
    CO_ASSERT(co_await old->Send(frames::Reconnect(old->ID(), p.eventsub.Url("hop=2"))));
    // The hub dialled the fake once after the two reconnect frames; this is that connection.
    auto next = co_await p.eventsub.Next(p.limit);
    CO_ASSERT(next);
    // Only the first reconnect URL was dialled.
    EXPECT_EQ(next->Query(), "hop=1");
    CO_ASSERT(co_await old->WaitEnded(p.limit));
    // Still the two subscriptions made on the first connection.
    EXPECT_EQ(env.twitch.Subscriptions().size(), 2u);  // not renewed

    // Frames still sent by the old connection are not read; the new one's are, against the
    // subscriptions made on the first.
    (void)co_await old->Send(p.Hold(*old, "held-old"));
    // Built with the old session's subscription id but sent on the new connection, and taken.
    CO_ASSERT(co_await next->Send(p.Hold(*old, "held-2")));
    auto both = co_await live.view->Until(
        [](const auto& o) { return o.at("rows").as_array().size() == 2; });
    CO_ASSERT(both.is_object());
    EXPECT_EQ(both.at("rows").at(1).at("id"), "held-2");
    EXPECT_EQ(text(both, "state"), "live");

    // A reconnect to another path fails the hub.
    std::string elsewhere = p.eventsub.Url();
    // Same host, with the /ws path swapped for /other.
    elsewhere.replace(elsewhere.rfind("/ws"), 3, "/other");
    CO_ASSERT(co_await next->Send(frames::Reconnect(next->ID(), elsewhere)));
    auto ended = co_await live.view->UntilState("unavailable");
    EXPECT_EQ(text(ended, "detail"), "Private reconnect target unavailable");
    EXPECT_TRUE(ended.at("rows").as_array().empty());
    EXPECT_TRUE(co_await next->WaitEnded(p.limit));
  });
}

// The old connection drops while the new one has not yet welcomed, so the hub ends and says that
// earlier held messages are lost.
TEST(PrivateHub, TheOldConnectionFailingBeforeTheNewOneIsReadyEndsTheHub) {
  runPrivate([](Env&, Private& p) -> Task<void> {
    auto started = co_await p.LiveModerator();
    CO_ASSERT(started.view.up);
    auto& live = started.view;
    // The new connection never greets, so the hand-off is still pending when the old one drops.
    p.eventsub.SetOptions({.keepalive = std::nullopt});
    // The new URL is dialled but never welcomes.
    CO_ASSERT(co_await live.up->Send(frames::Reconnect(live.up->ID(), p.eventsub.Url("x=1"))));
    CO_ASSERT(co_await p.eventsub.Next(p.limit));
    // Dropping the old connection now leaves the hub with no working connection.
    live.up->Drop();
    auto ended = co_await live.view->UntilState("unavailable");
    EXPECT_EQ(text(ended, "detail"),
              "Private moderation disconnected; reconnect. Earlier held messages are unavailable");
  });
}

// Two moderators of one channel each get their own hub, rows and receipts. A hold naming the other
// moderator is ignored, and one account cannot decide on the other's rows.
TEST(PrivateHub, TwoAccountsOnOneChannelSeeOnlyTheirOwnRowsAndReceipts) {
  runPrivate([](Env& env, Private& p) -> Task<void> {
    CO_ASSERT(p.Start());
    const TwitchUser firstUser = moderator("1001", "viewer");
    SignedIn first = co_await env.SignIn(firstUser);
    const TwitchUser secondUser = moderator("1002", "other");
    SignedIn second = co_await env.SignIn(secondUser);
    auto a = co_await p.Live(first);
    auto b = co_await p.Live(second);
    CO_ASSERT(a.up && b.up);
    CO_ASSERT(co_await a.up->Send(p.Hold(*a.up, "held-a", "1001")));
    // A frame for the other moderator on this hub's connection is not taken.
    CO_ASSERT(co_await a.up->Send(p.Hold(*a.up, "held-x", "1002")));
    CO_ASSERT(co_await b.up->Send(p.Hold(*b.up, "held-b", "1002")));
    auto seenA =
        co_await a.view->Until([](const auto& o) { return !o.at("rows").as_array().empty(); });
    auto seenB =
        co_await b.view->Until([](const auto& o) { return !o.at("rows").as_array().empty(); });
    CO_ASSERT(seenA.is_object() && seenB.is_object());
    EXPECT_EQ(seenA.at("rows").as_array().size(), 1u);
    EXPECT_EQ(seenA.at("rows").at(0).at("id"), "held-a");
    EXPECT_EQ(seenB.at("rows").at(0).at("id"), "held-b");

    // The same request ID in both sessions: each has its own receipt.
    const std::string request = "request-shared-0001";
    Answer byA =
        co_await p.Decide(first, Private::Decision(first, seenA.as_object(), "DENY", request));
    Answer byB =
        co_await p.Decide(second, Private::Decision(second, seenB.as_object(), "ALLOW", request));
    EXPECT_EQ(byA.code, 200) << byA.body;
    EXPECT_EQ(byB.code, 200) << byB.body;
    // One account cannot decide on the other's hub.
    env.clock.Advance(2s);
    // first's session with second's account, row and epoch in the body: 401, with no Helix call.
    Answer across = co_await p.Decide(
        first, Private::Decision(second, seenB.as_object(), "DENY", "request-across-01"));
    EXPECT_EQ(across.code, 401);
    // Two Helix calls, one for each account's own decision.
    EXPECT_EQ(p.Decisions(), 2u);
  });
}

// Each malformed, mismatched or unauthorised decision is refused with sent false and no Helix
// call. So is every hostile JSON body, and a decision with no live hub.
TEST(PrivateHub, DecisionsRefuseWhatTheyCannotTrust) {
  runPrivate([](Env& env, Private& p) -> Task<void> {
    SignedIn in = co_await p.StartModerator();
    CO_ASSERT(!in.userID.empty());
    const std::string good =
        R"({"account":"1001","channel":"channel","broadcasterID":"5005","userID":"2002",)"
        R"("messageID":"held-1","eventID":"ev-1","epoch":"epoch-0000000000001",)"
        R"("action":"ALLOW","requestID":"request-0000000001"})";
    struct refusal {
      std::string name;
      std::vector<std::pair<std::string, std::string>> header;
      std::string body;
      int code;
      std::string error;
    };
    // Replaces only the first match of from in good.
    auto replaced = [&](std::string from, std::string to) {
      std::string b = good;
      b.replace(b.find(from), from.size(), to);
      return b;
    };
    // Each case changes one thing in good. The last one is unchanged and fails only because this
    // account has no live hub.
    const std::vector<refusal> cases = {
        {"no origin", {{"Origin", ""}}, good, 403, "Invalid request origin"},
        {"text body", {{"Content-Type", "text/plain"}}, good, 415, "Expected a JSON decision"},
        {"unknown key",
         {},
         replaced("{", R"({"extra":"1",)"),
         400,
         "Invalid private decision identifiers or action"},
        {"two values", {}, good + "{}", 400, "Invalid private decision identifiers or action"},
        {"lower-case action",
         {},
         replaced("ALLOW", "allow"),
         400,
         "Invalid private decision identifiers or action"},
        {"short request ID",
         {},
         replaced("request-0000000001", "short"),
         400,
         "Invalid private decision identifiers or action"},
        {"too large",
         {},
         replaced("held-1", std::string(9000, 'h')),
         400,
         "Invalid private decision identifiers or action"},
        {"other account",
         {},
         replaced("\"1001\"", "\"1002\""),
         401,
         "Account session changed; review again"},
        {"no token",
         {{"X-CSRF-Token", "wrong"}},
         good,
         403,
         "Session request rejected; reload before deciding"},
        {"no hub",
         {},
         good,
         409,
         "Held message is unavailable; connect and review the private queue"},
    };
    for (const auto& c : cases) {
      Call call{.method = "POST",
                .target = "/api/auth/automod/decision",
                .header = {{"Origin", std::string(kOrigin)},
                           {"Content-Type", "application/json"},
                           {"X-CSRF-Token", in.csrf}},
                .body = c.body};
      // Headers are replaced by name, and none is added or removed.
      for (const auto& [k, v] : c.header) {
        for (auto& [hk, hv] : call.header) {
          if (hk == k) hv = v;
        }
      }
      Answer a = co_await env.Do(call, &in.browser);
      EXPECT_EQ(a.code, c.code) << c.name << ": " << a.body;
      EXPECT_EQ(text(a.Json(), "error"), c.error) << c.name;
      // Every refusal also carries sent false.
      EXPECT_EQ(a.Json().at("sent"), false) << c.name;
    }
    const auto hostile = murlow::testing::HostileJsonTexts(MURLOW_CORPORA_DIR);
    // Each hostile corpus text is posted as a whole decision body and must get 400.
    for (const auto& h : hostile) {
      Answer a = co_await p.Decide(in, h.body);
      EXPECT_EQ(a.code, 400) << h.name;
    }
    // No decision reached Helix across all these refusals.
    EXPECT_EQ(p.Decisions(), 0u);
  });
}

// Closing the service ends every hub: none remains, the view's stream ends and the EventSub
// connection closes.
TEST(PrivateHub, ShutdownEndsEveryHubAndItsViews) {
  runPrivate([](Env& env, Private& p) -> Task<void> {
    auto started = co_await p.LiveModerator();
    CO_ASSERT(started.view.up);
    auto& live = started.view;
    // Closed here directly; runPrivate's Close calls it again afterwards and ignores the result.
    auto closed = co_await env.service->Close(env.scope);
    EXPECT_TRUE(closed);
    EXPECT_EQ(ServiceTesting::privateHubs(*env.service), 0u);
    // Drains snapshots until Next returns null, which marks the end of the stream.
    while (!(co_await live.view->Next()).is_null()) {
    }
    EXPECT_TRUE(co_await live.up->WaitEnded(p.limit));
  });
}

}  // namespace
}  // namespace murlow::auth::testing
