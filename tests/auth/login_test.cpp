// Sign-in with the authorization code: the login redirect, the binding cookie, the callback's
// refusals of forged or replayed logins, and the outcomes reported back to the front end.
#include <boost/url/parse.hpp>

#include "auth/fixture.hpp"
#include "auth/scopes.hpp"
#include "core/log.hpp"

namespace murlow::auth::testing {
namespace {

using namespace std::chrono_literals;

// The query of the redirect to Twitch.
net::QueryValues authorizeQuery(const Answer& a) {
  // Everything after the first '?' is parsed. Without a '?', find returns npos and npos + 1 wraps
  // to 0, so the whole Location is parsed.
  std::string_view location = a.header.Get("Location");
  return net::QueryValues::Parse(location.substr(location.find('?') + 1));
}

// One complete login from a fresh browser, with a channel to return to afterwards.
TEST(Login, FullSignInSetsBothCookiesAndReportsTheSession) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Browser b;
    Answer login = co_await env.Get("/api/auth/login?channel=forsen", &b);
    CO_ASSERT(login.code == 302);
    EXPECT_EQ(login.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(login.header.Get("Referrer-Policy"), "no-referrer");
    // The binding cookie and the state are both 35 characters long. The cookie lasts 600 seconds,
    // the same ten minutes after which a pending login expires further down.
    const std::string binding = b.jar["murlow_oauth"];
    EXPECT_EQ(binding.size(), 35u);
    EXPECT_EQ(login.SetCookie("murlow_oauth"),
              "murlow_oauth=" + binding + "; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Lax");
    net::QueryValues q = authorizeQuery(login);
    EXPECT_TRUE(login.header.Get("Location").starts_with(env.twitch.AuthorizeURL() + "?"));
    EXPECT_EQ(q.Get("client_id"), FakeTwitchApi::kClientID);
    EXPECT_EQ(q.Get("redirect_uri"), "https://chat.example/api/auth/callback");
    EXPECT_EQ(q.Get("response_type"), "code");
    // With no consent parameters, scope is exactly kBaseScopes, and force_verify is left out
    // unless a profile parameter asks for it.
    EXPECT_EQ(q.Get("scope"), kBaseScopes);
    EXPECT_EQ(q.Get("state").size(), 35u);
    EXPECT_FALSE(q.Has("force_verify"));

    std::string code = env.twitch.IssueCode(
        {.id = "1001", .login = "viewer", .scopes = {"user:write:chat", "chat:read"}});
    // The callback carries an extra scope=x. The status below still reports every feature flag as
    // false for this token.
    Call callback{.target = "/api/auth/callback?state=" + std::string(q.Get("state")) +
                            "&code=" + code + "&scope=x"};
    Answer done = co_await env.Do(callback, &b);
    EXPECT_EQ(done.code, 303);
    // The channel from the login request comes back as the return path. Success then removes the
    // binding cookie with Max-Age=0 and sets a session cookie for 604800 seconds, which is seven
    // days.
    EXPECT_EQ(done.header.Get("Location"), "/?channel=forsen");
    EXPECT_EQ(done.SetCookie("murlow_oauth"),
              "murlow_oauth=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
    const std::string token = b.jar["murlow_session"];
    EXPECT_EQ(token.size(), 35u);
    EXPECT_EQ(done.SetCookie("murlow_session"), "murlow_session=" + token +
                                                    "; Path=/; Max-Age=604800; HttpOnly; Secure; "
                                                    "SameSite=Lax");
    // The pending login is consumed by its callback, so none remain.
    EXPECT_EQ(env.Pending(), 0u);

    // The token request carried the code, the callback address and the client's secret.
    auto grants = env.twitch.Requests(TwitchEndpoint::kToken);
    CO_ASSERT(grants.size() == 1u);
    // The grant form lists its keys in alphabetical order, and redirect_uri is percent-encoded.
    // The assertion compares the exact text, so both order and encoding matter.
    EXPECT_EQ(grants[0].body,
              "client_id=fake-client-id&client_secret=fake-client-secret&code=" + code +
                  "&grant_type=authorization_code&redirect_uri=https%3A%2F%"
                  "2Fchat.example%2Fapi%2Fauth%2Fcallback");

    Call status{.target = "/api/auth/session"};
    Answer s = co_await env.Do(status, &b);
    EXPECT_EQ(s.code, 200);
    EXPECT_EQ(s.header.Get("Content-Type"), "application/json");
    // The status JSON has its keys in alphabetical order. Its csrf value is the session's own,
    // read from the service.
    EXPECT_EQ(s.body,
              "{\"authenticated\":true,\"automodEnabled\":false,\"chatContextEnabled\":false,"
              "\"chattersEnabled\":false,\"commandPermissions\":[],\"csrf\":\"" +
                  env.SessionOf(b)->csrf +
                  "\",\"emotesEnabled\":false,\"enabled\":true,\"followsEnabled\":false,"
                  "\"login\":\"viewer\",\"loginURL\":\"https://chat.example/api/auth/login\","
                  "\"moderationReadEnabled\":false,\"personalChatEnabled\":false,"
                  "\"pollsEnabled\":false,\"pollsManageEnabled\":false,"
                  "\"predictionsEnabled\":false,\"predictionsManageEnabled\":false,"
                  "\"suspiciousEnabled\":false,\"suspiciousManageEnabled\":false,"
                  "\"userFeedbackEnabled\":false,\"userID\":\"1001\",\"whispersEnabled\":false}\n");
  });
}

// On a plain http loopback origin, Secure is dropped while HttpOnly and SameSite=Lax stay. The
// Host "LOCALHOST:8080" is accepted against "localhost:8080", so the host check ignores case.
TEST(Login, CookiesLoseSecureOnAPlainLoopbackOrigin) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start({.PublicURL = "http://localhost:8080/"}));
    Call login{.target = "/api/auth/login", .header = {{"Host", "LOCALHOST:8080"}}};
    Answer a = co_await env.Do(login);
    EXPECT_EQ(a.code, 302);
    EXPECT_EQ(a.SetCookie("murlow_oauth").find("Secure"), std::string::npos);
    EXPECT_NE(a.SetCookie("murlow_oauth").find("; HttpOnly; SameSite=Lax"), std::string::npos);
    EXPECT_EQ(authorizeQuery(a).Get("redirect_uri"), "http://localhost:8080/api/auth/callback");
  });
}

