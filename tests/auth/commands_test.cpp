// Slash commands through the send route: the Helix request of every command, the identity and
// permission checks that keep Twitch out of it, and the read-back that decides between done,
// refused and uncertain.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "auth/fixture.hpp"

namespace murlow::auth::testing {
namespace {

using namespace std::chrono_literals;

// A generic sentence for a write whose outcome Twitch's answer does not settle. Several commands
// use more specific sentences below.
constexpr std::string_view kUnconfirmed =
    "Command result could not be confirmed; check Twitch before retrying";

// Signed in as "viewer" (1001); "streamer" (2002) is another channel and "target" (3003) a
// chatter.
TwitchUser moderator(std::vector<std::string> granted = {}) {
  // This account is the broadcaster of channel "viewer", so commands sent there act on its own
  // channel.
  return {.id = "1001", .login = "viewer", .scopes = std::move(granted)};
}

// With every consent a command may need: the fake grants what the login asks for.
constexpr std::string_view kEveryConsent = "/api/auth/login?suspicious=read&broadcast=manage";

// One signed-in session. `sent` numbers the request IDs: the third Send, for example, uses
// "request-0000000003", 18 characters and inside the 16–64 range validRequestID allows.
struct Commander {
  Env& env;
  SignedIn in;
  int sent = 0;

