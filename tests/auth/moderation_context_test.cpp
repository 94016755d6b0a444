// The moderation context: the account's role with its reason, Shield Mode, chat settings and
// the broadcaster's ban read of the target, each stated as what this read showed.
#include "auth/broadcast_fixture.hpp"

namespace murlow::auth::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kModeratorScopes[] = {"user:write:chat", "user:read:moderated_channels",
                                                 "moderator:read:shield_mode"};

// The default sign-in is account 2002, the same ID the channel "streamer" resolves to, so the role
// is broadcaster and the ban read of the target is allowed.
TEST(ModerationContext, BroadcasterSeesTheBanAndSettings) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    co_await t.SignIn();
    // A ban entry for target 3003 with no end time; the expected body reports it as a ban rather
    // than a timeout.
    t.fake.bans["3003"] = "";
    t.fake.shieldActive = true;
    // Only the boolean and the whole number reach "settings": the null emote_mode and the
    // fractional wait time 1.5 are left out, and the kept keys come back in key order,
    // follower_mode_duration before slow_mode.
    t.fake.chatSettings = {{"slow_mode", true},
                           {"slow_mode_wait_time", 1.5},
                           {"emote_mode", nullptr},
                           {"follower_mode_duration", 60}};
    // With no identity parameter, user=target is taken as a login, so the reply carries targetKind
    // login and the looked-up ID 3003.
    Answer a = co_await t.Get("/api/auth/moderation-context?channel=streamer&user=target");
    CO_ASSERT(a.code == 200);
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
    // "at" is the fixture clock's current time in milliseconds, so the whole body, trailing
    // newline included, is compared byte for byte.
    EXPECT_EQ(a.body,
              fmt::format(R"({{"account":"2002","channel":"streamer","broadcasterID":"2002",)"
                          R"("target":"target","targetID":"3003","role":"broadcaster",)"
                          R"("roleDetail":"Authenticated user ID matches the selected )"
                          R"(broadcaster","at":{},"settings":{{"follower_mode_duration":60,)"
                          R"("slow_mode":true}},"targetState":"Banned at this read",)"
                          R"("targetKind":"login","shieldState":"Active at this read"}})"
                          "\n",
                          env.clock.clock().NowMillis()));

    // An end time turns the entry into a timeout; the reply gives it in UTC, moving the +02:00
    // time two hours earlier and dropping the half second, as the expected string shows.
    t.fake.bans["3003"] = "2026-01-02T03:04:05.5+02:00";
    // With identity=id the value 3003 is used as the ID itself, which the lookup check at the end
    // relies on.
    Answer timeout =
        co_await t.Get("/api/auth/moderation-context?channel=streamer&user=3003&identity=id");
    CO_ASSERT(timeout.code == 200);
    EXPECT_EQ(timeout.Json().at("targetState"), "Timeout until 2026-01-02T01:04:05Z");
    EXPECT_EQ(timeout.Json().at("targetKind"), "id");
    // Clearing the fake's bans makes the next read find no entry for the target.
    t.fake.bans.clear();
    // An empty identity parameter is accepted and behaves like leaving it out.
    Answer free =
        co_await t.Get("/api/auth/moderation-context?channel=streamer&user=target&identity=");
    EXPECT_EQ(free.Json().at("targetState"), "Not banned or timed out at this read");
    // A scripted 500 from the ban endpoint does not read as "not banned"; the state says the read
    // was unavailable instead.
    env.twitch.ScriptHelix("/moderation/banned", Reply::Json(500, "{}"));
    Answer failed = co_await t.Get("/api/auth/moderation-context?channel=streamer&user=target");
    EXPECT_EQ(failed.Json().at("targetState"),
              "Current ban state unavailable; check provider permission or retry the read");
    // With "identity=id" the target is never looked up.
    const auto lookups = env.twitch.HelixCalls("/users");
    // Scans the recorded /users calls for a login lookup of the numeric value.
    EXPECT_TRUE(std::none_of(lookups.begin(), lookups.end(),
                             [](const auto& r) { return r.query == "login=3003"; }));
  });
}

// Each malformed query gets 400 with a plain-text reason; the same session is then driven into the
// read limit and out again.
TEST(ModerationContext, RefusesMalformedQueriesAndCountsRequests) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    co_await t.SignIn();
    // An unknown parameter, a repeated one, the explicit value login, an ID with a leading zero, a
    // non-numeric ID and uppercase channel or user names are all refused; names are not
    // case-folded.
    struct Case {
      std::string query;
      std::string error;
    } cases[] = {
        {"channel=streamer&user=target&x=1", "Invalid moderation context query"},
        {"channel=streamer&user=target&user=viewer", "Invalid moderation context query"},
        {"channel=streamer&user=target&identity=login", "Invalid target identity mode"},
        {"channel=streamer&user=0123&identity=id", "Use a positive numeric user ID"},
        {"channel=streamer&user=abc&identity=id", "Use a positive numeric user ID"},
        {"channel=Streamer&user=target", "Choose a valid channel and user"},
        {"channel=streamer&user=Target", "Choose a valid channel and user"},
    };
    for (const Case& c : cases) {
      Answer a = co_await t.Get("/api/auth/moderation-context?" + c.query);
      EXPECT_EQ(a.code, 400) << c.query;
      EXPECT_EQ(a.body, c.error + "\n");
    }
    // A well-formed query whose user cannot be found gives 404.
    Answer missing = co_await t.Get("/api/auth/moderation-context?channel=streamer&user=nobody");
    EXPECT_EQ(missing.code, 404);
    // i numbers each read, counting the 404 above as read 1, so reads 2 through 12 are expected to
    // succeed.
    for (int i = 2; i <= 12; ++i) {
      Answer a = co_await t.Get("/api/auth/moderation-context?channel=streamer&user=target");
      EXPECT_EQ(a.code, 200) << i;
    }
    // The next read inside the window is refused with a 60-second Retry-After and a plain-text
    // reason.
    Answer busy = co_await t.Get("/api/auth/moderation-context?channel=streamer&user=target");
    EXPECT_EQ(busy.code, 429);
    EXPECT_EQ(busy.header.Get("Retry-After"), "60");
    EXPECT_EQ(busy.body, "Wait before refreshing moderation context\n");
    // Moving the fake clock past the 60-second window lets reads through again.
    env.clock.Advance(60s);
    Answer later = co_await t.Get("/api/auth/moderation-context?channel=streamer&user=target");
    EXPECT_EQ(later.code, 200);
  });
}

