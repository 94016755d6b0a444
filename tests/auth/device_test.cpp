// Device-code sign-in of a public client: the sign-in page, Twitch's device answers that are
// refused, the pacing of token polls, and how each poll answer ends or continues the login.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "auth/fixture.hpp"

namespace murlow::auth::testing {
namespace {

using namespace std::chrono_literals;

// A loopback host, because public clients are accepted only with a loopback origin.
constexpr std::string_view kLoopback = "localhost:8080";
constexpr std::string_view kLoopbackOrigin = "http://localhost:8080";

// The one public-client shape the service accepts: a client id, a loopback origin and no client
// secret.
Config publicClient() {
  return Config{.ClientID = std::string(FakeTwitchApi::kClientID),
                .PublicURL = std::string(kLoopbackOrigin),
                .PublicClient = true};
}

// Builds a well-formed device-authorization reply in which each key of changes adds or replaces
// one field, so a case can break exactly one thing.
std::string deviceAnswer(boost::json::object changes = {}) {
  boost::json::object o{{"device_code", "device-1"},
                        {"user_code", "ABCD-EFGH"},
                        {"verification_uri", "https://www.twitch.tv/activate"},
                        {"expires_in", 1800},
                        {"interval", 5}};
  for (auto& [k, v] : changes) o[k] = v;
  return boost::json::serialize(o);
}

// The value of `attribute="..."` in the page.
std::string attribute(const std::string& page, std::string_view name) {
  const std::string key = std::string(name) + "=\"";
  const auto at = page.find(key);
  // A missing attribute yields an empty string, as happens when the service answers with an error
  // instead of the page.
  if (at == std::string::npos) return {};
  const auto begin = at + key.size();
  // Only the first match counts, and the search is for the raw text name=" so it also matches the
  // end of a longer attribute name; with no closing quote the rest of the page is returned.
  return page.substr(begin, page.find('"', begin) - begin);
}

// One browser, with its own cookie jar, working through a device login; Start has to run before
// Poll, since Poll sends the state that Start read from the page's data-state.
struct Device {
  Env& env;
  Browser browser{};
  std::string state{};

  Task<Answer> Start(std::string query = "") {
    // The loopback Host header makes the request reach the service as coming from the configured
    // loopback origin.
    Call call{.target = "/api/auth/login" + query, .header = {{"Host", std::string(kLoopback)}}};
    Answer a = co_await env.Do(std::move(call), &browser);
    state = attribute(a.body, "data-state");
    co_return a;
  }
  Task<Answer> Poll(bool origin = true) {
    Call call{.method = "POST",
              .target = "/api/auth/device?state=" + state,
              .header = {{"Host", std::string(kLoopback)}}};
    // Leaving out the Origin header lets a test check that such a poll is refused.
    if (origin) call.header.emplace_back("Origin", std::string(kLoopbackOrigin));
    co_return co_await env.Do(std::move(call), &browser);
  }
  // A poll once the current interval has passed.
  Task<Answer> PollLater(std::chrono::seconds wait) {
    // Moves the fake clock forward instead of waiting, so the poll's pacing is tested without
    // sleeping.
    env.clock.Advance(wait);
    co_return co_await Poll();
  }
};

// One full sign-in: the served page, the device request sent to Twitch, then polls that are early,
// still pending, successful, and after the login is finished.
TEST(DeviceLogin, SignsInThroughThePageAndItsPolls) {
  RunAuth([](Env& env) -> Task<void> {
    Config cfg = publicClient();
    cfg.DeviceURL = env.twitch.DeviceURL();
    CO_ASSERT(env.Start(cfg));
    env.twitch.SetDeviceFlow(Viewer(), 1);
    Device d{env};
    Answer page = co_await d.Start("?channel=somechannel");
    EXPECT_EQ(page.code, 200) << page.body;
    EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
    const std::string nonce = attribute(page.body, "nonce");
    // The same nonce has to appear in both script-src and style-src of the policy below.
    EXPECT_EQ(nonce.size(), 35u);
    EXPECT_EQ(page.header.Get("Content-Security-Policy"),
              "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
                  "'; connect-src 'self'; base-uri 'none'; frame-ancestors 'none'; "
                  "form-action 'self'");
    EXPECT_NE(page.body.find("<code id=\"code\">ABCD-EFGH</code>"), std::string::npos);
    // The link is the verification_uri with public=true and the user code added, and its & is
    // escaped as &amp; in the HTML.
    EXPECT_EQ(attribute(page.body, "href"),
              "https://www.twitch.tv/activate?public=true&amp;device-code=ABCD-EFGH");
    EXPECT_EQ(attribute(page.body, "data-return"), "/?channel=somechannel");
    EXPECT_EQ(attribute(page.body, "data-interval"), "5");
    // The cookie's lifetime comes from the reply's expires_in of 1800.
    EXPECT_NE(page.SetCookie("murlow_oauth").find("Max-Age=1800"), std::string::npos);
    const auto asked = env.twitch.Requests(TwitchEndpoint::kDevice);
    CO_ASSERT(asked.size() == 1);
    auto form = net::QueryValues::Parse(asked[0].body);
    EXPECT_EQ(form.Get("client_id"), FakeTwitchApi::kClientID);
    EXPECT_NE(form.Get("scopes").find("chat:edit"), std::string_view::npos);

    // A poll right after the page is answered by the service itself with the 5-second interval;
    // Twitch's token endpoint is not called.
    Answer early = co_await d.Poll();
    EXPECT_EQ(early.code, 202);
    EXPECT_EQ(early.header.Get("Retry-After"), "5");
    EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kToken), 0u);
    Answer pending = co_await d.PollLater(5s);
    EXPECT_EQ(pending.code, 202);
    EXPECT_EQ(pending.header.Get("Retry-After"), "5");
    Answer done = co_await d.PollLater(5s);
    // Success removes the login cookie and sets a session cookie; the token request uses the
    // device-code grant and sends no client secret.
    EXPECT_EQ(done.code, 204) << done.body;
    EXPECT_FALSE(d.browser.jar.contains("murlow_oauth"));
    EXPECT_TRUE(d.browser.jar.contains("murlow_session"));
    auto token = env.twitch.Requests(TwitchEndpoint::kToken).back();
    form = net::QueryValues::Parse(token.body);
    EXPECT_EQ(form.Get("grant_type"), "urn:ietf:params:oauth:grant-type:device_code");
    EXPECT_TRUE(form.Get("client_secret").empty());
    auto s = env.SessionOf(d.browser);
    CO_ASSERT(s);
    EXPECT_EQ(s->user.Login, "viewer");

    // The finished login is used up, so a further poll with the same state is treated as expired.
    Answer after = co_await d.PollLater(5s);
    EXPECT_EQ(after.code, 400);
    EXPECT_EQ(after.body, "Sign-in expired; go back and try again\n");
  });
}

