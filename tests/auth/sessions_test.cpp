// Sessions after sign-in: revalidation and refresh, the status route, logout, the account check
// of the stores, capacity, maintenance and the bound on concurrent account requests.
#include <boost/json/serialize.hpp>

#include "auth/fixture.hpp"
#include "core/task_group.hpp"

namespace murlow::auth::testing {
namespace {

using namespace std::chrono_literals;

// Account 1001 holding user:write:chat. A refreshed token must keep that scope, or the session
// ends.
TwitchUser chatter() {
  return {.id = "1001", .login = "viewer", .scopes = {"user:write:chat"}};
}

// Takes the session's lock before calling check, the same lock that sends hold around their Twitch
// calls. The result is true while the session is still good.
Task<bool> checkNow(Env& env, Session& s) {
  auto guard = co_await s.mu.Lock(env.scope);
  co_return co_await ServiceTesting::check(*env.service, env.scope, s, env.Now());
}

TEST(Check, RevalidatesEveryHalfHourAndRefreshesAfter401) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    auto s = co_await env.SignedInSession(chatter());
    CO_ASSERT(s);
    const std::size_t validations = env.twitch.Count(TwitchEndpoint::kValidate);

    // At 29 minutes check succeeds without contacting Twitch. At 30 minutes it validates once and
    // stamps `validated` with the current time.
    env.clock.Advance(29min);
    EXPECT_TRUE(co_await checkNow(env, *s));
    EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kValidate), validations);
    env.clock.Advance(1min);
    EXPECT_TRUE(co_await checkNow(env, *s));
    EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kValidate), validations + 1);
    EXPECT_EQ(s->validated, env.Now());

    // An access token Twitch forgot is refreshed; the session goes on with the new tokens.
    const Tokens old = s->tokens;
    // Validation of the old access token now fails with 401. The next check, due 30 minutes on,
    // must refresh instead of giving up.
    env.twitch.ExpireAccess(old.Access);
    env.clock.Advance(30min);
    EXPECT_TRUE(co_await checkNow(env, *s));
    EXPECT_NE(s->tokens.Access, old.Access);
    EXPECT_NE(s->tokens.Refresh, old.Refresh);
    EXPECT_EQ(s->validated, env.Now());
    auto grants = env.twitch.Requests(TwitchEndpoint::kToken);
    // The refresh grant is sent form-encoded with the client credentials and the old refresh
    // token. The tokens that come back replace both old ones.
    EXPECT_EQ(grants.back().body,
              "client_id=fake-client-id&client_secret=fake-client-secret&"
              "grant_type=refresh_token&refresh_token=" +
                  old.Refresh);
  });
}

TEST(Check, AnyValidationFailureEndsTheSession) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    struct Case {
      std::string what;
      std::function<void(FakeTwitchApi&, const Tokens&)> setUp;
    } cases[] = {
        {"Twitch answers 500",
         [](FakeTwitchApi& t, const Tokens&) {
           t.Script(TwitchEndpoint::kValidate, Reply::Json(500, "{}"));
         }},
        {"validation unreachable",
         [](FakeTwitchApi& t, const Tokens&) { t.Script(TwitchEndpoint::kValidate, CutShort()); }},
        {"refresh refused",
         [](FakeTwitchApi& t, const Tokens& tokens) {
           t.ExpireAccess(tokens.Access);
           t.Script(TwitchEndpoint::kToken, Reply::Json(400, "{}"));
         }},
        {"refresh answers another user",
         [](FakeTwitchApi& t, const Tokens& tokens) {
           t.ExpireAccess(tokens.Access);
           t.RefreshAs({.id = "2002", .login = "thief", .scopes = {"user:write:chat"}});
         }},
        {"refreshed token lost chat permission",
         [](FakeTwitchApi& t, const Tokens& tokens) {
           t.ExpireAccess(tokens.Access);
           t.RefreshAs({.id = "1001", .login = "viewer", .scopes = {"chat:read"}});
         }},
        {"another client's token",
         [](FakeTwitchApi& t, const Tokens&) {
           t.Script(TwitchEndpoint::kValidate,
                    Reply::Json(200, R"({"client_id":"x","login":"viewer","user_id":"1001",)"
                                     R"("scopes":["user:write:chat"],"expires_in":100})"));
         }},
        {"validation names another user",
         [](FakeTwitchApi& t, const Tokens&) {
           t.Script(TwitchEndpoint::kValidate,
                    Reply::Json(200, R"({"client_id":"fake-client-id","login":"x",)"
                                     R"("user_id":"1002","scopes":["user:write:chat"],)"
                                     R"("expires_in":100})"));
         }},
    };
    // Each case signs in anew, so no earlier case's ended session is reused.
    for (auto& c : cases) {
      SCOPED_TRACE(c.what);
      SignedIn in = co_await env.SignIn(chatter());
      auto s = env.SessionOf(in.browser);
      CO_ASSERT(s);
      c.setUp(env.twitch, s->tokens);
      // Makes revalidation due, so the status request below runs the check.
      env.clock.Advance(30min);
      Call status{.target = "/api/auth/session"};
      Answer a = co_await env.Do(status, &in.browser);
      EXPECT_EQ(a.Json().at("authenticated"), false);
      EXPECT_EQ(a.SetCookie("murlow_session"),
                "murlow_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
      // An ended session is marked invalid and both tokens are wiped, not just hidden.
      EXPECT_TRUE(s->invalid);
      EXPECT_TRUE(s->tokens.Access.empty() && s->tokens.Refresh.empty());
    }
  });
}

