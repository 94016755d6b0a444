// Public Helix reads: the allowed paths, the app credential's grant, validation, reuse and
// pause after failures, and the public-client fallback on a signed-in session.
#include "auth/fixture.hpp"

namespace murlow::auth::testing {
namespace {

using namespace std::chrono_literals;

Task<core::Result<std::string>> read(Env& env, std::string path) {
  return env.service->PublicRead(env.scope, std::move(path));
}

// Success maps to an empty string, so each table below can use "" as its expected error and
// compare successes and failures with one EXPECT_EQ.
std::string errorText(const core::Result<std::string>& r) {
  return r ? "" : r.error().Text();
}

// The table sorts refusals into two kinds: an absolute URL, a protocol-relative path and a
// fragment are "invalid", while a trailing slash, an unlisted endpoint, a missing leading slash
// and dot segments are "unavailable". Only the first three rows succeed.
TEST(PublicRead, AllowsOnlyAFewRelativePaths) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    struct Case {
      std::string path;
      std::string error;
    } cases[] = {
        {"/users?login=forsen", ""},
        {"/chat/emotes/global", ""},
        {"/clips?id=a&id=b", ""},
        {"https://api.twitch.tv/helix/users?login=x", "invalid public API path"},
        {"//evil.example/users", "invalid public API path"},
        {"/users#x", "invalid public API path"},
        {"/users/", "public API path unavailable"},
        {"/streams?user_login=x", "public API path unavailable"},
        {"users", "public API path unavailable"},
        {"/chat/emotes/../../users", "public API path unavailable"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      auto body = co_await read(env, c.path);
      EXPECT_EQ(errorText(body), c.error);
      if (body) {
        // Each accepted read is expected to return the fake's unscripted Helix body unchanged.
        EXPECT_EQ(*body, R"({"data":[]})");
      }
    }
    // Refused paths never reached Twitch.
    EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kHelix), 3u);
  });
}

TEST(PublicRead, GrantsValidatesAndReusesTheAppToken) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    // Two reads in a row must share one grant and one validation, so the app token is cached after
    // its first check.
    CO_ASSERT(co_await read(env, "/users?login=a"));
    CO_ASSERT(co_await read(env, "/users?login=b"));
    EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kToken), 1u);
    EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kValidate), 1u);
    // The grant is a form-encoded client-credentials request that carries the fixture's client id
    // and secret.
    auto grant = env.twitch.Requests(TwitchEndpoint::kToken)[0];
    EXPECT_EQ(grant.body,
              "client_id=fake-client-id&client_secret=fake-client-secret&"
              "grant_type=client_credentials");
    auto reads = env.twitch.Requests(TwitchEndpoint::kHelix);
    CO_ASSERT(reads.size() == 2u);
    EXPECT_EQ(reads[1].target, "/helix/users?login=b");
    // The reused credential goes out as the app token together with the Client-Id header, not as a
    // user token.
    EXPECT_TRUE(FakeTwitchApi::PresentedToken(reads[1]).starts_with("app"));
    EXPECT_EQ(reads[1].headers.Get("Client-Id"), FakeTwitchApi::kClientID);

    // Every 30 minutes the token is validated again; near its end a new one is granted.
    env.clock.Advance(30min);
    // After thirty minutes one more validation is expected and the grant count stays at one.
    CO_ASSERT(co_await read(env, "/users?login=c"));
    EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kToken), 1u);
    EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kValidate), 2u);
    env.clock.Advance(std::chrono::seconds(FakeTwitchApi::kAppTokenSeconds) - 60s);
    // By now the clock is kAppTokenSeconds plus 29 minutes past the first grant, and this read
    // must bring a second grant.
    CO_ASSERT(co_await read(env, "/users?login=d"));
    EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kToken), 2u);
  });
}

