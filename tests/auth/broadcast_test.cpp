// The broadcaster's review and the actions checked against it, through the context route and
// the send route: what Twitch must show before a write goes out, the proof after it, and the
// uncertain outcome when neither holds.
#include "auth/broadcast_fixture.hpp"
#include "core/crypto.hpp"

namespace murlow::auth::testing {
namespace {

using namespace std::chrono_literals;

// The server's revision must be computed the same way for these pins to match: the SHA-256 hex of
// the title, a NUL byte, then the game ID. The NUL keeps title "ab" with game "c" apart from title
// "a" with game "bc".
std::string revisionOf(std::string_view title, std::string_view game) {
  return core::Sha256Hex(std::string(title) + '\0' + std::string(game));
}

// What the browser pins after reviewing the streamer's channel as the fake shows it.
boost::json::object reviewed(Tools& t) {
  // Reads the channel as the fake holds it at call time, so pins built after a title or game
  // change carry the new revision and stream ID. Build them again after each change rather than
  // reusing an older object.
  const FakeChannel& c = t.fake.Channel("2002");
  return {{"expectedBroadcasterID", "2002"},
          {"expectedStreamID", c.streamID},
          {"expectedBroadcastRevision", revisionOf(c.title, c.gameID)}};
}

// Returns the "error" member's text, or an empty string when the answer has none; as_object throws
// if the body is not a JSON object.
std::string error(const Answer& a) {
  auto v = a.Json();
  return v.as_object().contains("error") ? std::string(v.at("error").as_string()) : "";
}

// The streamer (2002) asks about its own live channel with a category search. The answer must
// match byte for byte, member order and the detail sentence included.
TEST(BroadcasterContext, ShowsTheReviewedState) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    co_await t.SignIn();
    // The search term "chatting" must return the one game the test setup added, which then appears
    // under "categories".
    Answer a = co_await t.Get("/api/auth/broadcaster-context?channel=streamer&category=chatting");
    CO_ASSERT(a.code == 200);
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    // Doubled braces are literal braces for fmt. The two placeholders take the expected revision
    // and the fake clock's current milliseconds, which the answer reports as "at".
    const std::string want = fmt::format(
        R"({{"revision":"{}","account":"2002","channel":"streamer","broadcasterID":"2002",)"
        R"("role":"broadcaster","stream":"live","streamID":"40001","broadcasterType":"affiliate",)"
        R"("title":"Old title","gameID":"509658","gameName":"Just Chatting","at":{},)"
        R"("categories":[{{"id":"509658","name":"Just Chatting"}}],"detail":"Editor )"
        R"(membership, VOD/clip permissions and ad eligibility require provider authorization; )"
        R"(editor marker writes are unavailable here"}})"
        "\n",
        revisionOf("Old title", "509658"), env.clock.clock().NowMillis());
    EXPECT_EQ(a.body, want);

    // Another's channel: a viewer, offline, and no search asked.
    t.fake.SetChannel({.id = "1001", .login = "viewer", .title = "Hi"});
    a = co_await t.Get("/api/auth/broadcaster-context?channel=viewer");
    CO_ASSERT(a.code == 200);
    EXPECT_EQ(a.Json().at("role"), "viewer");
    EXPECT_EQ(a.Json().at("stream"), "offline");
    EXPECT_EQ(a.Json().at("categories").as_array().size(), 0u);
  });
}