TEST(Status, ReportsGrantedFeaturesAndCommandPermissions) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    // Granted what the login asked for: the base scopes and every consent.
    const TwitchUser user{.id = "1001", .login = "viewer"};
    // The login URL asks for each optional feature, so the status reports them as enabled.
    SignedIn in = co_await env.SignIn(
        user,
        "/api/auth/login?broadcast=manage&predictions=manage&polls=manage&suspicious=read&"
        "feedback=read&automod=read&moderation=read&discovery=chatters");
    Call status{.target = "/api/auth/session"};
    Answer a = co_await env.Do(status, &in.browser);
    auto o = a.Json().as_object();
    for (const char* flag :
         {"whispersEnabled", "personalChatEnabled", "chattersEnabled", "emotesEnabled",
          "predictionsEnabled", "predictionsManageEnabled", "pollsEnabled", "pollsManageEnabled",
          "suspiciousEnabled", "suspiciousManageEnabled", "userFeedbackEnabled",
          "chatContextEnabled", "automodEnabled", "moderationReadEnabled"}) {
      EXPECT_EQ(o.at(flag), true) << flag;
    }
    // Follows were not asked for at login, so the flag is false.
    EXPECT_EQ(o.at("followsEnabled"), false);
    // Serialized and compared as text, so the list must match in both content and order.
    EXPECT_EQ(boost::json::serialize(o.at("commandPermissions")),
              R"(["channel:manage:broadcast","clips:edit","channel:edit:commercial",)"
              R"("moderator:manage:suspicious_users","moderator:manage:banned_users",)"
              R"("moderator:manage:chat_messages","moderator:manage:chat_settings",)"
              R"("moderator:manage:announcements","user:manage:chat_color",)"
              R"("user:manage:whispers","channel:manage:raids","channel:manage:moderators",)"
              R"("channel:manage:vips","user:manage:blocked_users","moderator:manage:shoutouts",)"
              R"("moderator:manage:warnings","moderator:manage:shield_mode"])");

    // A session that expired a second ago is gone; the cookie is left alone.
    env.clock.Advance(kSessionLifetime + 1s);
    Answer late = co_await env.Do(status, &in.browser);
    EXPECT_EQ(late.Json().at("authenticated"), false);
    EXPECT_EQ(late.SetCookie("murlow_session"), "");
    EXPECT_EQ(env.Sessions(), 0u);
  });
}

