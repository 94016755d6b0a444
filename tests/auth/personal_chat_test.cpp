// Personal chat and /me: the account service served on loopback with its Twitch chat pointed
// at the fake, browsers opening personal sockets with their session cookie, and the send
// route carrying /me over them.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "auth/fixture.hpp"
#include "auth/personal_peer.hpp"
#include "core/json_reader.hpp"
#include "net/websocket_client.hpp"
#include "support/fake_twitch_chat.hpp"
#include "support/raw_client.hpp"
#include "support/serving.hpp"

namespace murlow::auth::testing {
namespace {

using namespace std::chrono_literals;
using murlow::testing::FakeTwitchChat;
using murlow::testing::FakeTwitchChatOptions;
using murlow::testing::MessageAnswer;
namespace twitch = murlow::testing::twitch;

// Default scopes for SignIn; chat:edit is the scope the refusal test withholds from the reader
// account to get a 403.
const std::vector<std::string> kChatScopes = {"user:write:chat", "chat:read", "chat:edit"};

// One server frame flattened to strings; any field that is missing or not a string stays empty, so
// mismatches fail as plain comparisons instead of throwing.
struct Event {
  std::string type{}, state{}, detail{}, command{}, channel{}, id{};
};

// Reads one frame and parses it as JSON capped at 1 << 20 bytes (1 MiB); a closed or failed socket
// passes its error through, which is how callers detect the end of the stream.
Task<core::Result<Event>> readEvent(net::WebSocket& ws) {
  auto text = co_await ws.Read();
  if (!text) co_return text.error();
  auto v = core::ParseJson(*text, {.max_bytes = 1 << 20});
  // A frame that is not a JSON object becomes an error carrying the raw text, which then shows in
  // the failed assertion.
  if (!v || !v->is_object()) co_return core::Error::New("not a JSON object: " + *text);
  auto str = [](const boost::json::object& o, std::string_view key) {
    const auto* x = o.if_contains(key);
    return x != nullptr && x->is_string() ? std::string(x->as_string()) : std::string();
  };
  const auto& o = v->as_object();
  Event e{str(o, "type"), str(o, "state"), str(o, "detail")};
  // Only frames with a nested "message" object carry the IRC command, channel and message ID.
  if (const auto* m = o.if_contains("message"); m != nullptr && m->is_object()) {
    e.command = str(m->as_object(), "command");
    e.channel = str(m->as_object(), "channel");
    e.id = str(m->as_object(), "id");
  }
  co_return e;
}

// Reads until the status `state`; false when the socket ended first.
Task<bool> readUntilStatus(net::WebSocket& ws, std::string_view state) {
  // Every other event, messages included, is discarded while waiting.
  for (;;) {
    auto e = co_await readEvent(ws);
    if (!e) co_return false;
    if (e->type == "status" && e->state == state) co_return true;
  }
}

// The account service behind a real listener (sockets need an upgrade), its origin the
// listener's own address, and a fake Twitch chat that knows the fake identity's tokens.
class Personal {
 public:
  // scope_ limits all socket work in a test to 30 seconds, and tests check Scope().Done() to tell
  // a real close from a timeout. Members initialise in declaration order, env_ before serving,
  // whose handler passes each request to the service's mux through env_.
  explicit Personal(Env& env, FakeTwitchChatOptions options = {})
      : env_(env),
        scope_(env.scope.WithTimeout(30s)),
        chat(env.scope.GetExecutor(), withTokens(env, std::move(options))),
        serving(env.scope,
                [this](net::ResponseWriter& w, net::Request& r) { return env_.mux(w, r); }) {}

  // The service's public URL is the listener's own origin so requests carrying Origin() pass the
  // origin check; an IRC URL set by the caller is kept, otherwise chat goes to the fake.
  bool Start(Config cfg = {}) {
    cfg.PublicURL = Origin();
    if (cfg.IRCURL.empty()) cfg.IRCURL = chat.Url();
    cfg.DeviceURL = env_.twitch.DeviceURL();
    if (!env_.Start(std::move(cfg))) return false;
    // The personal-chat timings exist only once the service has started, so they are shortened
    // afterwards: 50 ms watch, 300 ms for the welcome and 300 ms for an action's answer, which
    // keeps the timeout tests quick.
    auto& times = ServiceTesting::personalTimes(*env_.service);
    times.watch = 50ms;
    times.welcome = 300ms;
    times.action = 300ms;
    return true;
  }