// Refusals that come before any write: a request without a login, queries without exactly one
// lower-case channel and at most one clean category, and Helix answers that cannot establish the
// channel's identity, eligibility, live state or metadata.
TEST(BroadcasterContext, RefusesMalformedQueriesAndUnprovenAnswers) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    // No SignIn has run yet, so `in` holds a default session and the request carries no login.
    Answer anonymous = co_await t.Get("/api/auth/broadcaster-context?channel=streamer");
    EXPECT_EQ(anonymous.code, 401);
    EXPECT_EQ(error(anonymous), "Log in for broadcaster actions");
    co_await t.SignIn();
    // Each query breaks one rule: an unknown parameter, a repeated category, an upper-case login,
    // no channel at all, a repeated channel, and a category whose decoded value starts with a
    // space. All get the same 400 body.
    for (std::string query :
         {"channel=streamer&foo=1", "channel=streamer&category=a&category=b", "channel=Streamer",
          "", "channel=a&channel=b", "channel=streamer&category=%20padded"}) {
      Answer a = co_await t.Get("/api/auth/broadcaster-context?" + query);
      EXPECT_EQ(a.code, 400) << query;
      EXPECT_EQ(a.body, R"({"sent":false,"error":"Choose a valid channel/category"})"
                        "\n");
    }
    // Each case scripts one Helix answer for one path and expects its sentence with "; no provider
    // write was sent" appended, under status 502.
    const std::string users = "/users", streams = "/streams", channels = "/channels";
    const std::string live = R"({"id":"40001","user_id":"2002","type":"live",)"
                             R"("started_at":"2026-01-01T00:00:00Z"})";
    struct Case {
      std::string path;
      std::string body;
      std::string error;
    } cases[] = {
        {users, R"({"data":[{"id":"2002","login":"Streamer"}]})", "channel identity unavailable"},
        {users, R"({"data":[{"id":"2002","login":"streamer"},{"id":"2002","login":"streamer"}]})",
         "channel identity unavailable"},
        {users, R"({"data":[{"id":"2002","login":"streamer","broadcaster_type":"staff"}]})",
         "broadcaster eligibility unavailable"},
        {streams, R"({"data":[)" + live + "," + live + "]}", "live/offline state unavailable"},
        {streams, R"({"data":[{"id":"1","user_id":"2002","type":"rerun","started_at":"x"}]})",
         "live stream identity unavailable"},
        {streams, R"({"data":[{"id":"1","user_id":"2002","type":"live","started_at":"x"}]})",
         "live stream timestamp unavailable"},
        {channels,
         R"({"data":[{"broadcaster_id":"2002","title":")" + std::string(2001, 't') + R"("}]})",
         "channel metadata unavailable"},
        {channels, R"({"data":[{"broadcaster_id":"2002","title":"t","game_id":"x"}]})",
         "channel metadata unavailable"},
        {"/search/categories", R"({"data":[{"id":"1","name":"A"},{"id":"1","name":"B"}]})",
         "category search identity unavailable"},
    };
    // The broken answers are: a login differing only in case, the same user listed twice,
    // broadcaster_type "staff", two live streams, a "rerun" type, an unparsable start time, a
    // 2001-character title, a non-numeric game ID, and two search hits sharing one ID.
    for (const Case& c : cases) {
      env.twitch.ScriptHelix(c.path, Reply::Json(200, c.body));
      Answer a = co_await t.Get("/api/auth/broadcaster-context?channel=streamer&category=chat");
      EXPECT_EQ(a.code, 502) << c.error;
      EXPECT_EQ(error(a), c.error + "; no provider write was sent");
    }
    // The ID "0" gets its own refusal sentence. The padded "00" below is accepted once a game with
    // that exact ID exists.
    Answer zero = co_await t.Get("/api/auth/broadcaster-context?channel=streamer&category=id:0");
    EXPECT_EQ(error(zero), "choose a positive category ID; no provider write was sent");
    t.fake.AddGame("00", "Zeroes");
    Answer padded = co_await t.Get("/api/auth/broadcaster-context?channel=streamer&category=id:00");
    EXPECT_EQ(padded.code, 200) << padded.body;
  });
}

// A reviewed title change makes one PATCH and gets a read-back that matches. A repeated request ID
// is then answered from the stored result.
TEST(BroadcasterActions, TitleChangeIsSentOnceAndReadBack) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    co_await t.SignIn();
    boost::json::object pins = reviewed(t);
    // A fixed request ID, so the repeat below is recognised as the same request.
    pins["requestID"] = "title-change-0001";
    Answer a = co_await t.Send("/settitle New title", pins);
    EXPECT_EQ(a.code, 200) << a.body;
    EXPECT_EQ(a.body, R"({"detail":"Provider confirmed channel metadata; readback matched )"
                      R"(reviewed change","command":true,"sent":true})"
                      "\n");
    EXPECT_EQ(t.fake.Channel("2002").title, "New title");
    // Exactly one PATCH, addressed by broadcaster_id and carrying only the changed title.
    const auto writes = env.twitch.HelixCalls("/channels", "PATCH");
    CO_ASSERT(writes.size() == 1u);
    EXPECT_EQ(writes[0].query, "broadcaster_id=2002");
    EXPECT_EQ(writes[0].body, R"({"title":"New title"})");
    // The same request again gets the stored answer, not a second write.
    Answer again = co_await t.Send("/settitle New title", pins);
    EXPECT_EQ(again.body, a.body);
    EXPECT_EQ(t.Writes("/channels", "PATCH"), 1u);
  });
}