// From the table, an interval below 5 is raised to 5, any value from 5 to 1800 is kept, and 1801
// is refused; an empty device code, a 65-character user code, an expires_in of 0 or a text
// interval also count as a broken registration, while any change to the activation link's scheme,
// host, user part, path or fragment is refused as a bad link.
TEST(DeviceLogin, ChecksTwitchsDeviceAnswer) {
  struct answer {
    std::string name;
    boost::json::object changes;
    int code;
    std::string text;  // the refusal, or the interval shown when the page is served
  };
  const std::string registration =
      "Twitch sign-in unavailable; check the desktop Public client registration";
  const std::string badLink = "Twitch returned an invalid activation link; try again";
  const std::vector<answer> cases = {
      {"interval 1", {{"interval", 1}}, 200, "5"},
      {"interval 0", {{"interval", 0}}, 200, "5"},
      {"interval 6", {{"interval", 6}}, 200, "6"},
      {"interval 1800", {{"interval", 1800}}, 200, "1800"},
      {"interval 1801", {{"interval", 1801}}, 502, registration},
      {"no device code", {{"device_code", ""}}, 502, registration},
      {"user code too long", {{"user_code", std::string(65, 'A')}}, 502, registration},
      {"expired at once", {{"expires_in", 0}}, 502, registration},
      {"interval as text", {{"interval", "5"}}, 502, registration},
      {"another host",
       {{"verification_uri", "https://www.twitch.tv.example/activate"}},
       502,
       badLink},
      {"a user part", {{"verification_uri", "https://user@www.twitch.tv/activate"}}, 502, badLink},
      {"path with a slash",
       {{"verification_uri", "https://www.twitch.tv/activate/"}},
       502,
       badLink},
      {"plain http", {{"verification_uri", "http://www.twitch.tv/activate"}}, 502, badLink},
      {"a fragment", {{"verification_uri", "https://www.twitch.tv/activate#x"}}, 502, badLink},
      {"a script link", {{"verification_uri", "javascript:alert(1)"}}, 502, badLink},
  };
  for (const answer& c : cases) {
    SCOPED_TRACE(c.name);
    RunAuth([&c](Env& env) -> Task<void> {
      Config cfg = publicClient();
      cfg.DeviceURL = env.twitch.DeviceURL();
      CO_ASSERT(env.Start(cfg));
      env.twitch.Script(TwitchEndpoint::kDevice, Reply::Json(200, deviceAnswer(c.changes)));
      Device d{env};
      Answer a = co_await d.Start();
      EXPECT_EQ(a.code, c.code);
      if (c.code == 200) {
        EXPECT_EQ(attribute(a.body, "data-interval"), c.text);
      } else {
        EXPECT_EQ(a.body, c.text + "\n");
        // A refused device answer must leave no login waiting for polls.
        EXPECT_EQ(env.Pending(), 0u);
      }
    });
  }
}