  // One line in `channel`, due for sending; `pins` adds the "expected" members.
  Task<Answer> Send(std::string line, std::string channel = "viewer",
                    boost::json::object pins = {}) {
    // Successive sends sit a second apart on the fake clock.
    env.clock.Advance(1s);
    pins["channel"] = channel;
    pins["message"] = line;
    // A new ID each time, so no send is answered from an earlier one's stored result.
    pins["requestID"] = fmt::format("request-{:010}", ++sent);
    Call call{.method = "POST",
              .target = "/api/chat/send",
              .header = {{"Origin", std::string(kOrigin)},
                         {"Content-Type", "application/json"},
                         {"X-CSRF-Token", in.csrf}},
              .body = boost::json::serialize(pins)};
    co_return co_await env.Do(std::move(call), &in.browser);
  }
};

Task<Commander> signedIn(Env& env, TwitchUser user,
                         std::string login = std::string(kEveryConsent)) {
  // streamer and target are registered before sign-in, so lookups by login find them. Other logins
  // such as "nobody" or "ghost" stay unknown.
  const TwitchUser streamer{.id = "2002", .login = "streamer"};
  const TwitchUser target{.id = "3003", .login = "target"};
  env.twitch.AddUser(streamer);
  env.twitch.AddUser(target);
  SignedIn in = co_await env.SignIn(std::move(user), std::move(login));
  co_return Commander{env, std::move(in)};
}

// Builds the exact error body the send route returns. The error text goes in unescaped, so this
// suits only sentences without quotes or backslashes.
std::string answered(std::string_view error, bool uncertain) {
  return R"({"sent":false,"error":")" + std::string(error) + "\"" +
         (uncertain ? R"(,"uncertain":true)" : "") + "}\n";
}

// Every command, sent in the signed-in account's own channel, must produce one Helix request with
// this method, path, query and body and answer done.
TEST(Commands, SendEachCommandAsItsHelixRequest) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Commander c = co_await signedIn(env, moderator());
    // Both IDs are 1001 because the sender is that channel's broadcaster and acts as its
    // moderator.
    const std::string q = "broadcaster_id=1001&moderator_id=1001";
    const std::string done = "{\"command\":true,\"sent\":true}\n";
    struct Case {
      std::string line;
      std::string method;
      std::string path;
      std::string query;
      // An empty body means the request must carry none.
      std::string body = "";
    } cases[] = {
        {"/slow", "PATCH", "/chat/settings", q, R"({"slow_mode":true,"slow_mode_wait_time":30})"},
        {"/slowoff", "PATCH", "/chat/settings", q, R"({"slow_mode":false})"},
        {"/followers 10", "PATCH", "/chat/settings", q,
         R"({"follower_mode":true,"follower_mode_duration":10})"},
        {"/followersoff", "PATCH", "/chat/settings", q, R"({"follower_mode":false})"},
        {"/emoteonly", "PATCH", "/chat/settings", q, R"({"emote_mode":true})"},
        {"/emoteonlyoff", "PATCH", "/chat/settings", q, R"({"emote_mode":false})"},
        {"/subscribers", "PATCH", "/chat/settings", q, R"({"subscriber_mode":true})"},
        {"/subscribersoff", "PATCH", "/chat/settings", q, R"({"subscriber_mode":false})"},
        {"/uniquechat", "PATCH", "/chat/settings", q, R"({"unique_chat_mode":true})"},
        {"/r9kbetaoff", "PATCH", "/chat/settings", q, R"({"unique_chat_mode":false})"},
        {"/clear", "DELETE", "/moderation/chat", q},
        {"/delete abc-1", "DELETE", "/moderation/chat",
         "broadcaster_id=1001&message_id=abc-1&moderator_id=1001"},
        {"/shield", "PUT", "/moderation/shield_mode", q, R"({"is_active":true})"},
        {"/shieldoff", "PUT", "/moderation/shield_mode", q, R"({"is_active":false})"},
        {"/announce hello  all", "POST", "/chat/announcements", q,
         R"({"message":"hello  all","color":"primary"})"},
        {"/announcepurple hi", "POST", "/chat/announcements", q,
         R"({"message":"hi","color":"purple"})"},
        {"/ban @Target", "POST", "/moderation/bans", q, R"({"data":{"user_id":"3003"}})"},
        {"/timeout target", "POST", "/moderation/bans", q,
         R"({"data":{"user_id":"3003","duration":600}})"},
        {"/timeout target 60 too fast", "POST", "/moderation/bans", q,
         R"({"data":{"user_id":"3003","duration":60,"reason":"too fast"}})"},
        {"/banid 4004 evasion", "POST", "/moderation/bans", q,
         R"({"data":{"user_id":"4004","reason":"evasion"}})"},
        // Moderators may ban the broadcaster's name: Twitch decides.
        {"/ban streamer", "POST", "/moderation/bans", q, R"({"data":{"user_id":"2002"}})"},
        {"/warn target be nice", "POST", "/moderation/warnings", q,
         R"({"data":{"user_id":"3003","reason":"be nice"}})"},
        {"/untimeout target", "DELETE", "/moderation/bans", q + "&user_id=3003"},
        {"/unraid", "DELETE", "/raids", "broadcaster_id=1001"},
        {"/mod target", "POST", "/moderation/moderators", "broadcaster_id=1001&user_id=3003"},
        {"/unmod target", "DELETE", "/moderation/moderators", "broadcaster_id=1001&user_id=3003"},
        {"/vip target", "POST", "/channels/vips", "broadcaster_id=1001&user_id=3003"},
        {"/unvip target", "DELETE", "/channels/vips", "broadcaster_id=1001&user_id=3003"},
        {"/raid target", "POST", "/raids", "from_broadcaster_id=1001&to_broadcaster_id=3003"},
        {"/shoutout target", "POST", "/chat/shoutouts",
         "from_broadcaster_id=1001&moderator_id=1001&to_broadcaster_id=3003"},
        {"/monitor target", "POST", "/moderation/suspicious_users", q,
         R"({"user_id":"3003","status":"ACTIVE_MONITORING"})"},
        {"/restrict target", "POST", "/moderation/suspicious_users", q,
         R"({"user_id":"3003","status":"RESTRICTED"})"},
        {"/unmonitor target", "DELETE", "/moderation/suspicious_users", q + "&user_id=3003"},
        {"/unrestrict target", "DELETE", "/moderation/suspicious_users", q + "&user_id=3003"},
        {"/block target", "PUT", "/users/blocks", "target_user_id=3003"},
        {"/unblock target", "DELETE", "/users/blocks", "target_user_id=3003"},
        {"/color Blue", "PUT", "/chat/color", "color=blue&user_id=1001"},
    };
    // In every expected query the keys appear in alphabetical order, and the comparison is exact,
    // so the server's parameter order matters.
    for (const Case& want : cases) {
      Answer a = co_await c.Send(want.line);
      EXPECT_EQ(a.code, 200) << want.line << ": " << a.body;
      EXPECT_EQ(a.body, done) << want.line;
      // The write is the last Helix request, because lookups such as resolving "@Target" to 3003
      // come before it.
      ScriptRequest r = env.twitch.Requests(TwitchEndpoint::kHelix).back();
      EXPECT_EQ(r.method, want.method) << want.line;
      EXPECT_EQ(r.path, "/helix" + want.path) << want.line;
      EXPECT_EQ(r.query, want.query) << want.line;
      if (want.body.empty()) {
        EXPECT_EQ(r.body, "") << want.line;
      } else {
        // Bodies are compared as parsed JSON, so member order and spacing may differ. Bodyless
        // requests must be exactly empty.
        EXPECT_EQ(boost::json::parse(r.body), boost::json::parse(want.body)) << want.line;
      }
    }