// Each case breaks one pinned value or names a category that cannot be picked exactly. The
// statuses separate a missing identity pin (400) from a stale one (409).
TEST(BroadcasterActions, NothingIsSentWhenTheReviewNoLongerHolds) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    co_await t.SignIn();
    // Two games whose names differ only in case make "/setgame dust" ambiguous.
    t.fake.AddGame("1", "Dust");
    t.fake.AddGame("2", "DUST");
    struct Case {
      std::string line;
      std::function<void(boost::json::object&)> pin;
      int status;
      std::string error;
    } cases[] = {
        {"/settitle x", [](auto& p) { p["expectedBroadcastRevision"] = std::string(64, 'a'); }, 409,
         "Channel metadata changed; refresh and review again"},
        {"/settitle x", [](auto& p) { p.erase("expectedBroadcastRevision"); }, 409,
         "Channel metadata changed; refresh and review again"},
        {"/settitle x", [](auto& p) { p.erase("expectedBroadcasterID"); }, 400,
         "Review the broadcaster identity before confirming"},
        {"/settitle x", [](auto& p) { p["expectedBroadcasterID"] = "2003"; }, 409,
         "Channel identity changed; review again"},
        {"/marker", [](auto& p) { p["expectedStreamID"] = "40002"; }, 409,
         "Live stream changed; refresh and review again"},
        {"/setgame dust", [](auto&) {}, 409,
         "category is unavailable or ambiguous; search and select an exact ID before "
         "confirming; action was not sent"},
        {"/setgame id:0", [](auto&) {}, 409, "choose a positive category ID; action was not sent"},
        {"/setgame id:77", [](auto&) {}, 409,
         "selected category ID is unavailable; action was not sent"},
    };
    // Fresh pins for each case, so one case's edit does not leak into the next; Send supplies a
    // new request ID.
    for (const Case& c : cases) {
      boost::json::object pins = reviewed(t);
      c.pin(pins);
      Answer a = co_await t.Send(c.line, pins);
      EXPECT_EQ(a.code, c.status) << c.line << ": " << a.body;
      EXPECT_EQ(error(a), c.error) << c.line;
    }
    // Offline: markers, commercials and clips need the verified live stream.
    t.fake.Channel("2002").live = false;
    // The live flag is cleared in place and the pins are rebuilt from that state, so only the
    // offline rule is left to refuse this clip.
    Answer offline = co_await t.Send("/clip", reviewed(t));
    EXPECT_EQ(error(offline),
              "Selected channel is offline; this action requires a verified live stream");
    // Another's channel: only the broadcaster writes.
    t.fake.SetChannel({.id = "1001", .login = "viewer", .title = "Hi"});
    // The viewer's channel has no game, so its revision hashes the title with an empty game ID.
    // The pins are therefore accurate, and only the role can refuse.
    boost::json::object theirs{{"expectedBroadcasterID", "1001"},
                               {"expectedBroadcastRevision", revisionOf("Hi", "")}};
    Answer viewer = co_await t.Send("/settitle x", theirs, "viewer");
    EXPECT_EQ(viewer.code, 403);
    // The sum covers the whole test, so neither the refusals above nor this one reached a Helix
    // write.
    EXPECT_EQ(t.Writes("/channels", "PATCH") + t.Writes("/streams/markers", "POST") +
                  t.Writes("/clips", "POST"),
              0u);
  });
}