TEST(Logout, NeedsTheOriginAndTheSessionsToken) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    SignedIn in = co_await env.SignIn(chatter());
    const std::string origin(kOrigin);
    struct Case {
      std::string what;
      std::vector<std::pair<std::string, std::string>> header;
      int code;
      std::string body;
    } cases[] = {
        {"no Origin", {{"X-CSRF-Token", in.csrf}}, 403, "invalid origin\n"},
        {"another Origin",
         {{"Origin", "https://evil.example"}, {"X-CSRF-Token", in.csrf}},
         403,
         "invalid origin\n"},
        {"origin with a slash",
         {{"Origin", origin + "/"}, {"X-CSRF-Token", in.csrf}},
         403,
         "invalid origin\n"},
        {"another Host",
         {{"Origin", origin}, {"Host", "evil.example"}, {"X-CSRF-Token", in.csrf}},
         403,
         "invalid origin\n"},
        {"no token", {{"Origin", origin}}, 403, "invalid session request\n"},
        {"forged token",
         {{"Origin", origin}, {"X-CSRF-Token", in.csrf + "x"}},
         403,
         "invalid session request\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Call call{.method = "POST", .target = "/api/auth/logout", .header = c.header};
      // Each case works on a copy, so a refused logout can never alter the cookie jar the later
      // checks use.
      Browser copy = in.browser;
      Answer a = co_await env.Do(call, &copy);
      EXPECT_EQ(a.code, c.code);
      EXPECT_EQ(a.body, c.body);
      // Refused logouts send no Set-Cookie.
      EXPECT_EQ(a.SetCookie("murlow_session"), "");
    }
    Call status{.target = "/api/auth/session"};
    Answer still = co_await env.Do(status, &in.browser);
    // The session survived all six refusals.
    EXPECT_EQ(still.Json().at("authenticated"), true);

    auto s = env.SessionOf(in.browser);

    CO_ASSERT(s);
    Call logout{.method = "POST",
                .target = "/api/auth/logout",
                .header = {{"Origin", origin}, {"X-CSRF-Token", in.csrf}}};
    // A proper logout answers 204 with an empty body, clears the cookie, wipes the tokens and
    // drops the session from the store.
    Answer out = co_await env.Do(logout, &in.browser);
    EXPECT_EQ(out.code, 204);
    EXPECT_EQ(out.body, "");
    EXPECT_EQ(out.SetCookie("murlow_session"),
              "murlow_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
    EXPECT_TRUE(s->invalid && s->tokens.Access.empty());
    EXPECT_EQ(env.Sessions(), 0u);

    // Without any cookie: the cookie is cleared all the same.
    Answer anon = co_await env.Do(logout);
    EXPECT_EQ(anon.code, 204);
    EXPECT_NE(anon.SetCookie("murlow_session"), "");
  });
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Calls StorageAccount directly on a request to /api/sync. A "Host" entry becomes the URL's host
// instead of a header. On success the account ID is returned as a 200 body. Otherwise the
// recorder's status, headers and body are returned.
Task<Answer> storage(Env& env, Browser& b, bool write, Headers header) {
  std::string host(kHost);
  for (const auto& [k, v] : header) {
    if (k == "Host") host = v;
  }
  net::Request r =
      net::NewRequest(env.scope, write ? "PUT" : "GET", "http://" + host + "/api/sync");
  r.Header().Set("Cookie", b.CookieHeader());
  for (const auto& [k, v] : header) {
    if (k != "Host") r.Header().Set(k, v);
  }
  net::ResponseRecorder w;
  auto account = co_await env.service->StorageAccount(w, r, write);
  if (account) co_return Answer{200, {}, *account};
  co_return Answer{w.Code(), w.SentHeader(), w.Body()};
}

TEST(StorageAccount, RefusesForgedAndForeignRequests) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    SignedIn in = co_await env.SignIn(chatter());
    Browser anonymous;
    const std::string origin(kOrigin);
    const std::string changed = "account or session request changed\n";
    using H = std::vector<std::pair<std::string, std::string>>;
    struct Case {
      std::string what;
      Browser* browser;
      bool write;
      H header;
      int code;
      std::string body;
    } cases[] = {
        {"read", &in.browser, false, {{"X-Account-ID", "1001"}}, 200, "1001"},
        {"write", &in.browser, true,
         H{{"X-Account-ID", "1001"}, {"Origin", origin}, {"X-CSRF-Token", in.csrf}}, 200, "1001"},
        {"another Host", &in.browser, false, H{{"X-Account-ID", "1001"}, {"Host", "evil.example"}},
         403, "invalid storage origin\n"},
        {"cross-site fetch", &in.browser, false,
         H{{"X-Account-ID", "1001"}, {"Sec-Fetch-Site", "cross-site"}}, 403,
         "invalid storage origin\n"},
        {"write without Origin", &in.browser, true,
         H{{"X-Account-ID", "1001"}, {"X-CSRF-Token", in.csrf}}, 403, "invalid storage origin\n"},
        {"write from another Origin", &in.browser, true,
         H{{"X-Account-ID", "1001"}, {"Origin", "https://evil.example"}, {"X-CSRF-Token", in.csrf}},
         403, "invalid storage origin\n"},
        {"signed out", &anonymous, false, H{{"X-Account-ID", "1001"}}, 401, "login required\n"},
        {"another account", &in.browser, false, H{{"X-Account-ID", "1002"}}, 403, changed},
        {"no account header", &in.browser, false, H{}, 403, changed},
        {"write without token", &in.browser, true, H{{"X-Account-ID", "1001"}, {"Origin", origin}},
         403, changed},
        {"write with forged token", &in.browser, true,
         H{{"X-Account-ID", "1001"}, {"Origin", origin}, {"X-CSRF-Token", "x" + in.csrf}}, 403,
         changed},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.what);
      Answer a = co_await storage(env, *c.browser, c.write, c.header);
      EXPECT_EQ(a.code, c.code);
      EXPECT_EQ(a.body, c.body);
    }
    // A session Twitch no longer accepts: 401, and the cookie is left as it is.
    env.twitch.Script(TwitchEndpoint::kValidate, Reply::Json(500, "{}"));
    env.clock.Advance(30min);
    const H read{{"X-Account-ID", "1001"}};
    Answer expired = co_await storage(env, in.browser, false, read);
    EXPECT_EQ(expired.code, 401);
    EXPECT_EQ(expired.body, "session expired\n");
    EXPECT_EQ(expired.header.Values("Set-Cookie").size(), 0u);
  });
}