// Browsers write the origin's host in lower case, whatever the configured address says.
TEST(Login, AMixedCaseConfiguredHostIsTheOriginBrowsersSend) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start({.PublicURL = "https://Chat.EXAMPLE/"}));
    Answer login = co_await env.Get("/api/auth/login");
    EXPECT_EQ(login.code, 302);
    EXPECT_EQ(authorizeQuery(login).Get("redirect_uri"), "https://chat.example/api/auth/callback");
    Call logout{.method = "POST",
                .target = "/api/auth/logout",
                .header = {{"Origin", "https://chat.example"}}};
    EXPECT_EQ((co_await env.Do(logout)).code, 204);
  });
}

// Each refusal comes before any redirect. No binding cookie is set and no login is left pending.
// Hosts must match the configured origin exactly, so even the explicit port 443 is refused. An
// account of 33 digits or with a letter is refused, as are unknown broadcast and discovery values.
TEST(Login, RefusesBeforeVisitingTwitch) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    struct Case {
      std::string target;
      std::string host;
      int code;
      std::string body;
    } cases[] = {
        {"/api/auth/login", "evil.example", 400, "open the configured public origin to log in\n"},
        {"/api/auth/login", "chat.example:443", 400,
         "open the configured public origin to log in\n"},
        {"/api/auth/login?account=12a", "", 400, "Invalid account profile\n"},
        {"/api/auth/login?account=" + std::string(33, '1'), "", 400, "Invalid account profile\n"},
        {"/api/auth/login?broadcast=all", "", 400, "Invalid broadcaster consent\n"},
        {"/api/auth/login?polls=manage&discovery=x", "", 400, "Invalid discovery consent\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target + " " + c.host);
      Call call{.target = c.target};
      if (!c.host.empty()) call.header.emplace_back("Host", c.host);
      Answer a = co_await env.Do(call);
      EXPECT_EQ(a.code, c.code);
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.SetCookie("murlow_oauth"), "");
    }
    EXPECT_EQ(env.Pending(), 0u);
  });
}