// An expires_in of 3600 is cut to 1800 for both the cookie and the login, and Twitch failures are
// told apart: an error status gives 502, while a reply that is cut short or dropped gives 503.
TEST(DeviceLogin, ALongLifeIsCappedAndTwitchOutagesAreRefused) {
  RunAuth([](Env& env) -> Task<void> {
    Config cfg = publicClient();
    cfg.DeviceURL = env.twitch.DeviceURL();
    CO_ASSERT(env.Start(cfg));
    env.twitch.Script(TwitchEndpoint::kDevice,
                      Reply::Json(200, deviceAnswer({{"expires_in", 3600}})));
    Device d{env};
    Answer a = co_await d.Start();
    EXPECT_NE(a.SetCookie("murlow_oauth").find("Max-Age=1800"), std::string::npos);
    // Reaching exactly 1800 seconds already counts as expired.
    env.clock.Advance(1800s);
    Answer late = co_await d.Poll();
    EXPECT_EQ(late.code, 400);
    EXPECT_EQ(late.body, "Sign-in expired; go back and try again\n");

    env.twitch.Script(TwitchEndpoint::kDevice, Reply::Json(500, "{}"));
    Answer failing = co_await d.Start();
    EXPECT_EQ(failing.code, 502);
    env.twitch.Script(TwitchEndpoint::kDevice, CutShort());
    Answer cut = co_await d.Start();
    EXPECT_EQ(cut.code, 503);
    env.twitch.Script(TwitchEndpoint::kDevice, Reply{.stall = Reply::Stall::kDrop});
    Answer dropped = co_await d.Start();
    EXPECT_EQ(dropped.code, 503);
    EXPECT_EQ(dropped.body, "Twitch sign-in unavailable; go back and try again\n");
  });
}

// Each flow scripts Twitch's token replies in turn and checks the wait the service asks for next:
// slow_down adds 5 seconds each time (5, 10, 15), Twitch's own Retry-After of 3000 is capped at
// 1800, 429 and a cut-short reply act like slow_down, 503 keeps the interval, and cancellation, a
// token type other than bearer, or tokens that cannot be verified end the login.
TEST(DeviceLogin, PollAnswersSetTheNextWait) {
  struct step {
    Reply reply;
    int code;
    std::string retryAfter;  // or the refusal's text
  };
  struct flow {
    std::string name;
    std::vector<step> steps;
  };
  // The message is inserted into the JSON without escaping, so it must not contain quotes or
  // backslashes.
  auto twitchSays = [](int status, std::string message, std::string retryAfter = "") {
    Reply r = Reply::Json(
        status, R"({"status":)" + std::to_string(status) + R"(,"message":")" + message + "\"}");
    if (!retryAfter.empty()) r.headers.Set("Retry-After", retryAfter);
    return r;
  };
  const std::string cancelled = "Twitch sign-in was cancelled or expired; go back and try again";
  const std::vector<flow> flows = {
      {"slow_down twice",
       {{twitchSays(400, "slow_down"), 202, "10"}, {twitchSays(400, "slow_down"), 202, "15"}}},
      {"Twitch's Retry-After", {{twitchSays(400, "authorization_pending", "3000"), 202, "1800"}}},
      {"error member", {{Reply::Json(400, R"({"error":"slow_down"})"), 202, "10"}}},
      {"429", {{twitchSays(429, "too many"), 202, "10"}}},
      {"503", {{twitchSays(503, "unavailable"), 202, "5"}}},
      {"cut short", {{CutShort(), 202, "10"}}},
      {"denied", {{twitchSays(400, "authorization_declined"), 400, cancelled}}},
      {"expired code", {{twitchSays(400, "invalid device code"), 400, cancelled}}},
      {"not JSON", {{Reply::Text(400, "nope"), 502, "Sign-in unavailable; go back and try again"}}},
      {"tokens of another type",
       {{Reply::Json(200, R"({"access_token":"a","refresh_token":"r","expires_in":5,)"
                          R"("token_type":"mac"})"),
         400, cancelled}}},
      {"tokens Twitch does not know",
       {{Reply::Json(200, R"({"access_token":"a","refresh_token":"r","expires_in":5,)"
                          R"("token_type":"bearer"})"),
         400, "Twitch sign-in could not be verified; go back and try again"}}},
  };
  for (const flow& f : flows) {
    SCOPED_TRACE(f.name);
    RunAuth([&f](Env& env) -> Task<void> {
      Config cfg = publicClient();
      cfg.DeviceURL = env.twitch.DeviceURL();
      CO_ASSERT(env.Start(cfg));
      Device d{env};
      (void)co_await d.Start();
      // Starts at the 5-second interval from deviceAnswer; each 202 answer then sets the next wait
      // to its Retry-After, so every scripted poll arrives just as it is allowed.
      std::chrono::seconds wait = 5s;
      for (const step& s : f.steps) {
        env.twitch.Script(TwitchEndpoint::kToken, s.reply);
        Answer a = co_await d.PollLater(wait);
        EXPECT_EQ(a.code, s.code) << a.body;
        if (s.code == 202) {
          EXPECT_EQ(a.header.Get("Retry-After"), s.retryAfter);
          // std::stoi is called only on 202 rows, where retryAfter holds a number.
          wait = std::chrono::seconds(std::stoi(s.retryAfter));
        } else {
          EXPECT_EQ(a.body, s.retryAfter + "\n");
          // An answer that cannot be read leaves the login to a later poll.
          EXPECT_EQ(env.Pending(), s.code == 502 ? 1u : 0u);
        }
      }
      // A poll before the interval has passed reaches nobody.
      const std::size_t polls = env.twitch.Count(TwitchEndpoint::kToken);
      // Only a login that is still pending has an interval to check, and a poll 1 second later
      // must not add a token request.
      if (f.steps.back().code == 202) {
        env.clock.Advance(1s);
        Answer early = co_await d.Poll();
        EXPECT_EQ(early.code, 202);
        EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kToken), polls);
      }
    });
  }
}