// A credential Twitch will not give or confirm: public reads pause for a minute without
// asking Twitch again.
TEST(PublicRead, CredentialFailuresPauseForAMinute) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    struct Case {
      std::string what;
      TwitchEndpoint endpoint;
      Reply reply;
    } cases[] = {
        {"grant refused", TwitchEndpoint::kToken, Reply::Json(500, "{}")},
        {"grant malformed", TwitchEndpoint::kToken, Reply::Json(200, "{")},
        {"grant too short-lived", TwitchEndpoint::kToken,
         Reply::Json(200, R"({"access_token":"app","expires_in":119,"token_type":"bearer"})")},
        {"grant not bearer", TwitchEndpoint::kToken,
         Reply::Json(200, R"({"access_token":"app","expires_in":5000,"token_type":"mac"})")},
        {"validation names a user", TwitchEndpoint::kValidate,
         Reply::Json(200, R"({"client_id":"fake-client-id","user_id":"1","login":"x",)"
                          R"("scopes":[],"expires_in":5000})")},
        {"validation of another client", TwitchEndpoint::kValidate,
         Reply::Json(200, R"({"client_id":"other","scopes":null,"expires_in":5000})")},
        {"validation lifetime too long", TwitchEndpoint::kValidate,
         Reply::Json(200, R"({"client_id":"fake-client-id","expires_in":31622401})")},
        {"validation refused", TwitchEndpoint::kValidate, Reply::Json(401, "{}")},
    };
    // Each case scripts one bad reply. The 119-second lifetime, the non-bearer type, a validation
    // that names a user or another client, and a lifetime of 31622401 seconds (one second over 366
    // days) are all refused like an HTTP failure.
    for (auto& c : cases) {
      SCOPED_TRACE(c.what);
      env.twitch.Script(c.endpoint, c.reply);
      auto failed = co_await read(env, "/users?login=a");
      EXPECT_EQ(errorText(failed), "public API credential unavailable");
      // The grant count is taken after the failure, so the check after 59 seconds proves that no
      // grant was requested during the pause.
      const std::size_t grants = env.twitch.Count(TwitchEndpoint::kToken);
      auto paused = co_await read(env, "/users?login=a");
      EXPECT_EQ(errorText(paused), "public API temporarily unavailable");
      env.clock.Advance(59s);
      auto still = co_await read(env, "/users?login=a");
      EXPECT_EQ(errorText(still), "public API temporarily unavailable");
      EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kToken), grants);
      // At exactly 60 seconds the pause ends and the unscripted fake serves a good grant and read.
      env.clock.Advance(1s);
      auto again = co_await read(env, "/users?login=a");
      EXPECT_EQ(errorText(again), "");
      env.clock.Advance(2h);  // the next case starts from a fresh grant
      // The refused validation after two hours drops the current token and starts a new pause. The
      // 60-second step then clears it, so the next case's read has to begin with a new grant.
      env.twitch.Script(TwitchEndpoint::kValidate, Reply::Json(401, "{}"));
      (void)co_await read(env, "/users?login=a");
      env.clock.Advance(60s);
    }
  });
}

TEST(PublicRead, RefusedTokensAndUnusableAnswers) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    auto unauthorized = Reply::Json(401, R"({"status":401})");
    // One refusal: the token is dropped and a new grant tried at once.
    env.twitch.Script(TwitchEndpoint::kHelix, unauthorized);
    // One scripted 401 from Helix is spent on the first try. The retry runs with a replacement
    // grant, which is why the token count is two.
    auto retried = co_await read(env, "/users?login=a");
    EXPECT_EQ(errorText(retried), "");
    EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kToken), 2u);
    // Two refusals: the read fails and new grants pause.
    env.twitch.Script(TwitchEndpoint::kHelix, unauthorized);
    // Two 401s cover both the first try and the single retry, so the read gives up and a grant
    // pause begins.
    env.twitch.Script(TwitchEndpoint::kHelix, unauthorized);
    auto rejected = co_await read(env, "/users?login=a");
    EXPECT_EQ(errorText(rejected), "public API credential rejected");
    auto paused = co_await read(env, "/users?login=a");
    EXPECT_EQ(errorText(paused), "public API temporarily unavailable");
    // Sixty seconds ends that pause before the response-shape cases.
    env.clock.Advance(60s);

    // In the 1 MiB rows, the quoted strings come to 1024*1024 bytes (accepted) and 1024*1024+1
    // bytes (refused). In the hang-up row a parseable body with a Content-Length of 100 still
    // fails, so the whole declared body must arrive.
    struct Case {
      std::string what;
      Reply reply;
      std::string error;
    } cases[] = {
        {"server error", Reply::Json(500, R"({"data":[]})"), "public API response unavailable"},
        {"not JSON", Reply::Json(200, "<html>"), "public API response unavailable"},
        {"two values", Reply::Json(200, "{} {}"), "public API response unavailable"},
        {"1 MiB", Reply::Json(200, "\"" + std::string(1024 * 1024 - 2, 'x') + "\""), ""},
        {"over 1 MiB", Reply::Json(200, "\"" + std::string(1024 * 1024 - 1, 'x') + "\""),
         "public API response unavailable"},
        {"broken off after whole-looking JSON",
         {.body = R"({"data":[]})", .content_length = 100, .after = Reply::After::kHangUp},
         "public API response unavailable"},
        {"broken off", CutShort(), "public API response unavailable"},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.what);
      env.twitch.Script(TwitchEndpoint::kHelix, c.reply);
      // Another allowed path, so each failure comes from the answer and never from path checks.
      auto body = co_await read(env, "/videos?id=1");
      EXPECT_EQ(errorText(body), c.error);
    }
    // No answer at all. A connection reused from the pool is tried once more, so both tries
    // are dropped; the second may stay unused.
    env.twitch.Script(TwitchEndpoint::kHelix, Reply{.stall = Reply::Stall::kDrop});
    env.twitch.Script(TwitchEndpoint::kHelix, Reply{.stall = Reply::Stall::kDrop});
    // Both scripted drops are needed because a pooled connection gets one more try. Either way the
    // read must report a request failure.
    auto dropped = co_await read(env, "/videos?id=1");
    EXPECT_EQ(errorText(dropped), "public API request failed");
  });
}