// A service built without a client id refuses logins with 503. Its status reports enabled false
// and still gives the login URL.
TEST(Login, WithoutClientIDLoginIsNotConfigured) {
  RunAuth([](Env& env) -> Task<void> {
    auto built = Service::New({.PublicURL = std::string(kOrigin)}, env.scope);
    CO_ASSERT(built);
    env.service = std::move(*built);
    env.service->Register(env.mux);
    Answer a = co_await env.Get("/api/auth/login");
    EXPECT_EQ(a.code, 503);
    EXPECT_EQ(a.body, "Twitch login is not configured\n");
    Answer s = co_await env.Get("/api/auth/session");
    EXPECT_EQ(s.body,
              "{\"authenticated\":false,\"enabled\":false,"
              "\"loginURL\":\"https://chat.example/api/auth/login\"}\n");
  });
}

// account and profile=add make Twitch ask again with force_verify=true, while profile=other does
// not. A channel of 155 characters is kept as the return path, but one of 156 is dropped to "/".
// The channel is decoded and encoded again, so "a%20b%26c" returns as "a+b%26c".
TEST(Login, RedirectCarriesAccountProfileAndReturnPath) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start({.AuthorizeURL = ""}));
    struct Case {
      std::string query;
      bool forceVerify;
      std::string returnTo;
    } cases[] = {
        {"account=0123", true, "/"},
        {"profile=add", true, "/"},
        {"profile=other", false, "/"},
        {"channel=" + std::string(155, 'a'), false, "/?channel=" + std::string(155, 'a')},
        {"channel=" + std::string(156, 'a'), false, "/"},
        {"channel=a%20b%26c", false, "/?channel=a+b%26c"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.query);
      Browser b;
      Answer a = co_await env.Get("/api/auth/login?" + c.query, &b);
      CO_ASSERT(a.code == 302);
      net::QueryValues q = authorizeQuery(a);
      EXPECT_EQ(q.Get("force_verify"), c.forceVerify ? "true" : "");
      // Twitch sends the user back with an error: the browser returns where it started.
      Call cb{.target =
                  "/api/auth/callback?error=access_denied&state=" + std::string(q.Get("state"))};
      Answer back = co_await env.Do(cb, &b);
      EXPECT_EQ(back.code, 303);
      // The result is added with "?" when the return path has no query yet, and with "&" when it
      // already has one.
      EXPECT_EQ(back.header.Get("Location"),
                c.returnTo + (c.returnTo == "/" ? "?" : "&") + "auth=denied");
    }
  });
}

// A login that keeps the consents the browser's session already has.
TEST(Login, RepeatedLoginKeepsEarlierConsents) {
  // The new scope list is the base scopes, then user:read:chat for feedback=read, then the
  // session's earlier user:read:follows and channel:manage:polls. user:write:chat is not repeated.
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    const TwitchUser user{
        .id = "1001",
        .login = "viewer",
        .scopes = {"user:write:chat", "channel:manage:polls", "user:read:follows"}};
    SignedIn first = co_await env.SignIn(user);
    CO_ASSERT(!first.csrf.empty());
    Answer a = co_await env.Get("/api/auth/login?feedback=read", &first.browser);
    EXPECT_EQ(authorizeQuery(a).Get("scope"), std::string(kBaseScopes) +
                                                  " user:read:chat user:read:follows "
                                                  "channel:manage:polls");
  });
}