// The delayed token reply keeps the first poll in flight while the second arrives; the second is
// answered locally with the current interval, and Twitch sees a single token request.
TEST(DeviceLogin, TwoPollsAtOnceSendOneToTwitch) {
  RunAuth([](Env& env) -> Task<void> {
    Config cfg = publicClient();
    cfg.DeviceURL = env.twitch.DeviceURL();
    CO_ASSERT(env.Start(cfg));
    env.twitch.SetDeviceFlow(Viewer(), 5);
    Device d{env};
    (void)co_await d.Start();
    env.clock.Advance(5s);
    Reply slow = Reply::Json(400, R"({"status":400,"message":"authorization_pending"})");
    slow.delay = 100ms;
    env.twitch.Script(TwitchEndpoint::kToken, slow);
    auto ex = co_await asio::this_coro::executor;
    std::optional<Answer> first;
    auto poll = [](Device& d, std::optional<Answer>& out) -> Task<void> {
      out = co_await d.Poll();
    };
    // The detached poll writes into first by reference; d and first stay alive because this
    // coroutine keeps going until first is set.
    asio::co_spawn(ex, poll(d, first), asio::detached);
    // Yielding lets the spawned poll get as far as its token request before the second poll
    // starts.
    co_await murlow::testing::Yield();
    Answer second = co_await d.Poll();
    EXPECT_EQ(second.code, 202);
    EXPECT_EQ(second.header.Get("Retry-After"), "5");
    while (!first) co_await murlow::testing::Yield();
    EXPECT_EQ(first->code, 202);
    EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kToken), 1u);
  });
}

// A poll without an Origin header is refused, as is a poll from another browser that has the right
// state but not the login cookie; a login begun for a saved account (account=2002) that Twitch
// completes with another account is refused with 403, and no session is created.
TEST(DeviceLogin, RefusesForeignPollsAndOtherAccounts) {
  RunAuth([](Env& env) -> Task<void> {
    Config cfg = publicClient();
    cfg.DeviceURL = env.twitch.DeviceURL();
    CO_ASSERT(env.Start(cfg));
    env.twitch.SetDeviceFlow(Viewer(), 0);
    Device d{env};
    (void)co_await d.Start("?account=2002");
    env.clock.Advance(5s);
    Answer noOrigin = co_await d.Poll(false);
    EXPECT_EQ(noOrigin.code, 403);
    EXPECT_EQ(noOrigin.body, "invalid sign-in origin\n");
    Device stranger{env, {}, d.state};
    Answer noCookie = co_await stranger.Poll();
    EXPECT_EQ(noCookie.code, 400);
    EXPECT_EQ(noCookie.body, "Sign-in expired; go back and try again\n");
    Answer other = co_await d.Poll();
    EXPECT_EQ(other.code, 403);
    EXPECT_EQ(other.body,
              "Twitch returned a different account; go back and choose the saved account\n");
    EXPECT_EQ(env.Sessions(), 0u);
  });
  // With the fixture's default configuration, a device poll that carries the fixture origin is
  // refused as an invalid sign-in origin.
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Call call{.method = "POST",
              .target = "/api/auth/device?state=x",
              .header = {{"Origin", std::string(kOrigin)}}};
    Answer a = co_await env.Do(call);
    EXPECT_EQ(a.code, 403);
    EXPECT_EQ(a.body, "invalid sign-in origin\n");
  });
}

}  // namespace
}  // namespace murlow::auth::testing