// Signs in as viewer 1001, not the broadcaster, so the role comes from scanning the channels the
// account moderates, page by page.
TEST(ModerationContext, MembershipScanGivesTheRoleAndItsReason) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    std::vector<std::string> scopes(std::begin(kModeratorScopes), std::end(kModeratorScopes));
    const TwitchUser user{.id = "1001", .login = "viewer", .scopes = scopes};
    co_await t.SignIn(user);
    // Builds n distinct channel IDs counting up from 90000, none equal to 2002.
    auto channels = [](int n) {
      std::vector<std::string> ids;
      for (int i = 0; i < n; ++i) ids.push_back(std::to_string(90000 + i));
      return ids;
    };
    // The expected page counts, 2 for 150 IDs, 3 for 250 and 5 for 600, fit pages of 100 with the
    // scan stopping after 500 channels, so 2002 at index 550 is never reached and the role stays
    // unknown.
    struct Case {
      std::string name;
      int count;
      int at;  // where "streamer" (2002) stands; -1: absent
      std::string role;
      std::string detail;
      // How many /moderation/channels requests this case adds.
      std::size_t pages;
    } cases[] = {
        {"on the second page", 150, 120, "moderator",
         "Selected channel returned by the account's moderator membership read", 2},
        {"absent from a complete list", 250, -1, "viewer",
         "Selected channel absent from the complete moderator membership list", 3},
        {"beyond 500 channels", 600, 550, "unknown",
         "Membership scan reached its 500-channel limit; selected role remains unknown", 5},
    };
    // Running total of membership requests, so each case checks only the pages it added.
    std::size_t before = 0;
    for (const Case& c : cases) {
      t.fake.moderated = channels(c.count);
      // Puts the broadcaster ID at index at in place of one generated ID, leaving the list length
      // unchanged.
      if (c.at >= 0) t.fake.moderated[static_cast<std::size_t>(c.at)] = "2002";
      // Each case steps past the 60-second read window so the per-session limit never interferes.
      env.clock.Advance(60s);
      Answer a = co_await t.Get("/api/auth/moderation-context?channel=streamer&user=target");
      CO_ASSERT(a.code == 200);
      EXPECT_EQ(a.Json().at("role").as_string(), c.role) << c.name;
      EXPECT_EQ(a.Json().at("roleDetail").as_string(), c.detail) << c.name;
      const std::size_t pages = env.twitch.HelixCalls("/moderation/channels").size();
      EXPECT_EQ(pages - before, c.pages) << c.name;
      before = pages;
      // Only a broadcaster reads bans.
      EXPECT_EQ(a.Json().at("targetState"),
                "Unavailable: only the broadcaster can read current bans through this API");
    }
    // Across all three cases the ban endpoint was never called.
    EXPECT_EQ(env.twitch.HelixCalls("/moderation/banned").size(), 0u);

    // A cursor seen before ends the scan.
    env.twitch.ScriptHelix("/moderation/channels",
                           Reply::Json(200, FakeHelixBroadcast::ModeratedPage({"1"}, "again")));
    // The second page repeats the cursor "again", so the scan stops instead of looping; 2002
    // appears on neither page and the role is unknown.
    env.twitch.ScriptHelix("/moderation/channels",
                           Reply::Json(200, FakeHelixBroadcast::ModeratedPage({"2"}, "again")));
    Answer loop = co_await t.Get("/api/auth/moderation-context?channel=streamer&user=target");
    EXPECT_EQ(loop.Json().at("role"), "unknown");
    EXPECT_EQ(loop.Json().at("roleDetail"), "Moderator membership pagination unavailable");
    // A page with a malformed channel ID.
    env.twitch.ScriptHelix("/moderation/channels",
                           Reply::Json(200, FakeHelixBroadcast::ModeratedPage({"2002", "x"}, "")));
    // Even though this page lists 2002, the non-numeric ID "x" makes the whole response rejected,
    // so the role is unknown rather than moderator.
    Answer malformed = co_await t.Get("/api/auth/moderation-context?channel=streamer&user=target");
    EXPECT_EQ(malformed.Json().at("role"), "unknown");
    EXPECT_EQ(malformed.Json().at("roleDetail"), "Moderator membership response unavailable");
  });
}

}  // namespace
}  // namespace murlow::auth::testing