TEST(Callback, RefusesForgedReplayedAndExpiredLogins) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    const std::string refused = "invalid or expired login; try again\n";
    Browser b;
    Answer login = co_await env.Get("/api/auth/login", &b);
    const std::string state(authorizeQuery(login).Get("state"));
    const std::string code =
        env.twitch.IssueCode({.id = "1001", .login = "viewer", .scopes = {"user:write:chat"}});
    const std::string target = "/api/auth/callback?state=" + state + "&code=" + code;
    Browser stranger;
    // The forged binding differs from the real one only in its first character, so it has the same
    // length and form.
    Browser forged{{{"murlow_oauth", "x" + b.jar["murlow_oauth"].substr(1)}}};
    struct Case {
      std::string what;
      Browser* browser;
      std::string target;
      std::string host;
      int code;
      std::string body;
    } cases[] = {
        {"without the binding cookie", &stranger, target, "", 400, refused},
        {"with another browser's cookie", &forged, target, "", 400, refused},
        {"with an unknown state", &b, "/api/auth/callback?state=x" + state.substr(1), "", 400,
         refused},
        {"without a state", &b, "/api/auth/callback?code=" + code, "", 400, refused},
        {"on another host", &b, target, "evil.example", 400, "invalid callback host\n"},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.what);
      Call call{.target = c.target};
      if (!c.host.empty()) call.header.emplace_back("Host", c.host);
      // Each case works on a copy, so no cookie change in a refused call can reach the real
      // browser that completes the login below.
      Browser copy = *c.browser;
      Answer a = co_await env.Do(call, &copy);
      EXPECT_EQ(a.code, c.code);
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.header.Values("Set-Cookie").size(), 0u);
    }
    // Nothing changed: the real browser still completes its login, once.
    EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kToken), 0u);
    // None of the refusals reached the token endpoint. The genuine browser still signs in once.
    // The same callback then fails as a replay, because its state was consumed.
    Answer ok = co_await env.Get(target, &b);
    EXPECT_EQ(ok.code, 303);
    EXPECT_EQ(ok.header.Get("Location"), "/");
    EXPECT_EQ(env.Sessions(), 1u);
    Answer replay = co_await env.Get(target, &b);
    EXPECT_EQ(replay.code, 400);
    EXPECT_EQ(replay.body, refused);

    // A login left for ten minutes has expired.
    Browser late;
    Answer start = co_await env.Get("/api/auth/login", &late);
    // Exactly 600 seconds after the start, the login already counts as expired.
    env.clock.Advance(600s);
    Call expired{.target = "/api/auth/callback?code=c&state=" +
                           std::string(authorizeQuery(start).Get("state"))};
    Answer gone = co_await env.Do(expired, &late);
    EXPECT_EQ(gone.code, 400);
    EXPECT_EQ(gone.body, refused);
  });
}