TEST(PublicRead, WithoutClientIDThereIsNoPublicAPI) {
  RunAuth([](Env& env) -> Task<void> {
    // The service is built with only a public URL and no client id, so every public read is
    // refused before any credential work.
    auto built = Service::New({.PublicURL = std::string(kOrigin)}, env.scope);
    CO_ASSERT(built);
    // This replaces the service that RunAuth supplied.
    env.service = std::move(*built);
    auto body = co_await read(env, "/users?login=a");
    EXPECT_EQ(errorText(body), "public API unavailable");
  });
}

// A public client has no secret: it reads with whichever session passes its check.
TEST(PublicRead, APublicClientBorrowsASignedInSession) {
  RunAuth([](Env& env) -> Task<void> {
    // The service is started as a public client with no secret, so it never asks for an app grant.
    CO_ASSERT(env.Start({.ClientID = std::string(FakeTwitchApi::kClientID),
                         .PublicURL = "http://localhost:8080",
                         .PublicClient = true}));
    auto none = co_await read(env, "/users?login=a");
    // With no signed-in session there is nothing to borrow, and the read asks the user to sign in.
    EXPECT_EQ(errorText(none), "sign in to load Twitch metadata");

    const TwitchUser user{.id = "1001", .login = "viewer", .scopes = {"user:write:chat"}};
    auto issued = env.twitch.IssueTokens(user);
    const Tokens tokens{
        .Access = issued.access, .Refresh = issued.refresh, .Expires = 100, .Type = "bearer"};
    const Identity identity{.ClientID = std::string(FakeTwitchApi::kClientID),
                            .Login = "viewer",
                            .UserID = "1001",
                            .Scopes = {"user:write:chat"},
                            .Expires = 100};
    net::Request r = net::NewRequest(env.scope, "GET", "/");
    net::ResponseRecorder w;
    // This stores the fake-issued tokens and a matching identity as a session in the service. The
    // recorder and request only carry the session plumbing.
    CO_ASSERT(co_await ServiceTesting::establishSession(*env.service, w, r, tokens, identity));
    auto body = co_await read(env, "/users?login=a");
    EXPECT_EQ(errorText(body), "");
    auto reads = env.twitch.Requests(TwitchEndpoint::kHelix);
    CO_ASSERT(!reads.empty());
    // The Helix read must present the session's access token, and the zero grant count shows that
    // no app credential was fetched.
    EXPECT_EQ(FakeTwitchApi::PresentedToken(reads.back()), issued.access);
    EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kToken), 0u);

    // A body that is not JSON still yields the response error when the session's token is
    // borrowed.
    env.twitch.Script(TwitchEndpoint::kHelix, Reply::Json(200, "nope"));
    auto bad = co_await read(env, "/users?login=a");
    EXPECT_EQ(errorText(bad), "public API response unavailable");
  });
}

}  // namespace
}  // namespace murlow::auth::testing