    // The whisper's double space reaches Helix unchanged, and the answer names the lower-cased
    // recipient.
    Answer whisper = co_await c.Send("/w @Target hi  there");
    EXPECT_EQ(whisper.code, 200);
    EXPECT_EQ(whisper.body, R"({"whisper":true,"recipient":"target","command":true,"sent":true})"
                            "\n");
    ScriptRequest w = env.twitch.Requests(TwitchEndpoint::kHelix).back();
    EXPECT_EQ(w.path, "/helix/whispers");
    EXPECT_EQ(w.query, "from_user_id=1001&to_user_id=3003");
    EXPECT_EQ(w.body, R"({"message":"hi  there"})");
  });
}

// Refusals found before acting: no Helix write, only the lookups that found them.
TEST(Commands, RefuseBeforeActing) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Commander c = co_await signedIn(env, moderator());
    // The cases are: broadcaster-only commands in another's channel, an unknown channel, pinned
    // channel or target IDs that differ from the lookups (409), unknown logins (404), and self or
    // broadcaster targets (400). "/banid 2002" in "streamer" targets its broadcaster, and "/banid
    // 1001" targets the sender.
    struct Case {
      std::string line;
      std::string channel;
      boost::json::object pins;
      int code;
      std::string error;
    } cases[] = {
        {"/mod target",
         "streamer",
         {},
         403,
         "This command requires the selected channel's broadcaster account"},
        {"/unraid",
         "streamer",
         {},
         403,
         "This command requires the selected channel's broadcaster account"},
        {"/ban target", "ghost", {}, 502, "Channel lookup failed; command was not sent"},
        {"/ban target",
         "viewer",
         {{"expectedBroadcasterID", "2002"}},
         409,
         "Channel identity changed; review the action again"},
        {"/ban target",
         "viewer",
         {{"expectedTargetID", "9999"}},
         409,
         "User identity changed; review the action again"},
        {"/ban nobody", "viewer", {}, 404, "User not found; command was not sent"},
        {"/banid 2002",
         "streamer",
         {},
         400,
         "Choose another target; self/broadcaster actions are unavailable"},
        {"/banid 1001",
         "streamer",
         {},
         400,
         "Choose another target; self/broadcaster actions are unavailable"},
        {"/warn viewer rude",
         "streamer",
         {},
         400,
         "Choose another target; self/broadcaster actions are unavailable"},
        {"/vip viewer", "viewer", {}, 400, "Choose another user"},
        {"/shoutout streamer", "streamer", {}, 400, "Choose another user"},
        {"/raid nobody", "viewer", {}, 404, "User not found; command was not sent"},
        {"/monitor nobody", "viewer", {}, 404, "User identity unavailable; command was not sent"},
        {"/monitor target",
         "viewer",
         {{"expectedTargetID", "9999"}},
         409,
         "User identity changed; review again"},
        {"/restrict streamer", "streamer", {}, 400, "Self/broadcaster treatment is unavailable"},
        {"/unmonitor viewer", "streamer", {}, 400, "Self/broadcaster treatment is unavailable"},
        {"/block viewer", "viewer", {}, 400, "Choose another user"},
        {"/unblock nobody", "viewer", {}, 404, "User not found; command was not sent"},
        {"/w nobody hi", "viewer", {}, 404, "Whisper recipient not found; request was not sent"},
        {"/w viewer hi", "viewer", {}, 400, "Choose another user for this whisper"},
        {"/me waves",
         "viewer",
         {},
         409,
         "Wait for personal chat state to connect before sending /me"},
    };
    for (Case& want : cases) {
      // Helix requests made so far, so only this case's calls are checked.
      const std::size_t before = env.twitch.Count(TwitchEndpoint::kHelix);
      Answer a = co_await c.Send(want.line, want.channel, want.pins);
      EXPECT_EQ(a.code, want.code) << want.line;
      EXPECT_EQ(a.body, answered(want.error, false)) << want.line;
      auto calls = env.twitch.Requests(TwitchEndpoint::kHelix);
      // Every request this case made must be a /users lookup. Cases refused without a lookup make
      // none, and the loop runs zero times.
      for (std::size_t i = before; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].path, "/helix/users") << want.line;
      }
    }
  });
}