  // Built from the listener's bound address, so it matches the port the listener actually uses.
  std::string Origin() const { return "http://" + serving.Address(); }
  const core::Scope& Scope() const { return scope_; }

  // A session of `user` and its browser's cookie, made as a finished sign-in makes it.
  Task<SignedIn> SignIn(TwitchUser user) {
    if (user.scopes.empty()) user.scopes = kChatScopes;
    env_.twitch.AddUser(user);
    murlow::testing::TwitchTokens issued = env_.twitch.IssueTokens(user);
    // The tokens come from the fake API, so the fake chat's default token check can map the PASS
    // token back to this user.
    Tokens tokens{issued.access, issued.refresh, FakeTwitchApi::kUserTokenSeconds, "bearer"};
    Identity id{std::string(FakeTwitchApi::kClientID), user.login, user.id, user.scopes,
                FakeTwitchApi::kUserTokenSeconds};
    // Establishes the session directly on the service and records the response, whose cookie the
    // browser keeps for later calls.
    net::Request r = net::NewRequest(env_.scope, "GET", Origin() + "/");
    net::ResponseRecorder w;
    SignedIn out;
    EXPECT_TRUE(co_await ServiceTesting::establishSession(*env_.service, w, r, tokens, id));
    out.browser.Keep(Answer{w.Code(), w.SentHeader(), w.Body()});
    // The CSRF token is read back from the stored session because the send and logout routes
    // expect it in a header.
    out.csrf = env_.SessionOf(out.browser)->csrf;
    out.userID = user.id;
    co_return out;
  }

  // A request to the listener's host, as the page would make it.
  Task<Answer> Get(std::string target, SignedIn* in, bool origin = true) {
    // Host is always the listener address; Origin can be left off to test the missing-origin
    // refusal, and a null SignedIn sends no cookie.
    Call call{.target = std::move(target), .header = {{"Host", serving.Address()}}};
    if (origin) call.header.emplace_back("Origin", Origin());
    co_return co_await env_.Do(std::move(call), in != nullptr ? &in->browser : nullptr);
  }

  // Dials the chat route on the listener with the session cookie as the only credential, plus the
  // Origin header unless origin is false; the default channels are alpha and beta.
  Task<core::Result<net::WebSocket>> Open(const SignedIn& in, std::string channels = "alpha,beta",
                                          bool origin = true) {
    net::WebSocketDialOptions options;
    options.headers.Set("Cookie", in.browser.CookieHeader());
    if (origin) options.headers.Set("Origin", Origin());
    co_return co_await net::Dial(
        scope_, "ws://" + serving.Address() + "/api/auth/chat?channels=" + channels,
        std::move(options));
  }

  // "/me <text>" through the send route.
  Task<Answer> Me(SignedIn& in, std::string text, std::string requestID,
                  std::string channel = "alpha") {
    // The text gets a /me prefix, so every call takes the action path of the send route.
    boost::json::object body{
        {"channel", channel}, {"message", "/me " + text}, {"requestID", std::move(requestID)}};
    Call call{.method = "POST",
              .target = "/api/chat/send",
              .header = {{"Host", serving.Address()},
                         {"Origin", Origin()},
                         {"Content-Type", "application/json"},
                         {"X-CSRF-Token", in.csrf}},
              .body = boost::json::serialize(body)};
    co_return co_await env_.Do(std::move(call), &in.browser);
  }

  // Stops the listener first, ignoring its result, then closes the fake chat.
  Task<void> Stop() {
    (void)co_await serving.Stop();
    co_await chat.Close();
  }

 private:
  static FakeTwitchChatOptions withTokens(Env& env, FakeTwitchChatOptions options) {
    // A token check supplied by the caller wins; the default accepts a token only when the fake
    // API issued it to a user whose login equals the NICK sent with it.
    if (!options.accept_token) {
      options.accept_token = [&env](std::string_view token, std::string_view nick) {
        auto user = env.twitch.TokenUser(token);
        return user && user->login == nick;
      };
    }
    return options;
  }

  Env& env_;
  core::Scope scope_;

