// Helix calls for a signed-in user: refresh and retry, rate limits, size limits, redirects.
#include "auth/fixture.hpp"

namespace murlow::auth::testing {
namespace {

using namespace std::chrono_literals;

// One call under the session's lock, as the signed-in features make it.
Task<HelixAnswer> call(Env& env, Session& s, std::string path, std::string method = "GET",
                       std::optional<std::string> body = std::nullopt) {
  // The session's lock is taken before the Helix call and held until it returns. That way the call
  // runs as the signed-in routes run it, even though it may change the session's tokens, flags and
  // retry time.
  auto guard = co_await s.mu.Lock(env.scope);
  co_return co_await ServiceTesting::helix(*env.service, env.scope, s, std::move(method),
                                           std::move(path), std::move(body));
}

TwitchUser chatter() {
  return {.id = "1001", .login = "viewer", .scopes = {"user:write:chat"}};
}

// Builds a Time from whole Unix seconds, so that discoveryRetryAt can be compared to an exact
// second.
Time unix(std::int64_t seconds) {
  return Time(std::chrono::seconds(seconds));
}

TEST(HelixCall, SendsTheUsersTokenAndAnswersAsTwitchDid) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    auto s = co_await env.SignedInSession(chatter());
    CO_ASSERT(s);
    // The handler echoes the request body inside data. The answer then shows that the body reached
    // Twitch and came back unchanged.
    env.twitch.HandleHelix("/chat/messages", [](const ScriptRequest& r) {
      return Reply::Json(200, R"({"data":[{"echo":)" + r.body + "}]}");
    });
    HelixAnswer a = co_await call(env, *s, "/chat/messages", "POST", R"({"message":"hi"})");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"data":[{"echo":{"message":"hi"}}]})");
    // The last Helix request shows what was sent: the user's current access token as Bearer, the
    // configured client id, and a JSON content type for the body.
    ScriptRequest sent = env.twitch.Requests(TwitchEndpoint::kHelix).back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.headers.Get("Authorization"), "Bearer " + s->tokens.Access);
    EXPECT_EQ(sent.headers.Get("Client-Id"), FakeTwitchApi::kClientID);
    EXPECT_EQ(sent.headers.Get("Content-Type"), "application/json");

    // A redirect is answered as it is, never followed.
    env.twitch.HandleHelix("/users", [&env](const ScriptRequest&) {
      return Reply::Redirect(302, env.twitch.HelixURL() + "/videos");
    });
    // Counting Helix requests before and after shows that only the redirecting request reached
    // Twitch. The /videos target was never fetched, yet the 302 counts as an ok answer.
    const std::size_t before = env.twitch.Count(TwitchEndpoint::kHelix);
    HelixAnswer moved = co_await call(env, *s, "/users?login=x");
    EXPECT_TRUE(moved.ok);
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kHelix), before + 1);
  });
}

// A body that breaks off is no answer to use, but its status still tells the caller what Twitch
// said; only a request that got no answer at all reports status 0.
TEST(HelixCall, ABrokenOffAnswerKeepsItsStatus) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    auto s = co_await env.SignedInSession(chatter());
    CO_ASSERT(s);
    // The reply promises 100 bytes but hangs up after a shorter body. The status line and headers
    // therefore arrive, but the body never completes.
    auto brokenOff = [](int status, std::string body) {
      return Reply{.status = status,
                   .body = std::move(body),
                   .content_length = 100,
                   .after = Reply::After::kHangUp};
    };
    // invalid says whether the session must end up marked invalid after the call.
    struct Case {
      std::string what;
      std::vector<Reply> replies;
      int status;
      bool invalid;
    } cases[] = {
        {"whole-looking JSON cut short", {brokenOff(200, R"({"data":[]})")}, 200, false},
        {"error cut short", {brokenOff(503, "{")}, 503, false},
        {"no answer", {Reply{.stall = Reply::Stall::kDrop}}, 0, false},
        {"refused again, cut short",
         {Reply::Json(401, R"({"status":401})"), brokenOff(401, "{")},
         401,
         true},
    };
    // Each case scripts its replies in order. In the last case, the first 401 leads to a refresh
    // and a second Helix call, whose cut-short 401 both reports 401 and invalidates the session.
    for (auto& c : cases) {
      SCOPED_TRACE(c.what);
      for (const Reply& reply : c.replies) env.twitch.Script(TwitchEndpoint::kHelix, reply);
      // A POST, so that a dropped connection is not tried again.
      HelixAnswer a = co_await call(env, *s, "/chat/messages", "POST", "{}");
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(s->invalid, c.invalid);
    }
  });
}