// A write whose outcome cannot be proven answers 502 marked uncertain. A repeated request ID
// replays that answer instead of writing again.
TEST(BroadcasterActions, UnprovenWritesAreUncertainAndNeverRepeated) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    co_await t.SignIn();
    const std::string uncertain =
        "Broadcaster action outcome uncertain; check Twitch before another action. No automatic "
        "retry";
    // Twitch answers 204 but the read-back shows another title.
    t.fake.applyWrites = false;
    t.fake.writeAnswer = Reply{.status = 204};
    Answer a = co_await t.Send("/settitle New title", reviewed(t));
    EXPECT_EQ(a.code, 502);
    EXPECT_EQ(a.Json().at("uncertain"), true);
    EXPECT_EQ(error(a), uncertain);
    // Applying writes again, so the following cases start from a working channel.
    t.fake.applyWrites = true;

    // The answer is lost after Twitch made the change: the repeat is answered from the receipt.
    t.fake.writeAnswer = CutShort();
    boost::json::object pins = reviewed(t);
    pins["requestID"] = "lost-answer-00001";
    Answer lost = co_await t.Send("/settitle Newer title", pins);
    EXPECT_EQ(lost.code, 502);
    EXPECT_EQ(error(lost), uncertain);
    // The same pins, request ID included, so the stored uncertain answer comes back unchanged.
    Answer repeat = co_await t.Send("/settitle Newer title", pins);
    EXPECT_EQ(repeat.body, lost.body);
    // Two PATCHes in all: one from the first case and one from this request's first send; the
    // repeat sent none.
    EXPECT_EQ(t.Writes("/channels", "PATCH"), 2u);

    // A marker answer that names another description proves nothing.
    t.fake.writeAnswer =
        Reply::Json(200, R"({"data":[{"id":"m1","position_seconds":5,"description":"other",)"
                         R"("created_at":"2026-01-01T00:00:00Z"}]})");
    // The marker answer is well formed, but its description differs from "highlight", so it does
    // not prove this marker.
    Answer marker = co_await t.Send("/marker highlight", reviewed(t));
    EXPECT_EQ(marker.code, 502);
    EXPECT_EQ(error(marker), uncertain);
    // Twitch's refusal keeps its status.
    t.fake.writeAnswer = Reply::Json(403, R"({"status":403})");
    // A 403 from Twitch passes its status through with the rejection sentence, instead of the
    // uncertain 502.
    Answer refused = co_await t.Send("/marker highlight", reviewed(t));
    EXPECT_EQ(refused.code, 403);
    EXPECT_EQ(error(refused),
              "Twitch rejected broadcaster action; check live/VOD/editor/clip/ad eligibility or "
              "rate limits");
  });
}

// Category changes by name and by ID, a marker and a commercial are each confirmed, and the
// commercial cooldown holds back a second request.
TEST(BroadcasterActions, CategoryMarkerAndCommercialAreConfirmed) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    co_await t.SignIn();
    t.fake.AddGame("32982", "Grand Theft Auto V");
    // The lower-case name matches the added game "Grand Theft Auto V" and sets its ID 32982.
    Answer game = co_await t.Send("/setgame grand theft auto v", reviewed(t));
    EXPECT_EQ(game.code, 200) << game.body;
    EXPECT_EQ(t.fake.Channel("2002").gameID, "32982");
    // reviewed(t) is rebuilt after the game change, so its revision matches the new game; the ID
    // form switches back to Just Chatting.
    Answer byID = co_await t.Send("/setgame id:509658", reviewed(t));
    EXPECT_EQ(byID.code, 200) << byID.body;

    Answer marker = co_await t.Send("/marker good play", reviewed(t));
    EXPECT_EQ(marker.code, 200) << marker.body;
    // The detail quotes the marker ID and position from the fake's answer, and resourceID repeats
    // the ID.
    EXPECT_EQ(marker.Json().at("detail"), "Provider confirmed marker marker-1 at 244 seconds");
    EXPECT_EQ(marker.Json().at("resourceID"), "marker-1");

    Answer ad = co_await t.Send("/commercial 60", reviewed(t));
    EXPECT_EQ(ad.code, 200) << ad.body;
    // retryAfter carries the cooldown in seconds.
    EXPECT_EQ(ad.Json().at("retryAfter"), 480);
    EXPECT_EQ(ad.Json().at("detail"),
              "Provider confirmed 60-second commercial request; cooldown 480 seconds (actual "
              "served length may differ)");
    // Inside the cooldown the server refuses with 429 on its own; the count below shows only the
    // first commercial reached Twitch.
    Answer soon = co_await t.Send("/commercial 30", reviewed(t));
    EXPECT_EQ(soon.code, 429);
    EXPECT_EQ(error(soon), "Provider commercial cooldown is active; no request was sent");
    EXPECT_EQ(t.Writes("/channels/commercial", "POST"), 1u);
    // Advancing 480 seconds, plus the second each Post adds, moves past the cooldown, so the next
    // commercial goes out.
    env.clock.Advance(480s);
    Answer later = co_await t.Send("/commercial 30", reviewed(t));
    EXPECT_EQ(later.code, 200) << later.body;
  });
}