 public:
  // Public so tests can take upstream sessions from the fake chat and read the listener address.
  FakeTwitchChat chat;
  murlow::testing::Serving serving;
};

// Runs `body` with a started fixture; the service closes before the listener stops.
template <class Body>
void RunPersonal(FakeTwitchChatOptions options, Body body, Config cfg = {}) {
  // The body runs only if Start succeeded, while Close runs whenever a service exists, even after
  // a failed start.
  RunAuth([&](Env& env) -> Task<void> {
    Personal p(env, options);
    if (p.Start(cfg)) co_await body(env, p);
    if (env.service) (void)co_await env.service->Close(env.scope);
    co_await p.Stop();
  });
}

// Of the ten lines sent upstream, only those for the joined channels alpha and beta, the whisper
// to viewer and GLOBALUSERSTATE reach the browser, in order. The public PRIVMSG in alpha, every
// gamma line and the PING are not forwarded, and the PING is answered upstream with PONG.
TEST(PersonalChat, LogsInJoinsAndForwardsOnlyTheUsersOwnLines) {
  struct want {
    std::string command, channel;
  };
  // Expected forwarded frames in arrival order; the whisper's channel field is the login it was
  // sent to.
  const std::vector<want> expected = {{"WHISPER", "viewer"},  {"GLOBALUSERSTATE", ""},
                                      {"USERSTATE", "alpha"}, {"NOTICE", "beta"},
                                      {"ROOMSTATE", "beta"},  {"CLEARCHAT", "alpha"}};
  RunPersonal({.echo_joins = false}, [&expected](Env&, Personal& p) -> Task<void> {
    SignedIn in = co_await p.SignIn(Viewer());
    auto ws = co_await p.Open(in);
    CO_ASSERT(ws);
    auto upstream = co_await p.chat.Next(p.Scope());
    CO_ASSERT(upstream);
    EXPECT_TRUE(co_await readUntilStatus(*ws, "connected"));
    // Received lists the upstream lines in order: the capability request, PASS with the issued
    // token, NICK, then one JOIN per requested channel.
    const std::vector<std::string> sent = upstream->Received();
    CO_ASSERT(sent.size() >= 5);
    EXPECT_EQ(sent[0], "CAP REQ :twitch.tv/tags twitch.tv/commands");
    EXPECT_EQ(sent[1], "PASS oauth:" + upstream->Token());
    // Keeps the PASS comparison above from passing on an empty token.
    EXPECT_FALSE(upstream->Token().empty());
    // The token never shares a compression window with other lines.
    EXPECT_EQ(upstream->Extensions(), "");
    EXPECT_EQ(sent[2], "NICK viewer");
    EXPECT_EQ(sent[3], "JOIN #alpha");
    EXPECT_EQ(sent[4], "JOIN #beta");

    std::vector<std::string> lines = {
        twitch::Userstate("gamma"),
        twitch::Privmsg("alpha", "someone", "public lines stay public"),
        twitch::Whisper("friend", "viewer", "psst"),
        twitch::Globaluserstate("viewer"),
        twitch::Notice("gamma", "msg_banned", "not ours"),
        twitch::Userstate("alpha"),
        twitch::Notice("beta", "slow_on", "slow mode"),
        twitch::Roomstate("beta"),
        twitch::Clearchat("alpha", "someone"),
        "PING :tmi.twitch.tv",
    };
    CO_ASSERT(co_await upstream->SendLines(lines));
    for (const want& w : expected) {
      auto e = co_await readEvent(*ws);
      CO_ASSERT(e);
      EXPECT_EQ(e->type, "message");
      EXPECT_EQ(e->command, w.command);
      EXPECT_EQ(e->channel, w.channel);
    }
    EXPECT_TRUE(co_await upstream->WaitFor(p.Scope(), "PONG :tmi.twitch.tv"));
  });
}

// Whispers share the socket with the user's own lines: by a compressed length one sender could
// probe what came before.
TEST(PersonalChat, DeclinesCompression) {
  // A raw client sends the upgrade a browser would send, with the session cookie and origin; the
  // 101 answer must carry no Sec-WebSocket-Extensions header, so no extension is accepted.
  RunPersonal({}, [](Env&, Personal& p) -> Task<void> {
    SignedIn in = co_await p.SignIn(Viewer());
    auto raw = co_await murlow::testing::RawClient::Dial(p.Scope(), p.serving.Address());
    CO_ASSERT(raw);
    const std::string headers = "Host: " + p.serving.Address() + "\r\nOrigin: " + p.Origin() +
                                "\r\nCookie: " + in.browser.CookieHeader() + "\r\n";
    CO_ASSERT(co_await raw->Send(
        murlow::testing::BrowserUpgrade("/api/auth/chat?channels=alpha", headers)));
    auto answer = co_await raw->ReadResponse(true);
    CO_ASSERT(answer);
    EXPECT_EQ(answer->status, 101);
    EXPECT_FALSE(answer->header.Has("Sec-WebSocket-Extensions"));
  });
}

// Each refusal is a plain GET with no upgrade headers, answered with a status and text before any
// upgrade; thirteen channels exceed the 12-channel cap, and the reader lacks chat:edit.
TEST(PersonalChat, RefusesBeforeTheUpgrade) {
  enum who { kViewer, kReader, kNobody };
  struct refusal {
    std::string name;
    who browser;
    std::string channels;
    bool origin;
    int code;
    std::string text;
  };
  const std::vector<refusal> cases = {
      {"no origin", kViewer, "alpha", false, 403, "Invalid chat origin"},
      {"bad channel", kViewer, "alpha,no-dashes", true, 400, "invalid channel name"},
      {"too many channels", kViewer, "a,b,c,d,e,f,g,h,i,j,k,l,m", true, 400,
       "choose at most 12 workspace channels"},
      {"signed out", kNobody, "alpha", true, 401, "Log in to receive personal chat state"},
      {"no chat:edit", kReader, "alpha", true, 403, "Log in again to enable personal chat state"},
  };
  const TwitchUser readerUser{
      .id = "3003", .login = "reader", .scopes = {"user:write:chat", "chat:read"}};
  RunPersonal({}, [&cases, &readerUser](Env& env, Personal& p) -> Task<void> {
    SignedIn in = co_await p.SignIn(Viewer());
    SignedIn reader = co_await p.SignIn(readerUser);
    // A default SignedIn holds no cookie, so its requests arrive signed out.
    SignedIn none;
    for (const refusal& c : cases) {
      SignedIn* browser = c.browser == kViewer ? &in : c.browser == kReader ? &reader : &none;
      Answer a = co_await p.Get("/api/auth/chat?channels=" + c.channels, browser, c.origin);
      EXPECT_EQ(a.code, c.code) << c.name;
      EXPECT_EQ(a.body, c.text + "\n") << c.name;
    }
    // The admission route gives the same refusal as JSON, with allowed false and retryAfter 0.
    Answer admission = co_await p.Get("/api/auth/chat-admission?channels=alpha", &reader);
    EXPECT_EQ(admission.code, 403);
    EXPECT_EQ(admission.body,
              R"({"allowed":false,"detail":"Log in again to enable personal chat state",)"
              R"("retryAfter":0})"
              "\n");
    Answer signedOut = co_await p.Get("/api/auth/chat-admission?channels=alpha", &none);
    EXPECT_EQ(signedOut.code, 401);
    // The signed-out answer is marked no-store so it is not cached.
    EXPECT_EQ(signedOut.header.Get("Cache-Control"), "no-store");
    // No refusal reached Twitch: no token validation and no chat connection happened.
    EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kValidate), 0u);
    EXPECT_EQ(p.chat.Connections(), 0u);
  });
}