// After Twitch: every failure sends the browser back with a reason, and no session is made.
TEST(Callback, FailuresAfterTwitchAreReportedToTheFrontEnd) {
  // Each case starts a fresh login and presents the code that setUp returns. grants is the number
  // of token requests expected. It is 0 for an empty code or one of 2049 bytes, since those are
  // refused before Twitch is asked.
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    const TwitchUser viewer = Viewer();
    struct Case {
      std::string what;
      std::function<std::string(FakeTwitchApi&)> setUp;  // the code to present
      std::string login = "/api/auth/login";
      std::string result = "failed";
      std::size_t grants = 1;
    } cases[] = {
        {"code too long", [](FakeTwitchApi&) { return std::string(2049, 'c'); }, "/api/auth/login",
         "failed", 0},
        {"empty code", [](FakeTwitchApi&) { return std::string(); }, "/api/auth/login", "failed",
         0},
        {"unknown code", [](FakeTwitchApi&) { return std::string("nope"); }},
        {"token endpoint down",
         [&](FakeTwitchApi& t) {
           t.Script(TwitchEndpoint::kToken, Reply::Json(500, "{}"));
           return t.IssueCode(viewer);
         }},
        {"token answer without refresh token",
         [&](FakeTwitchApi& t) {
           t.Script(
               TwitchEndpoint::kToken,
               Reply::Json(200, R"({"access_token":"a","expires_in":5,"token_type":"bearer"})"));
           return t.IssueCode(viewer);
         }},
        {"token type not bearer",
         [&](FakeTwitchApi& t) {
           // Only the exact token_type "bearer" is accepted. "Bearer" fails.
           t.Script(TwitchEndpoint::kToken,
                    Reply::Json(200, R"({"access_token":"a","refresh_token":"r","expires_in":5,)"
                                     R"("token_type":"Bearer"})"));
           return t.IssueCode(viewer);
         }},
        {"malformed token answer",
         [&](FakeTwitchApi& t) {
           t.Script(TwitchEndpoint::kToken, Reply::Json(200, "{\"access_token\":"));
           return t.IssueCode(viewer);
         }},
        {"token answer over 64 KiB",
         [&](FakeTwitchApi& t) {
           t.Script(TwitchEndpoint::kToken,
                    Reply::Json(200, R"({"access_token":"a","refresh_token":"r","expires_in":5,)"
                                     R"("token_type":"bearer","pad":")" +
                                         std::string(64 * 1024, 'x') + "\"}"));
           return t.IssueCode(viewer);
         }},
        {"token without chat permission",
         [](FakeTwitchApi& t) {
           return t.IssueCode({.id = "1001", .login = "viewer", .scopes = {"chat:read"}});
         }},
        {"token of another application",
         [&](FakeTwitchApi& t) {
           // The token is valid but issued for "other-client", so validation shows it belongs to
           // another application.
           t.Script(TwitchEndpoint::kToken, [&t, viewer](const ScriptRequest&) {
             auto tokens = t.IssueTokens(
                 {.id = "1001", .login = "viewer", .scopes = {"user:write:chat"}}, "other-client");
             return Reply::Json(200, "{\"access_token\":\"" + tokens.access +
                                         "\",\"refresh_token\":\"" + tokens.refresh +
                                         "\",\"expires_in\":100,\"token_type\":\"bearer\"}");
           });
           return t.IssueCode(viewer);
         }},
        {"validation down",
         [&](FakeTwitchApi& t) {
           t.Script(TwitchEndpoint::kValidate, Reply::Json(500, "{}"));
           return t.IssueCode(viewer);
         }},
        {"another account than asked for",
         [](FakeTwitchApi& t) {
           // The login asked for account 1001 but Twitch signed in 1002. This is reported as
           // account-mismatch rather than as a plain failure.
           return t.IssueCode({.id = "1002", .login = "other", .scopes = {"user:write:chat"}});
         },
         "/api/auth/login?account=1001", "account-mismatch"},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.what);
      const std::size_t before = env.twitch.Count(TwitchEndpoint::kToken);
      Browser b;
      Answer login = co_await env.Get(c.login, &b);
      const std::string code = c.setUp(env.twitch);
      Call cb{.target = "/api/auth/callback?state=" +
                        std::string(authorizeQuery(login).Get("state")) + "&code=" + code};
      Answer a = co_await env.Do(cb, &b);
      EXPECT_EQ(a.code, 303);
      EXPECT_EQ(a.header.Get("Location"), "/?auth=" + c.result);
      // Even on failure, the binding cookie is cleared and no session cookie is set.
      EXPECT_EQ(b.jar.count("murlow_oauth"), 0u);
      EXPECT_EQ(b.jar.count("murlow_session"), 0u);
      EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kToken) - before, c.grants);
    }
    EXPECT_EQ(env.Sessions(), 0u);
  });
}

// A login start from `client`, kept in `b`; answers the login's state.
Task<std::string> startFrom(Env& env, std::string client, Browser& b) {
  // The remote address is the client's identity. The flood test below shows that different ports
  // of one address count as the same client.
  Call call{.target = "/api/auth/login", .remote = std::move(client)};
  Answer a = co_await env.Do(call, &b);
  EXPECT_EQ(a.code, 302) << a.body;
  co_return std::string(authorizeQuery(a).Get("state"));
}

// Whether the login `state` of `b` is still pending: a callback that reports the user's refusal
// consumes it and is sent back to the front end, an unknown one is refused.
Task<bool> stillPending(Env& env, const std::string& state, Browser b) {
  // A callback with access_denied consumes a known state and answers 303, while an unknown state
  // gets 400. Each check therefore uses up the state it tests.
  Answer a = co_await env.Get("/api/auth/callback?error=access_denied&state=" + state, &b);
  co_return a.code == 303;
}