// Ratelimit-Reset is read as Unix seconds and kept between 60 and 3600 seconds from now. A reset
// 10 seconds away gives 60, 600 stays 600, and 7200 is cut to 3600. A missing header, "soon", or a
// number followed by "x" all fall back to 60.
TEST(HelixCall, ATooManyRequestsAnswerPausesDiscovery) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    auto s = co_await env.SignedInSession(chatter());
    CO_ASSERT(s);
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(env.Now().time_since_epoch()).count();
    struct Case {
      std::string reset;  // "" sends no header
      std::int64_t wantSeconds;
    } cases[] = {
        {std::to_string(now + 10), 60},        {std::to_string(now + 600), 600},
        {std::to_string(now + 7200), 3600},    {"soon", 60},
        {std::to_string(now + 100) + "x", 60}, {"", 60},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.reset);
      // Clearing the field makes each case set discoveryRetryAt from scratch, instead of leaving
      // it to an earlier case's value.
      s->discoveryRetryAt = Time{};
      Reply busy = Reply::Json(429, R"({"error":"Too Many Requests"})");
      if (!c.reset.empty()) busy.headers.Set("Ratelimit-Reset", c.reset);
      env.twitch.Script(TwitchEndpoint::kHelix, busy);
      HelixAnswer a = co_await call(env, *s, "/chat/chatters?broadcaster_id=1");
      // A 429 is still an ok answer for the caller. Only discovery is paused.
      EXPECT_TRUE(a.ok);
      EXPECT_EQ(a.status, 429);
      EXPECT_EQ(s->discoveryRetryAt, unix(now + c.wantSeconds));
    }
  });
}

// After a 401, the service refreshes at most once and tries Helix once more. The retried flag
// counts whether Helix saw that second request.
TEST(HelixCall, RefreshesOnceAfter401) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    struct Case {
      std::string what;
      std::function<void(FakeTwitchApi&, const Tokens&)> setUp;
      int status;
      bool ok;
      bool retried;  // the call reached Helix a second time
      bool invalid;
    } cases[] = {
        {"refresh works", [](FakeTwitchApi& t, const Tokens& old) { t.ExpireAccess(old.Access); },
         200, true, true, false},
        {"Helix refuses the new token too",
         [](FakeTwitchApi& t, const Tokens&) {
           // Both Helix attempts are refused. The refresh itself works, yet the session ends
           // invalid with a 401.
           auto unauthorized = Reply::Json(401, R"({"status":401})");
           t.Script(TwitchEndpoint::kHelix, unauthorized);
           t.Script(TwitchEndpoint::kHelix, unauthorized);
         },
         401, true, true, true},
        {"refresh refused",
         [](FakeTwitchApi& t, const Tokens& old) {
           // The refresh is refused by the token endpoint, so Helix is never asked a second time.
           t.ExpireAccess(old.Access);
           t.Script(TwitchEndpoint::kToken, Reply::Json(400, "{}"));
         },
         401, true, false, true},
        {"refresh answers another user",
         [](FakeTwitchApi& t, const Tokens& old) {
           // The refresh returns tokens for user 2002, not the session's 1001. They are not used,
           // and the session ends invalid.
           t.ExpireAccess(old.Access);
           t.RefreshAs({.id = "2002", .login = "thief", .scopes = {"user:write:chat"}});
         },
         401, true, false, true},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto s = co_await env.SignedInSession(chatter());
      CO_ASSERT(s);
      // The old tokens are copied before setUp and the call, because the call may replace or clear
      // s->tokens.
      const Tokens old = s->tokens;
      c.setUp(env.twitch, old);
      const std::size_t before = env.twitch.Count(TwitchEndpoint::kHelix);
      HelixAnswer a = co_await call(env, *s, "/users?id=1001");
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.ok, c.ok);
      auto calls = env.twitch.Requests(TwitchEndpoint::kHelix);
      EXPECT_EQ(calls.size() - before, c.retried ? 2u : 1u);
      // The first request always carries the original access token, whatever happens after it.
      EXPECT_EQ(FakeTwitchApi::PresentedToken(calls[before]), old.Access);
      EXPECT_EQ(s->invalid, c.invalid);
      if (c.retried) {
        EXPECT_NE(FakeTwitchApi::PresentedToken(calls.back()), old.Access);
      }
      // An invalidated session has both tokens emptied. Otherwise a successful refresh or call
      // leaves validated at the current clock time.
      if (c.invalid) {
        EXPECT_TRUE(s->tokens.Access.empty() && s->tokens.Refresh.empty());
      } else {
        EXPECT_EQ(s->validated, env.Now());
      }
    }
  });
}

// Body limits depend on the request. /users is held to 65536 bytes. /streams/followed and
// /channels/followed with a user_id query may reach 262144 bytes. /streams/followed without a
// query is held to 65536.
TEST(HelixCall, BodiesAreReadThroughTheirLimit) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    auto s = co_await env.SignedInSession(chatter());
    CO_ASSERT(s);
    struct Case {
      std::string path;
      std::size_t bytes;
      bool ok;
    } cases[] = {
        {"/users?login=x", 65536, true},
        {"/users?login=x", 65537, false},
        {"/streams/followed?user_id=1", 262144, true},
        {"/channels/followed?user_id=1", 262145, false},
        {"/streams/followed", 65537, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + " " + std::to_string(c.bytes));
      env.twitch.Script(TwitchEndpoint::kHelix, Reply::Json(200, std::string(c.bytes, 'x')));
      HelixAnswer a = co_await call(env, *s, c.path);
      EXPECT_EQ(a.ok, c.ok);
      EXPECT_EQ(a.status, 200);
      // A body over its limit yields ok false with the status still 200 and an empty body. Nothing
      // of the oversized reply is passed on.
      EXPECT_EQ(a.body.size(), c.ok ? c.bytes : 0u);
    }
  });
}

}  // namespace
}  // namespace murlow::auth::testing