// Two sockets of one session connect; a third is refused 429, and the admission route then reports
// the capacity as reached with Retry-After 5.
TEST(PersonalChat, AThirdSocketOfOneSessionIsRefused) {
  RunPersonal({}, [](Env&, Personal& p) -> Task<void> {
    SignedIn in = co_await p.SignIn(Viewer());
    Answer open = co_await p.Get("/api/auth/chat-admission?channels=alpha", &in);
    EXPECT_EQ(open.code, 200);
    EXPECT_EQ(open.body,
              R"({"allowed":true,"detail":"Personal chat capacity available","retryAfter":0})"
              "\n");
    auto first = co_await p.Open(in, "alpha");
    auto second = co_await p.Open(in, "beta");
    CO_ASSERT(first && second);
    EXPECT_TRUE(co_await readUntilStatus(*first, "connected"));
    EXPECT_TRUE(co_await readUntilStatus(*second, "connected"));

    Answer third = co_await p.Get("/api/auth/chat?channels=gamma", &in);
    EXPECT_EQ(third.code, 429);
    EXPECT_EQ(third.body, "Close another personal chat tab before opening this one\n");
    Answer full = co_await p.Get("/api/auth/chat-admission?channels=gamma", &in);
    EXPECT_EQ(full.code, 429);
    EXPECT_EQ(full.header.Get("Retry-After"), "5");
    EXPECT_EQ(full.body,
              R"({"allowed":false,"detail":"Personal chat capacity reached; close another view )"
              R"(and retry","retryAfter":5})"
              "\n");

    // A closed tab gives its place back.
    first->CloseNow();
    // Waiting for an upstream session to end makes sure the closed tab's place is released before
    // admission is asked again.
    auto upstream = co_await p.chat.Next(p.Scope());
    CO_ASSERT(upstream);
    EXPECT_TRUE(co_await upstream->WaitEnded(p.Scope()));
    Answer again = co_await p.Get("/api/auth/chat-admission?channels=gamma", &in);
    EXPECT_EQ(again.code, 200);
  });
}

