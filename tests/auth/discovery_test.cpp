// Channel discovery and account emotes: pages checked whole, the session's request windows,
// and Twitch's rate limit carried over to later discovery requests.
#include "auth/broadcast_fixture.hpp"

namespace murlow::auth::testing {
namespace {

using namespace std::chrono_literals;

// The followed list comes in pages of 100. With followed set to 150, the first page holds 100
// items, cursor "after-100" and total 150. The second page holds the remaining 50 with an empty
// cursor, and that empty cursor marks the last page. An empty channel field is part of the answer
// for this kind.
TEST(Discovery, PagesFollowedAndLiveChannels) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    co_await t.SignIn(Streamer(), "/api/auth/login?discovery=follows");
    t.fake.followed = 150;
    Answer first = co_await t.Get("/api/auth/discovery?kind=followed");
    CO_ASSERT(first.code == 200);
    auto v = first.Json();
    EXPECT_EQ(v.at("items").as_array().size(), 100u);
    EXPECT_EQ(v.at("after"), "after-100");
    EXPECT_EQ(v.at("total"), 150);
    EXPECT_EQ(v.at("channel"), "");
    // Only the exact query string is compared, so the parameter order counts as well as the
    // values. The page size of 100 and user id 2002 are both sent to Twitch.
    EXPECT_EQ(env.twitch.HelixCalls("/channels/followed").back().query, "first=100&user_id=2002");
    Answer next = co_await t.Get("/api/auth/discovery?kind=followed&after=after-100");
    EXPECT_EQ(next.Json().at("items").as_array().size(), 50u);
    EXPECT_EQ(next.Json().at("after"), "");
    t.fake.followed = 2;
    // The answer is compared as serialized text, so key order and left-out fields both matter. The
    // first item has no viewers key, while the second carries 10.
    Answer live = co_await t.Get("/api/auth/discovery?kind=live");
    CO_ASSERT(live.code == 200);
    EXPECT_EQ(boost::json::serialize(live.Json().at("items")),
              R"([{"id":"50000","login":"channel_0","name":"Channel 0","title":"Stream number )"
              R"(0","category":"Fortnite"},{"id":"50001","login":"channel_1","name":"Channel )"
              R"(1","title":"Stream number 1","category":"Fortnite","viewers":10}])");

    // One item with a negative viewer_count makes the whole reply a 502. The route does not answer
    // with a shorter list.
    env.twitch.ScriptHelix(
        "/streams/followed",
        Reply::Json(200, R"({"data":[{"user_id":"1","user_login":"a","user_name":"A",)"
                         R"("viewer_count":-5}]})"));
    Answer negative = co_await t.Get("/api/auth/discovery?kind=live");
    EXPECT_EQ(negative.code, 502);
    EXPECT_EQ(negative.body, "Invalid discovery response\n");
  });
}

// Each of these queries gets the same 400 text. They are: a channel on the followed kind, chatters
// without a channel, an unknown kind, no query at all, a control byte in the cursor, a repeated
// kind, an unknown parameter, and a cursor of 513 bytes.
TEST(Discovery, RefusesQueriesAndMissingConsent) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    co_await t.SignIn(Streamer(), "/api/auth/login?discovery=follows");
    const std::vector<std::string> queries = {
        "kind=followed&channel=x", "kind=chatters",
        "kind=trending",           "",
        "kind=live&after=%01",     "kind=live&kind=live",
        "kind=live&page=2",        "kind=live&after=" + std::string(513, 'a')};
    for (const std::string& q : queries) {
      Answer a = co_await t.Get("/api/auth/discovery?" + q);
      EXPECT_EQ(a.code, 400) << q;
      EXPECT_EQ(a.body, "Invalid discovery query\n") << q;
    }
    // This chatters query is well formed, so the refusal comes from the missing consent. The 403
    // names the scope to grant.
    Answer chatters = co_await t.Get("/api/auth/discovery?kind=chatters&channel=streamer");
    EXPECT_EQ(chatters.code, 403);
    EXPECT_EQ(chatters.body, "Grant moderator:read:chatters to load this list\n");
  });
}

// The session's discovery window is shared by all kinds. Twenty chatters reads fill it, and the
// following followed read gets 429 with Retry-After 60.
TEST(Discovery, WindowAndTwitchRateLimit) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    const TwitchUser user =
        Streamer({"user:read:follows", "moderator:read:chatters", "user:read:emotes"});
    co_await t.SignIn(user);
    t.fake.followed = 3;
    for (int i = 1; i <= 20; ++i) {
      Answer a = co_await t.Get("/api/auth/discovery?kind=chatters&channel=streamer");
      EXPECT_EQ(a.code, 200) << i << a.body;
    }
    Answer full = co_await t.Get("/api/auth/discovery?kind=followed");
    EXPECT_EQ(full.code, 429);
    EXPECT_EQ(full.header.Get("Retry-After"), "60");
    EXPECT_EQ(full.body, "Discovery rate limit; wait before refreshing\n");
    // Sixty seconds empty the window, so any later 429 here comes from the Twitch reset alone.
    env.clock.Advance(60s);

    // A 429 on another feature of the session holds discovery back until Twitch's reset.
    const auto reset =
        std::chrono::duration_cast<std::chrono::seconds>((env.Now() + 120s).time_since_epoch())
            .count();
    // The reset is given in Unix seconds, 120 seconds ahead, on a 429 from the emotes route rather
    // than from discovery. That shows the hold is kept per session across features.
    Reply limited = Reply::Json(429, "{}");
    limited.headers.Set("Ratelimit-Reset", std::to_string(reset));
    env.twitch.ScriptHelix("/chat/emotes/user", limited);
    Answer emotes = co_await t.Get("/api/auth/emotes");
    EXPECT_EQ(emotes.code, 429);
    Answer held = co_await t.Get("/api/auth/discovery?kind=followed");
    EXPECT_EQ(held.code, 429);
    // Retry-After is 121 for a reset that lies 120 seconds ahead.
    EXPECT_EQ(held.header.Get("Retry-After"), "121");
    // Once the clock reaches the reset, discovery answers 200 again.
    env.clock.Advance(120s);
    Answer open = co_await t.Get("/api/auth/discovery?kind=followed");
    EXPECT_EQ(open.code, 200);

    // Twitch's own 429 on a discovery read.
    env.twitch.ScriptHelix("/channels/followed", Reply::Json(429, "{}"));
    // This 429 carries no Ratelimit-Reset header. It still holds discovery, reported as
    // Retry-After 61, and its body names Twitch instead of the session window.
    Answer twitch = co_await t.Get("/api/auth/discovery?kind=followed");
    EXPECT_EQ(twitch.code, 429);
    EXPECT_EQ(twitch.header.Get("Retry-After"), "61");
    EXPECT_EQ(twitch.body, "Twitch rate limit; wait before refreshing\n");
  });
}