TEST(Sessions, ASecondSignInReplacesTheFirstAtOnce) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    SignedIn in = co_await env.SignIn(chatter());
    auto first = env.SessionOf(in.browser);
    CO_ASSERT(first);
    const std::string firstCookie = in.browser.jar["murlow_session"];
    // A copy of the browser, so the new sign-in's cookie lands in b while in.browser keeps the
    // first one.
    Browser b = in.browser;
    // The same browser signs in again.
    env.twitch.SetAuthorizer(chatter());
    Answer login = co_await env.Get("/api/auth/login", &b);
    auto client = net::Client::New({});
    auto page = co_await client->Get(env.scope, std::string(login.header.Get("Location")));
    CO_ASSERT(page);
    std::string back(page->headers.Get("Location"));
    Answer done = co_await env.Get(back.substr(back.find("/api/auth/callback")), &b);
    // The callback answers 303 and sets a new session cookie.
    EXPECT_EQ(done.code, 303);
    EXPECT_NE(b.jar["murlow_session"], firstCookie);
    // The first session is ended at once, not left to expire: it is marked invalid, its tokens are
    // wiped, it is absent from the store, and check fails on it.
    EXPECT_TRUE(first->invalid && first->tokens.Access.empty());
    EXPECT_EQ(env.Sessions(), 1u);
    EXPECT_FALSE(co_await checkNow(env, *first));
  });
}

// A session of `account` made as a sign-in makes it, kept in a browser of its own; the answer
// is the session's, or none when it was refused (`refusal` then holds the answer's body).
Task<std::shared_ptr<Session>> establish(Env& env, std::string account,
                                         std::string* refusal = nullptr) {
  // A placeholder request and recorder, which establishSession answers into as it would a real
  // callback.
  net::Request r = net::NewRequest(env.scope, "GET", "/");
  net::ResponseRecorder w;
  // Built apart from the co_await: GCC 12 destroys braced temporaries there twice.
  const Tokens tokens;
  const Identity identity{.UserID = std::move(account)};
  // Reports whether the session was made. When it was not, the recorder holds the refusal.
  const bool made = co_await ServiceTesting::establishSession(*env.service, w, r, tokens, identity);
  (void)co_await w.Finish();
  if (!made) {
    // For example, "503 session capacity reached" followed by a newline, the status and body
    // joined by a space.
    if (refusal != nullptr) *refusal = std::to_string(w.Code()) + " " + w.Body();
    co_return nullptr;
  }
  Browser b;
  // Keeps the recorded Set-Cookie in a browser of its own, so SessionOf can find the new session.
  b.Keep(Answer{w.Code(), w.SentHeader(), w.Body()});
  co_return env.SessionOf(b);
}

// One account signing in over and over only pushes out its own oldest sessions.
TEST(Sessions, OneAccountsFloodRefusesNoOtherAccount) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    SignedIn in = co_await env.SignIn(chatter());
    std::vector<std::shared_ptr<Session>> flood;
    // 1100 sign-ins of account "7". Each account keeps at most 16 sessions, so the store ends with
    // 16 of them plus the chatter's, 17 in all.
    for (int i = 0; i < 1100; ++i) {
      auto s = co_await establish(env, "7");
      CO_ASSERT(s);
      flood.push_back(std::move(s));
    }
    EXPECT_EQ(env.Sessions(), 17u);
    for (std::size_t i = 0; i < flood.size(); ++i) {
      // Every session but the last 16 was pushed out, oldest first: the first 1084 are invalid.
      EXPECT_EQ(flood[i]->invalid, i < flood.size() - 16) << i;
    }
    auto other = co_await establish(env, "8");
    EXPECT_TRUE(other && !other->invalid);
    const Headers read{{"X-Account-ID", "1001"}};
    EXPECT_EQ((co_await storage(env, in.browser, false, read)).code, 200);
  });
}