// Every token is refused upstream; frames other than status are skipped, the first status is
// reconnecting with the log-in detail, and then the socket closes.
TEST(PersonalChat, ARefusedTokenReportsItAndCloses) {
  FakeTwitchChatOptions refusing{
      .accept_token = [](std::string_view, std::string_view) { return false; }};
  RunPersonal(refusing, [](Env&, Personal& p) -> Task<void> {
    SignedIn in = co_await p.SignIn(Viewer());
    auto ws = co_await p.Open(in);
    CO_ASSERT(ws);
    core::Result<Event> e = co_await readEvent(*ws);
    while (e && e->type != "status") e = co_await readEvent(*ws);
    CO_ASSERT(e);
    EXPECT_EQ(e->state, "reconnecting");
    EXPECT_EQ(e->detail, "Personal chat authentication unavailable; log in again");
    EXPECT_FALSE(co_await readEvent(*ws));
  });
}

TEST(PersonalChat, AnUnreachableChatReportsItAndCloses) {
  // Port 1 on loopback gives a chat URL that nothing answers; Start keeps it because it is not
  // empty.
  Config cfg{.IRCURL = "ws://127.0.0.1:1/"};
  RunPersonal(
      {},
      [](Env&, Personal& p) -> Task<void> {
        SignedIn in = co_await p.SignIn(Viewer());
        auto ws = co_await p.Open(in);
        CO_ASSERT(ws);
        auto e = co_await readEvent(*ws);
        CO_ASSERT(e);
        EXPECT_EQ(e->state, "reconnecting");
        EXPECT_EQ(e->detail, "Personal chat unavailable; public chat continues");
        EXPECT_FALSE(co_await readEvent(*ws));
      },
      cfg);
}

// Each case runs in a fresh fixture: once the socket has connected, the session is ended some
// other way, and both the upstream chat and the browser socket must close before the 30-second
// scope runs out.
TEST(PersonalChat, EndsWhenTheSessionEndsElsewhere) {
  struct ending {
    std::string name;
    std::function<Task<void>(Env&, Personal&, SignedIn&)> end;
  };
  const std::vector<ending> cases = {
      {"logout in another tab",
       [](Env& env, Personal& p, SignedIn& in) -> Task<void> {
         Call logout{
             .method = "POST",
             .target = "/api/auth/logout",
             .header = {
                 {"Host", p.serving.Address()}, {"Origin", p.Origin()}, {"X-CSRF-Token", in.csrf}}};
         // The copy shares the cookie, acting as a second tab of the same session.
         SignedIn otherTab = in;
         Answer a = co_await env.Do(logout, &otherTab.browser);
         EXPECT_EQ(a.code, 204);
       }},
      {"session expired",
       [](Env& env, Personal&, SignedIn&) -> Task<void> {
         // A week on the fake clock is expected to exceed the session's lifetime.
         env.clock.Advance(std::chrono::hours(24 * 7));
         co_return;
       }},
      {"token refreshed",
       [](Env& env, Personal&, SignedIn& in) -> Task<void> {
         auto s = env.SessionOf(in.browser);
         // The access token is swapped while holding the session's mutex, and the guard lasts
         // until the lambda returns; the upstream logged in with the old token must then end.
         auto guard = co_await s->mu.Lock(env.scope);
         s->tokens.Access = env.twitch.IssueTokens(Viewer()).access;
       }},
  };
  for (const ending& c : cases) {
    SCOPED_TRACE(c.name);
    RunPersonal({}, [&c](Env& env, Personal& p) -> Task<void> {
      SignedIn in = co_await p.SignIn(Viewer());
      auto ws = co_await p.Open(in);
      CO_ASSERT(ws);
      EXPECT_TRUE(co_await readUntilStatus(*ws, "connected"));
      auto upstream = co_await p.chat.Next(p.Scope());
      CO_ASSERT(upstream);
      co_await c.end(env, p, in);
      EXPECT_TRUE(co_await upstream->WaitEnded(p.Scope()));
      // Drains frames until the socket closes.
      while (co_await readEvent(*ws)) {
      }
      EXPECT_FALSE(p.Scope().Done()) << "the socket outlived the session";
    });
  }
}