// One client starting logins over and over only pushes out its own oldest ones.
TEST(Login, AClientsFloodOfLoginsRefusesNoOtherClient) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Browser other;
    const std::string otherState = co_await startFrom(env, "198.51.100.7:5000", other);
    Browser first;
    Browser last;
    const std::string firstState = co_await startFrom(env, "192.0.2.1:1000", first);
    for (int i = 0; i < 1100; ++i) {
      Browser b;
      (void)co_await startFrom(env, "192.0.2.1:" + std::to_string(1001 + i % 60000), b);
    }
    const std::string lastState = co_await startFrom(env, "192.0.2.1:2000", last);
    EXPECT_EQ(env.Pending(), 17u);  // 16 of the flooding client, 1 of the other
    Browser late;
    (void)co_await startFrom(env, "[2001:db8::1]:443", late);
    EXPECT_EQ(env.Pending(), 18u);
    EXPECT_FALSE(co_await stillPending(env, firstState, first));
    EXPECT_TRUE(co_await stillPending(env, lastState, last));
    EXPECT_TRUE(co_await stillPending(env, otherState, other));
  });
}

// Many clients together still meet the bound on all pending logins.
TEST(Login, PendingLoginsAreBounded) {
  // 64 clients with 16 logins each reach the overall bound of 1024. A new client is then refused
  // with 503. A client already at 16 replaces its own oldest login, so the total stays 1024. After
  // 601 seconds every login has expired, and the newcomer's login is the only one pending.
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    for (int client = 0; client < 64; ++client) {
      for (int i = 0; i < 16; ++i) {
        Call call{.target = "/api/auth/login",
                  .remote = "10.0." + std::to_string(client) + ".1:" + std::to_string(40000 + i)};
        Answer a = co_await env.Do(call);
        CO_ASSERT(a.code == 302);
      }
    }
    Call newcomer{.target = "/api/auth/login", .remote = "10.1.0.1:40000"};
    Answer full = co_await env.Do(newcomer);
    EXPECT_EQ(full.code, 503);
    EXPECT_EQ(full.body, "login capacity reached\n");
    // A client at its own bound gives way to itself even when all are taken.
    Call again{.target = "/api/auth/login", .remote = "10.0.0.1:50000"};
    EXPECT_EQ((co_await env.Do(again)).code, 302);
    EXPECT_EQ(env.Pending(), 1024u);
    env.clock.Advance(601s);  // the old ones expire and are pruned
    Answer later = co_await env.Do(newcomer);
    EXPECT_EQ(later.code, 302);
    EXPECT_EQ(env.Pending(), 1u);
  });
}

// No token, secret, code or cookie value reaches a log line, even at Debug level.
TEST(Login, SignInLeavesNoSecretInTheLogs) {
  // Logging is set to Debug and sent into a string for the whole run. Level and sink are restored
  // after RunAuth returns, before any checks.
  std::string logged;
  core::log::SetLevel(core::log::Level::kDebug);
  core::log::SetSink([&](std::string_view line) { logged += line; });
  std::vector<std::string> secrets{std::string(FakeTwitchApi::kClientSecret)};
  RunAuth([&](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    SignedIn in = co_await env.SignIn();
    auto s = env.SessionOf(in.browser);
    CO_ASSERT(s);
    secrets.push_back(s->tokens.Access);
    secrets.push_back(s->tokens.Refresh);
    secrets.push_back(s->csrf);
    secrets.push_back(in.browser.jar["murlow_session"]);
    for (const auto& r : env.twitch.Requests(TwitchEndpoint::kToken)) {
      secrets.push_back(std::string(net::QueryValues::Parse(r.body).Get("code")));
    }
    // The access token is expired and 31 minutes pass before a status request. The session's
    // access token read afterwards is checked too, so any replacement made on that request is
    // covered.
    env.twitch.ExpireAccess(s->tokens.Access);
    env.clock.Advance(31min);
    Call status{.target = "/api/auth/session"};
    (void)co_await env.Do(status, &in.browser);
    secrets.push_back(s->tokens.Access);
  });
  core::log::SetSink({});
  core::log::SetLevel(core::log::Level::kInfo);
  for (const auto& secret : secrets) {
    // An empty string would be found in any log, so every secret must be non-empty for the check
    // to mean anything.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace murlow::auth::testing