// Many accounts together still meet the bound on all sessions; those made keep working.
TEST(Sessions, The1025thSessionIsRefused) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    SignedIn in = co_await env.SignIn(chatter());
    // Together with the chatter's session this makes 1024. The account is 10000 + i/16: i = 1..15
    // go to 10000, and each later block of 16 goes to one account, from 10001 (i = 16..31) up to
    // 10063.
    for (int i = 1; i < 1024; ++i) {
      CO_ASSERT(co_await establish(env, std::to_string(10000 + i / 16)));
    }
    std::string refusal;
    // The 1025th session, for an account with none, is refused with 503 and nothing is pushed out.
    EXPECT_FALSE(co_await establish(env, "99999", &refusal));
    EXPECT_EQ(refusal, "503 session capacity reached\n");
    EXPECT_EQ(env.Sessions(), 1024u);
    // An account at its own bound gives way to itself even when all are taken.
    EXPECT_TRUE(co_await establish(env, "10001"));
    EXPECT_EQ(env.Sessions(), 1024u);
    const Headers read{{"X-Account-ID", "1001"}};
    Answer first = co_await storage(env, in.browser, false, read);
    EXPECT_EQ(first.code, 200);
  });
}

TEST(Sessions, MaintenanceDropsWhatFailsAndWhatExpired) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    SignedIn good = co_await env.SignIn(chatter());
    const TwitchUser other{.id = "1002", .login = "b", .scopes = {"user:write:chat"}};
    SignedIn revoked = co_await env.SignIn(other);
    auto gone = env.SessionOf(revoked.browser);
    CO_ASSERT(gone);
    // The revoked session's access token is rejected and its refresh is refused. The good session
    // validates normally.
    env.twitch.ExpireAccess(gone->tokens.Access);
    env.twitch.Script(TwitchEndpoint::kToken, Reply::Json(400, "{}"));
    env.clock.Advance(30min);
    // Maintenance after 30 minutes revalidates every session and drops the one that fails.
    co_await ServiceTesting::maintain(*env.service, env.Now());
    EXPECT_EQ(env.Sessions(), 1u);
    EXPECT_TRUE(env.SessionOf(good.browser));
    EXPECT_TRUE(gone->invalid);
    // Once kSessionLifetime passes, maintenance drops the good session too.
    env.clock.Advance(kSessionLifetime);
    co_await ServiceTesting::maintain(*env.service, env.Now());
    EXPECT_EQ(env.Sessions(), 0u);
  });
}

// Sixteen account requests stalled at Twitch hold every slot: the next one is turned away at
// once, and closing the service ends the stalled ones.
TEST(Limit, SeventeenthConcurrentRequestIsBusy) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    SignedIn in = co_await env.SignIn(chatter());
    // The first request stalls at Twitch holding the session's lock; the others wait for it.
    env.twitch.Script(TwitchEndpoint::kValidate, Reply{.stall = Reply::Stall::kBeforeHeaders});
    env.clock.Advance(30min);
    core::TaskGroup group(env.scope);
    // Sized before spawning and never resized, so each task's reference to its Answer stays valid.
    std::vector<Answer> stalled(16);
    for (auto& answer : stalled) {
      // Each task gets its own copy of the browser and writes its answer into its slot in
      // `stalled`.
      group.Spawn([](Env& e, Browser b, Answer& out) -> Task<void> {
        out = co_await e.Get("/api/auth/session", &b);
      }(env, in.browser, answer));
    }
    const std::size_t validations = env.twitch.Count(TwitchEndpoint::kValidate);
    // Yields until a validation reaches the fake Twitch, so at least one request is stalled there
    // before the 17th is sent.
    while (env.twitch.Count(TwitchEndpoint::kValidate) == validations) {
      co_await murlow::testing::Yield();
    }
    // The 17th request is refused at once, with the same no-store and no-referrer headers as other
    // answers.
    Answer busy = co_await env.Get("/api/auth/session", &in.browser);
    EXPECT_EQ(busy.code, 503);
    EXPECT_EQ(busy.body, "authentication busy\n");
    EXPECT_EQ(busy.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(busy.header.Get("Referrer-Policy"), "no-referrer");
    // Closing the service ends the stalled requests, so group.Wait() returns. Each of them answers
    // as unauthenticated.
    EXPECT_TRUE(co_await env.service->Close(env.scope));
    co_await group.Wait();
    for (const Answer& a : stalled) EXPECT_EQ(a.Json().at("authenticated"), false);
  });
}

}  // namespace
}  // namespace murlow::auth::testing