// When the fake sends no welcome, the upstream ends on the 300 ms welcome limit, long before the
// scope's 30 seconds; after a welcome, 900 ms of silence leaves it open and later lines still
// reach the browser.
TEST(PersonalChat, SilenceEndsTheSocketOnlyBeforeTheWelcome) {
  RunPersonal({.welcome = false}, [](Env&, Personal& p) -> Task<void> {
    SignedIn in = co_await p.SignIn(Viewer());
    auto ws = co_await p.Open(in);
    CO_ASSERT(ws);
    auto upstream = co_await p.chat.Next(p.Scope());
    CO_ASSERT(upstream);
    EXPECT_TRUE(co_await upstream->WaitEnded(p.Scope()));
    EXPECT_FALSE(p.Scope().Done());
  });
  RunPersonal({}, [](Env&, Personal& p) -> Task<void> {
    SignedIn in = co_await p.SignIn(Viewer());
    auto ws = co_await p.Open(in, "alpha");
    CO_ASSERT(ws);
    EXPECT_TRUE(co_await readUntilStatus(*ws, "connected"));
    auto upstream = co_await p.chat.Next(p.Scope());
    CO_ASSERT(upstream);
    // Three times the pre-welcome limit of silence.
    (void)co_await p.Scope().Sleep(900ms);
    EXPECT_FALSE(upstream->Ended());
    std::vector<std::string> clear = {twitch::Clearchat("alpha", "someone")};
    CO_ASSERT(co_await upstream->SendLines(clear));
    for (;;) {
      auto e = co_await readEvent(*ws);
      CO_ASSERT(e);
      if (e->command == "CLEARCHAT") break;
    }
  });
}

TEST(PersonalChat, ReconnectFromTwitchEndsTheSocket) {
  RunPersonal({}, [](Env& env, Personal& p) -> Task<void> {
    SignedIn in = co_await p.SignIn(Viewer());
    auto ws = co_await p.Open(in, "alpha");
    CO_ASSERT(ws);
    EXPECT_TRUE(co_await readUntilStatus(*ws, "connected"));
    auto upstream = co_await p.chat.Next(p.Scope());
    CO_ASSERT(upstream);
    std::vector<std::string> reconnect = {":tmi.twitch.tv RECONNECT"};
    CO_ASSERT(co_await upstream->SendLines(reconnect));
    EXPECT_TRUE(co_await upstream->WaitEnded(p.Scope()));
    while (co_await readEvent(*ws)) {
    }
    // After RECONNECT all 32 personal slots are free again and the session keeps no peer.
    EXPECT_EQ(ServiceTesting::personalSlotsFree(*env.service), 32u);
    EXPECT_TRUE(env.SessionOf(in.browser)->personalPeers.empty());
  });
}