TEST(AccountEmotes, ListsUsableEmotesAndMapsFailures) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    const TwitchUser user = Streamer({"user:read:emotes"});
    co_await t.SignIn(user);
    t.fake.emoteCount = 2;
    // The first emote is animated, so its url names the animated image while staticUrl keeps the
    // static one. The second emote uses the static image for both. Both carry source Twitch and
    // zeroWidth false.
    Answer a = co_await t.Get("/api/auth/emotes?channel=streamer");
    CO_ASSERT(a.code == 200);
    EXPECT_EQ(a.body,
              R"({"emotes":[{"code":"emote0","url":"https://static-cdn.jtvnw.net/emoticons/v2/)"
              R"(emotesv2_00000000/animated/dark/2.0","staticUrl":"https://static-cdn.jtvnw.net/)"
              R"(emoticons/v2/emotesv2_00000000/static/dark/2.0","source":"Twitch",)"
              R"("animated":true,"zeroWidth":false},{"code":"emote1","url":"https://)"
              R"(static-cdn.jtvnw.net/emoticons/v2/emotesv2_00000001/static/dark/2.0",)"
              R"("staticUrl":"https://static-cdn.jtvnw.net/emoticons/v2/emotesv2_00000001/)"
              R"(static/dark/2.0","source":"Twitch","animated":false,"zeroWidth":false}],)"
              R"("after":""})"
              "\n");
    // The channel "streamer" resolves to broadcaster_id 2002, the same id as the signed-in user,
    // and both ids are sent.
    EXPECT_EQ(env.twitch.HelixCalls("/chat/emotes/user").back().query,
              "broadcaster_id=2002&user_id=2002");
    // Each case scripts one Helix reply and the route's answer to it. A Twitch 500 becomes 502 and
    // a Twitch 429 stays 429, both with the same text. A data object in place of an array, and a
    // cursor holding a control character, both become 502 "Invalid emote response".
    struct Case {
      std::string query;
      Reply reply;
      int status;
      std::string body;
    } cases[] = {
        {"", Reply::Json(500, "{}"), 502,
         "Twitch account emotes unavailable; try again or log in again"},
        {"", Reply::Json(429, "{}"), 429,
         "Twitch account emotes unavailable; try again or log in again"},
        {"", Reply::Json(200, R"({"data":{}})"), 502, "Invalid emote response"},
        {"?after=x", Reply::Json(200, R"({"data":[],"pagination":{"cursor":"\u0007"}})"), 502,
         "Invalid emote response"},
    };
    for (Case& c : cases) {
      env.twitch.ScriptHelix("/chat/emotes/user", c.reply);
      Answer got = co_await t.Get("/api/auth/emotes" + c.query);
      EXPECT_EQ(got.code, c.status) << c.body;
      EXPECT_EQ(got.body, c.body + "\n");
    }
    // An unknown but well-formed login is 404. The login "No" is refused as malformed with 400.
    Answer unknown = co_await t.Get("/api/auth/emotes?channel=nobody");
    EXPECT_EQ(unknown.code, 404);
    Answer bad = co_await t.Get("/api/auth/emotes?channel=No");
    EXPECT_EQ(bad.code, 400);
    // The loop starts at 7, continuing the count of emote reads made so far. It fills the emote
    // window, so the next read is refused with 429 and Retry-After 60.
    for (int i = 7; i <= 60; ++i) (void)co_await t.Get("/api/auth/emotes");
    Answer busy = co_await t.Get("/api/auth/emotes");
    EXPECT_EQ(busy.code, 429);
    EXPECT_EQ(busy.header.Get("Retry-After"), "60");
  });
}

// The token has only user:read:follows, so the emotes route answers 403 and asks for a new login.
TEST(AccountEmotes, NeedTheEmoteConsent) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    const TwitchUser user = Streamer({"user:read:follows"});
    co_await t.SignIn(user);
    Answer a = co_await t.Get("/api/auth/emotes");
    EXPECT_EQ(a.code, 403);
    EXPECT_EQ(a.body, "Sign out and log in again to enable account emotes\n");
  });
}

}  // namespace
}  // namespace murlow::auth::testing