// A signed-in broadcaster with an empty broadcasterType is refused before any commercial request.
TEST(BroadcasterActions, CommercialsNeedAnAffiliateOrPartner) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    TwitchUser plain = Streamer();
    plain.broadcasterType = "";
    co_await t.SignIn(plain);
    // "/commercial" without a length parses as 30 seconds, so the refusal comes from eligibility,
    // not the length.
    Answer ad = co_await t.Send("/commercial", reviewed(t));
    EXPECT_EQ(ad.code, 403);
    EXPECT_EQ(error(ad),
              "Commercials require a live affiliate/partner broadcaster; no request was sent");
    EXPECT_EQ(t.Writes("/channels/commercial", "POST"), 0u);
  });
}

// A clip is confirmed only once it is listed with this broadcaster as creator. Otherwise the
// answer keeps the clip's ID but is not proven.
TEST(BroadcasterActions, ClipIsConfirmedOnceListed) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    co_await t.SignIn();
    Answer clip = co_await t.Send("/clip", reviewed(t));
    EXPECT_EQ(clip.code, 200) << clip.body;
    EXPECT_EQ(clip.body, R"({"resourceID":"Clip-1","url":"https://clips.twitch.tv/Clip-1",)"
                         R"("editURL":"https://clips.twitch.tv/Clip-1/edit","detail":"Provider )"
                         R"(confirmed published clip Clip-1","command":true,"sent":true})"
                         "\n");

    // A clip listed with another creator is not proven.
    t.fake.clipCreator = "4004";
    // With another creator listed, the clip exists (ID Clip-2) but is not proven: 502 with that
    // ID.
    Answer other = co_await t.Send("/clip", reviewed(t));
    EXPECT_EQ(other.code, 502);
    EXPECT_EQ(other.Json().at("resourceID"), "Clip-2");
    t.fake.clipCreator.clear();

    // Not listed within the poll window: uncertain, with the clip's ID.
    t.fake.clipHiddenPolls = 1000;
    // Each listing poll advances the clock 61 seconds, so the first poll already passes the
    // 60-second window the error names. Meanwhile the hidden count keeps the clip unlisted.
    t.fake.onClipPoll = [&env] { env.clock.Advance(61s); };
    Answer late = co_await t.Send("/clip", reviewed(t));
    EXPECT_EQ(late.code, 502);
    EXPECT_EQ(late.Json().at("uncertain"), true);
    EXPECT_EQ(late.Json().at("resourceID"), "Clip-3");
    EXPECT_EQ(error(late),
              "Clip creation outcome uncertain; provider processing may take 60 seconds. Check "
              "Twitch before another action; no automatic retry");
    // One POST per /clip (Clip-1, Clip-2, Clip-3); no attempt was repeated.
    EXPECT_EQ(t.Writes("/clips", "POST"), 3u);
  });
}

TEST(BroadcasterActions, ClipWithAForeignEditURLIsStillConfirmed) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    co_await t.SignIn();
    // Twitch's answers name a clip the model does not know.
    env.twitch.ScriptHelix(
        "/clips", Reply::Json(202, R"({"data":[{"id":"Clip-9",)"
                                   R"("edit_url":"https://clips.twitch.tv/Clip-9/edit?x=1"}]})"));
    // The second scripted /clips reply answers the listing, after the first answered the creation.
    env.twitch.ScriptHelix("/clips",
                           Reply::Json(200, R"({"data":[{"id":"Clip-9",)"
                                            R"("broadcaster_id":"2002","creator_id":"2002"}]})"));
    Answer listed = co_await t.Send("/clip", reviewed(t));
    EXPECT_EQ(listed.code, 200) << listed.body;
    // Confirmed, but the edit URL carrying an extra query is left out of the answer rather than
    // echoed.
    EXPECT_FALSE(listed.Json().as_object().contains("editURL"));
  });
}

}  // namespace
}  // namespace murlow::auth::testing