// With only chat scopes, each command lacking its own scope is refused with 403 before any Helix
// request.
TEST(Commands, NeedTheirScopeBeforeAnyTwitchCall) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    const TwitchUser chatter = moderator({"user:write:chat", "chat:read"});
    Commander c = co_await signedIn(env, chatter);
    const std::string regrant = "Sign out and log in again to grant this command's permission";
    // /warn, /w, /color and /clip need moderator:manage:warnings, user:manage:whispers,
    // user:manage:chat_color and clips:edit per the grammar table. /me, which needs chat:edit, has
    // its own sentence.
    const std::pair<std::string, std::string> cases[] = {
        {"/warn target reason", regrant},
        {"/w target hi", regrant},
        {"/color red", regrant},
        {"/clip", regrant},
        {"/me waves", "Log in again to enable /me actions"},
    };
    for (const auto& [line, error] : cases) {
      Answer a = co_await c.Send(line);
      EXPECT_EQ(a.code, 403) << line;
      EXPECT_EQ(a.body, answered(error, false)) << line;
    }
    // The count covers the whole test, so not even user lookups were made.
    EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kHelix), 0u);
  });
}

// What Twitch answers decides: done only when the answer proves the command, uncertain where
// Twitch may have acted, a plain refusal where it said no.
TEST(Commands, ReadTwitchsAnswerBack) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Commander c = co_await signedIn(env, moderator());
    // Wraps the given entries in a 200 "data" array: data("") is an empty array and data("{},{}")
    // has two entries.
    auto data = [](std::string entry) { return Reply::Json(200, "{\"data\":[" + entry + "]}"); };
    const Reply noContent{.status = 204};
    // A connection dropped without any answer.
    const Reply dropped{.stall = Reply::Stall::kDrop};
    const std::string rejected =
        "Twitch rejected the command; check channel permissions and arguments";
    const std::string whisperRejected =
        "Twitch rejected the whisper; check permissions, phone verification and recipient "
        "settings";
    const std::string whisperUnconfirmed =
        "Whisper request could not be confirmed; check Twitch before retrying";
    // The IDs a suspicious-user answer must echo for channel 1001 and target 3003.
    const std::string suspicious =
        R"("broadcaster_id":"1001","moderator_id":"1001","user_id":"3003")";
    // Proof depends on the command. A 204 suffices for /clear and /slow, but not for /raid or
    // /warn. A ban needs exactly one data entry. /warn, /shield, /banid and /monitor answers must
    // echo what was asked (reason, is_active, user_id, status), and /raid needs a readable
    // created_at. Server errors, redirects, drops and truncated bodies are uncertain.
    struct Case {
      std::string line;
      std::string path;
      // A /monitor answer whose time has fractional seconds and a UTC offset is accepted, while an
      // impossible calendar day yields the timestamp sentence.
      Reply reply;
      // Twitch's own status for 400, 403, 425 and 429. Otherwise 502, both for uncertainty and for
      // whispers answered 200 or 422, which count as rejections rather than uncertain.
      int code;
      std::string error;  // empty: done
      bool uncertain;
    } cases[] = {
        {"/clear", "/moderation/chat", noContent, 200, "", false},
        {"/slow", "/chat/settings", noContent, 200, "", false},
        {"/ban target", "/moderation/bans", data("{}"), 200, "", false},
        {"/monitor target", "/moderation/suspicious_users",
         data("{" + suspicious +
              R"(,"status":"ACTIVE_MONITORING","updated_at":"2026-02-28T23:59:59.123+02:00"})"),
         200, "", false},
        {"/ban target", "/moderation/bans", data(""), 502, std::string(kUnconfirmed), true},
        {"/ban target", "/moderation/bans", data("{},{}"), 502, std::string(kUnconfirmed), true},
        {"/ban target", "/moderation/bans", Reply::Json(200, R"({"data":[{)"), 502,
         std::string(kUnconfirmed), true},
        {"/ban target", "/moderation/bans", Reply::Json(503, "{}"), 502, std::string(kUnconfirmed),
         true},
        {"/ban target", "/moderation/bans", Reply::Json(500, "{}"), 502, std::string(kUnconfirmed),
         true},
        {"/ban target", "/moderation/bans", Reply::Redirect(302, "/x"), 502,
         std::string(kUnconfirmed), true},
        {"/ban target", "/moderation/bans", dropped, 502, std::string(kUnconfirmed), true},
        {"/ban target", "/moderation/bans", CutShort(), 502, std::string(kUnconfirmed), true},
        {"/ban target", "/moderation/bans", Reply::Json(400, "{}"), 400, rejected, false},
        {"/ban target", "/moderation/bans", Reply::Json(425, "{}"), 425, rejected, false},
        {"/ban target", "/moderation/bans", Reply::Json(429, "{}"), 429, rejected, false},
        {"/raid target", "/raids", noContent, 502, std::string(kUnconfirmed), true},
        {"/raid target", "/raids", data(R"({"created_at":"soon"})"), 502,
         "Raid request could not be confirmed; check Twitch before retrying", true},
        {"/mod target", "/moderation/moderators", data("{}"), 502, std::string(kUnconfirmed), true},
        {"/warn target rude", "/moderation/warnings", noContent, 502,
         "Moderation result could not be confirmed; check Twitch before retrying", true},
        {"/warn target rude", "/moderation/warnings",
         data(R"({"broadcaster_id":"1001","moderator_id":"1001","user_id":"3003","reason":"x"})"),
         502, "Warning result could not be confirmed; check Twitch before retrying", true},
        {"/shield", "/moderation/shield_mode", data(R"({"is_active":false})"), 502,
         "Shield result could not be confirmed; check Twitch before retrying", true},
        {"/shieldoff", "/moderation/shield_mode", data("{}"), 502,
         "Shield result could not be confirmed; check Twitch before retrying", true},
        {"/banid 4004", "/moderation/bans", data(R"({"broadcaster_id":"1001","user_id":"4005"})"),
         502, "Numeric ban result could not be confirmed; check Twitch before retrying", true},
        {"/monitor target", "/moderation/suspicious_users",
         data("{" + suspicious + R"(,"status":"RESTRICTED","updated_at":"2026-01-01T00:00:00Z"})"),
         502, "Suspicious-user result could not be confirmed; check Twitch before retrying", true},
        {"/unrestrict target", "/moderation/suspicious_users",
         data("{" + suspicious +
              R"(,"status":"NO_TREATMENT","updated_at":"2026-02-30T00:00:00Z"})"),
         502, "Suspicious-user update timestamp unavailable; check Twitch before retrying", true},
        {"/w target hi", "/whispers", Reply::Json(200, "{}"), 502, whisperRejected, false},
        {"/w target hi", "/whispers", Reply::Json(403, "{}"), 403, whisperRejected, false},
        {"/w target hi", "/whispers", Reply::Json(422, "{}"), 502, whisperRejected, false},
        {"/w target hi", "/whispers", Reply::Json(503, "{}"), 502, whisperUnconfirmed, true},
        {"/w target hi", "/whispers", dropped, 502, whisperUnconfirmed, true},
    };
    // Each case scripts one reply for its write path; the lookup of "target" is left unscripted.
    for (const Case& want : cases) {
      env.twitch.ScriptHelix(want.path, want.reply);
      Answer a = co_await c.Send(want.line);
      // The reply status is printed because several cases share one line.
      EXPECT_EQ(a.code, want.code) << want.line << " " << want.reply.status;
      if (want.error.empty()) {
        EXPECT_EQ(a.body, "{\"command\":true,\"sent\":true}\n") << want.line;
      } else {
        EXPECT_EQ(a.body, answered(want.error, want.uncertain))
            << want.line << " " << want.reply.status;
      }
    }

    // Twitch refuses the refreshed token too: the session ends with the refusal.
    env.twitch.ScriptHelix("/moderation/bans", Reply::Json(401, "{}"));
    // Two 401 replies are queued: one for the ban and one for its retry with the refreshed token.
    env.twitch.ScriptHelix("/moderation/bans", Reply::Json(401, "{}"));
    Answer refused = co_await c.Send("/ban target");
    EXPECT_EQ(refused.code, 401);
    // The first refusal still reads as a plain Twitch rejection, with status 401.
    EXPECT_EQ(refused.body, answered(rejected, false));
    // The session is gone afterwards, so the next send gets the expiry sentence.
    Answer after = co_await c.Send("/ban target");
    EXPECT_EQ(after.code, 401);
    EXPECT_EQ(after.body, answered("Session expired; log in again", false));
  });
}

}  // namespace
}  // namespace murlow::auth::testing