// /me through the send route, over a personal socket joined to "alpha".
TEST(PersonalChat, MeIsConfirmedOrRefusedByTwitch) {
  struct answer {
    std::string name;
    MessageAnswer upstream;
    int code;
    std::string body;
  };
  // Before any socket exists, /me is refused with 409. Once a USERSTATE has reached the browser,
  // Twitch's answer mode decides the result: confirm gives 200 with the message ID, refuse gives
  // 422, and silence gives 502 marked uncertain after the 300 ms action wait.
  const std::vector<answer> cases = {
      {"confirmed", MessageAnswer::kConfirm, 200,
       R"({"action":true,"sent":true,"messageID":"7f3c1a2e-0000-4000-8000-000000000001"})"
       "\n"},
      {"refused", MessageAnswer::kRefuse, 422,
       R"({"sent":false,"error":"Twitch rejected the action; check channel chat restrictions"})"
       "\n"},
      {"no answer", MessageAnswer::kIgnore, 502,
       R"({"sent":false,"error":"Action could not be confirmed; check chat before retrying",)"
       R"("uncertain":true})"
       "\n"},
  };
  for (const answer& c : cases) {
    SCOPED_TRACE(c.name);
    RunPersonal({}, [&c](Env& env, Personal& p) -> Task<void> {
      SignedIn in = co_await p.SignIn(Viewer());
      Answer early = co_await p.Me(in, "waves", "request-0000000001");
      EXPECT_EQ(early.code, 409);
      EXPECT_EQ(early.body,
                R"({"sent":false,"error":"Wait for personal chat state to connect before )"
                R"(sending /me"})"
                "\n");
      auto ws = co_await p.Open(in, "alpha");
      CO_ASSERT(ws);
      auto upstream = co_await p.chat.Next(p.Scope());
      CO_ASSERT(upstream);
      upstream->AnswerMessages(c.upstream);
      for (;;) {
        auto e = co_await readEvent(*ws);
        CO_ASSERT(e);
        if (e->command == "USERSTATE") break;
      }
      env.clock.Advance(1s);  // the send route spaces sends a second apart
      Answer a = co_await p.Me(in, "waves", "request-0000000002");
      EXPECT_EQ(a.code, c.code);
      EXPECT_EQ(a.body, c.body);
      // In every case the PRIVMSG went upstream, including the refused and unanswered ones.
      EXPECT_TRUE(co_await upstream->WaitFor(p.Scope(), "PRIVMSG #alpha :/me waves"));
    });
  }
}

TEST(PersonalChat, OnlyTheActionsOwnAnswerConfirmsIt) {
  RunPersonal({}, [](Env&, Personal& p) -> Task<void> {
    SignedIn in = co_await p.SignIn(Viewer());
    auto ws = co_await p.Open(in, "alpha,beta");
    CO_ASSERT(ws);
    auto upstream = co_await p.chat.Next(p.Scope());
    CO_ASSERT(upstream);
    // With automatic answers off, only the lines the helper below sends can answer the action.
    upstream->AnswerMessages(MessageAnswer::kIgnore);
    EXPECT_TRUE(co_await readUntilStatus(*ws, "connected"));
    EXPECT_TRUE(co_await upstream->WaitFor(p.Scope(), "JOIN #beta"));

    // Other channels' states and notices that are no refusal pass by; the alpha USERSTATE
    // with an ID answers.
    auto twitchAnswers = [](Personal& p,
                            std::shared_ptr<FakeTwitchChat::Session> upstream) -> Task<void> {
      // Waits for the action to go upstream, then sends a beta USERSTATE with an ID, a NOTICE in
      // alpha that is not a refusal, and last the alpha USERSTATE with the action's ID.
      if (!co_await upstream->WaitFor(p.Scope(), "PRIVMSG #alpha")) co_return;
      std::vector<std::string> lines = {twitch::Userstate("beta", "other-channel-id"),
                                        twitch::Notice("alpha", "host_on", "Now hosting"),
                                        twitch::Userstate("alpha", "the-action-id")};
      (void)co_await upstream->SendLines(lines);
    };
    auto ex = co_await asio::this_coro::executor;
    // Runs detached, so the helper can answer while the main coroutine is waiting on the send
    // route.
    asio::co_spawn(ex, twitchAnswers(p, upstream), asio::detached);
    // This beta USERSTATE arrives before /me is sent, so it cannot be one of the helper's lines.
    for (;;) {
      auto e = co_await readEvent(*ws);
      CO_ASSERT(e);
      if (e->command == "USERSTATE" && e->channel == "beta") break;
    }
    Answer a = co_await p.Me(in, "waves", "request-0000000001");
    // The confirming ID is the alpha one, not the beta state's other-channel-id.
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.body, R"({"action":true,"sent":true,"messageID":"the-action-id"})"
                      "\n");
  });
}

}  // namespace
}  // namespace murlow::auth::testing
