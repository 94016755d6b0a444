// The strict readers of the broadcaster tools: request shapes and Twitch answers, each edge a
// row of a table.
#include "auth/broadcast_checks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <functional>

#include "support/fake_helix_broadcast.hpp"

namespace murlow::auth {
namespace {

using murlow::testing::FakeHelixBroadcast;

// Each row gives an input and the UTC text it must format to. Fractions are dropped and offsets
// are subtracted, so a result can cross a day or month: 01:30 at +02:00 becomes 23:30 on the day
// before, and 23:59:59 at -00:30 on 2024-02-29 becomes 00:29:59 on 2024-03-01. A leap day in a
// non-leap year, hour 24, a space for the T, a missing zone, an empty fraction and an offset
// without a colon are all refused.
TEST(TwitchTime, ParsesOffsetsAndFractionsAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    std::string_view utc;  // "" when refused
  } cases[] = {
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"},
      {"2026-03-01T10:00:00.123456789Z", "2026-03-01T10:00:00Z"},
      {"2026-03-01T01:30:00+02:00", "2026-02-28T23:30:00Z"},
      {"2024-02-29T23:59:59-00:30", "2024-03-01T00:29:59Z"},
      {"2025-02-29T00:00:00Z", ""},
      {"2026-03-01T24:00:00Z", ""},
      {"2026-03-01 10:00:00Z", ""},
      {"2026-03-01T10:00:00", ""},
      {"2026-03-01T10:00:00.Z", ""},
      {"2026-03-01T10:00:00+0200", ""},
      {"", ""},
  };
  // A refused parse is mapped to the empty text, so one comparison covers both outcomes; the input
  // is streamed after it to name the row that failed.
  for (const Case& c : cases) {
    auto t = parseTwitchTime(c.text);
    EXPECT_EQ(t ? formatUTC(*t) : "", c.utc) << c.text;
  }
}

// foldEqual matches case across Latin, Cyrillic and Greek letters but not a prefix, such as Dust
// against Dust2.
TEST(TextRules, FoldingCursorsAndDiscoveryTexts) {
  EXPECT_TRUE(foldEqual("Just Chatting", "just chatting"));
  EXPECT_TRUE(foldEqual("ÉCOLE", "école"));
  EXPECT_TRUE(foldEqual("ПРИВЕТ", "привет"));
  EXPECT_TRUE(foldEqual("ΣΟΦΙΑ", "σοφια"));
  EXPECT_FALSE(foldEqual("Dust", "Dust2"));
  // Identical bytes still compare unequal when they are not valid UTF-8, so invalid text never
  // matches anything.
  EXPECT_FALSE(foldEqual("a\xff", "a\xff"));

  // A cursor may be empty and may hold up to 512 bytes. ASCII controls, DEL and the C1 control
  // U+0085 (encoded as the two bytes C2 85) are refused.
  EXPECT_TRUE(validCursor(""));
  EXPECT_TRUE(validCursor(std::string(512, 'x')));
  EXPECT_FALSE(validCursor(std::string(513, 'x')));
  EXPECT_FALSE(validCursor("abc\x01"));
  EXPECT_FALSE(validCursor("abc\x7f"));
  EXPECT_FALSE(validCursor("abc\xc2\x85"));

  // The bound counts characters, not bytes: five two-byte é pass a bound of 5 and six fail. A
  // newline or an invalid byte is refused however short the text is.
  EXPECT_TRUE(discoveryText("", 5));
  EXPECT_TRUE(discoveryText("ééééé", 5));
  EXPECT_FALSE(discoveryText("éééééé", 5));
  EXPECT_FALSE(discoveryText("a\nb", 5));
  EXPECT_FALSE(discoveryText("\xff", 5));
}

// A refused URL yields the empty text. Scheme and host are matched without regard to case and
// answered in lower case, while everything else must match exactly. A query, a fragment, user
// info, a port, plain http, a longer host, another clip, a trailing slash or a relative path are
// all refused.
TEST(ClipEditURL, AcceptsOnlyTheClipsOwnEditPage) {
  struct Case {
    std::string_view raw;
    std::string_view want;
  } cases[] = {
      {"https://clips.twitch.tv/Clip-1/edit", "https://clips.twitch.tv/Clip-1/edit"},
      {"HTTPS://CLIPS.twitch.tv/Clip-1/edit", "https://clips.twitch.tv/Clip-1/edit"},
      {"https://clips.twitch.tv/Clip-1/edit?x=1", ""},
      {"https://clips.twitch.tv/Clip-1/edit#top", ""},
      {"https://user@clips.twitch.tv/Clip-1/edit", ""},
      {"https://clips.twitch.tv:8443/Clip-1/edit", ""},
      {"http://clips.twitch.tv/Clip-1/edit", ""},
      {"https://clips.twitch.tv.evil.example/Clip-1/edit", ""},
      {"https://clips.twitch.tv/Clip-2/edit", ""},
      {"https://clips.twitch.tv/Clip-1/edit/", ""},
      {"/Clip-1/edit", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clipEditURL(c.raw, "Clip-1"), c.want) << c.raw;
}

// Shape errors (a numeric id, data as an object, a wrong key, broken JSON) give the general error.
// Id "0", a repeated id, a name with leading space or a non-digit id give the identity error, yet
// "00" is accepted and an empty list is fine.
TEST(Categories, IdentityAndBounds) {
  struct Case {
    std::string body;
    std::string error;  // "" when accepted
  } cases[] = {
      {R"({"data":[{"id":"509658","name":"Just Chatting"},{"id":"00","name":"x"}]})", ""},
      {R"({"data":[]})", ""},
      {R"({"data":[{"id":"0","name":"Zero"}]})", "category search identity unavailable"},
      {R"({"data":[{"id":"1","name":"A"},{"id":"1","name":"B"}]})",
       "category search identity unavailable"},
      {R"({"data":[{"id":"1","name":" padded"}]})", "category search identity unavailable"},
      {R"({"data":[{"id":"x1","name":"A"}]})", "category search identity unavailable"},
      {R"({"data":[{"id":1,"name":"A"}]})", "category search unavailable"},
      {R"({"data":{}})", "category search unavailable"},
      {R"({"dat":[]})", "category search unavailable"},
      {"{", "category search unavailable"},
  };
  for (const Case& c : cases) {
    auto got = decodeCategories(c.body);
    EXPECT_EQ(got ? "" : got.error().Text(), c.error) << c.body;
  }
  // Twenty-one entries with distinct valid ids and names are refused, so the refusal comes from
  // the count alone. The doubled braces in the format emit literal braces, and only the first
  // entry lacks a leading comma.
  std::string many = R"({"data":[)";
  for (int i = 1; i <= 21; ++i)
    many += fmt::format(R"({}{{"id":"{}","name":"n{}"}})", i > 1 ? "," : "", i, i);
  EXPECT_FALSE(decodeCategories(many + "]}"));
}

// A change of item "p-1" by `action`.
pollInput changeOf(std::string action, std::string winner = "") {
  pollInput in;
  // A numeric account is required; the table shows "me" refused.
  in.account = "1";
  in.channel = "c";
  in.broadcasterID = "1";
  // This request ID is long enough to pass, while "short" is refused.
  in.requestID = "request-0000000001";
  in.action = std::move(action);
  in.id = "p-1";
  in.winnerID = std::move(winner);
  return in;
}

// A valid poll creation to mutate. The id is cleared because a create with an id is refused, and
// points are on with a nonzero price because the two must agree.
pollInput createPoll() {
  pollInput in = changeOf("CREATE");
  in.id.clear();
  in.title = "Which map?";
  in.options = std::vector<std::string>{"Dust", "Inferno"};
  in.duration = 300;
  in.pointsEnabled = true;
  in.points = 100;
  return in;
}

// A valid prediction creation, built on the poll with points turned off and set to zero.
pollInput createPrediction() {
  pollInput in = createPoll();
  in.title = "Win?";
  in.options = std::vector<std::string>{"Yes", "No"};
  in.duration = 120;
  in.pointsEnabled = false;
  in.points = 0;
  return in;
}

// The flag picks the poll or the prediction validator. Bounds shown are a poll title of 60
// characters but not 61, a prediction title refused at 46, and one or six poll choices refused
// while ten prediction outcomes pass. Poll durations of 14 and 1801 and a prediction window of 29
// are refused. Points of 5 with points off, 0 with points on, and 1000001 are refused.
TEST(PollInput, BoundsOfEachAction) {
  struct Case {
    std::string name;
    std::function<void(pollInput&)> change;
    bool poll;
    bool valid;
  } cases[] = {
      {"poll create", [](pollInput&) {}, true, true},
      {"choices differ only in case",
       [](pollInput& in) {
         // Choices equal under case folding count as duplicates.
         in.options = std::vector<std::string>{"Dust", "DUST"};
       },
       true, false},
      {"title with trailing space", [](pollInput& in) { in.title = "Which map? "; }, true, false},
      {"title of 60", [](pollInput& in) { in.title = std::string(60, 'a'); }, true, true},
      {"title of 61", [](pollInput& in) { in.title = std::string(61, 'a'); }, true, false},
      {"one choice", [](pollInput& in) { in.options = std::vector<std::string>{"a"}; }, true,
       false},
      {"six choices",
       [](pollInput& in) { in.options = std::vector<std::string>{"a", "b", "c", "d", "e", "f"}; },
       true, false},
      {"duration 14", [](pollInput& in) { in.duration = 14; }, true, false},
      {"duration 1801", [](pollInput& in) { in.duration = 1801; }, true, false},
      {"points off with 5",
       [](pollInput& in) {
         in.pointsEnabled = false;
         in.points = 5;
       },
       true, false},
      {"points on with 0", [](pollInput& in) { in.points = 0; }, true, false},
      {"points 1000001", [](pollInput& in) { in.points = 1000001; }, true, false},
      {"create with an id", [](pollInput& in) { in.id = "p1"; }, true, false},
      {"short request ID", [](pollInput& in) { in.requestID = "short"; }, true, false},
      {"account not numeric", [](pollInput& in) { in.account = "me"; }, true, false},
      {"end", [](pollInput& in) { in = changeOf("TERMINATED"); }, true, true},
      {"end with a title",
       [](pollInput& in) {
         in = changeOf("ARCHIVED");
         // A status change carries no creation fields, so adding a title makes it invalid.
         in.title = "x";
       },
       true, false},
      {"unknown action", [](pollInput& in) { in.action = "DELETE"; }, true, false},
      {"prediction create", [](pollInput& in) { in = createPrediction(); }, false, true},
      {"prediction title of 46",
       [](pollInput& in) {
         in = createPrediction();
         in.title = std::string(46, 'a');
       },
       false, false},
      {"prediction window 29",
       [](pollInput& in) {
         in = createPrediction();
         in.duration = 29;
       },
       false, false},
      {"ten outcomes",
       [](pollInput& in) {
         in = createPrediction();
         // Predictions allow more outcomes than a poll's choices; ten still passes.
         in.options = std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
       },
       false, true},
      {"resolve without a winner", [](pollInput& in) { in = changeOf("RESOLVED"); }, false, false},
      {"lock with a winner", [](pollInput& in) { in = changeOf("LOCKED", "o1"); }, false, false},
  };
  // Every row starts from the poll creation, so prediction rows replace the whole input rather
  // than edit it.
  for (const Case& c : cases) {
    pollInput in = createPoll();
    c.change(in);
    // The row name is streamed so a failure points at the case.
    EXPECT_EQ(c.poll ? validPollInput(in) : validPredictionInput(in), c.valid) << c.name;
  }
}

// Each kind accepts only its own keys: outcomes and winnerID are refused for a poll, and choices
// for a prediction. A fractional duration or a non-object body is refused too.
TEST(PollInput, DecodesOnlyItsKindsKeys) {
  EXPECT_TRUE(decodePollInput(R"({"choices":["a","b"],"duration":15})", pollKind::kPoll));
  EXPECT_FALSE(decodePollInput(R"({"outcomes":["a","b"]})", pollKind::kPoll));
  EXPECT_FALSE(decodePollInput(R"({"winnerID":"x"})", pollKind::kPoll));
  EXPECT_FALSE(decodePollInput(R"({"choices":["a","b"]})", pollKind::kPrediction));
  EXPECT_FALSE(decodePollInput(R"({"duration":1.5})", pollKind::kPoll));
  EXPECT_FALSE(decodePollInput(R"([])", pollKind::kPoll));
  // A missing list and an empty list are different requests.
  auto absent = decodePollInput(R"({"id":"x"})", pollKind::kPoll);
  // Both decode, but they must compare unequal, so absence is kept apart from emptiness.
  auto empty = decodePollInput(R"({"id":"x","choices":[]})", pollKind::kPoll);
  ASSERT_TRUE(absent && empty);
  EXPECT_NE(*absent, *empty);
}

// Wraps the items in the data array of a Helix-style list and serializes it; the objects are moved
// out of the argument.
std::string listing(std::vector<boost::json::object> items) {
  boost::json::array data;
  for (auto& i : items) data.push_back(std::move(i));
  return boost::json::serialize(boost::json::object{{"data", std::move(data)}});
}

// Each row edits one member of a valid listed poll, and the expected text names the check that
// fails. The third argument of decodePolls is the largest number of entries it accepts.
TEST(PollListing, EveryMemberIsChecked) {
  using Item = boost::json::object;
  auto poll = [] { return FakeHelixBroadcast::Poll("p1", "1001", "ACTIVE"); };
  struct Case {
    std::string name;
    std::function<void(Item&)> change;
    std::string error;
  } cases[] = {
      {"as listed", [](Item&) {}, ""},
      {"another broadcaster", [](Item& p) { p["broadcaster_id"] = "1002"; },
       "poll identity/state unavailable"},
      {"unknown status", [](Item& p) { p["status"] = "PAUSED"; },
       "poll identity/state unavailable"},
      {"points enabled missing", [](Item& p) { p.erase("channel_points_voting_enabled"); },
       "poll identity/state unavailable"},
      {"points off with a price", [](Item& p) { p["channel_points_voting_enabled"] = false; },
       "poll identity/state unavailable"},
      {"duration 10", [](Item& p) { p["duration"] = 10; }, "poll identity/state unavailable"},
      {"bad start", [](Item& p) { p["started_at"] = "yesterday"; }, "poll start unavailable"},
      {"bad end", [](Item& p) { p["ended_at"] = "2026-13-01T00:00:00Z"; }, "poll end unavailable"},
      {"votes null", [](Item& p) { p["choices"].as_array()[0].as_object()["votes"] = nullptr; },
       "poll counts unavailable"},
      {"more point votes than votes",
       [](Item& p) { p["choices"].as_array()[0].as_object()["channel_points_votes"] = 4; },
       "poll counts unavailable"},
      {"votes beyond 2^53",
       [](Item& p) {
         // Exactly 2^53 is refused, so counts must stay below the range where doubles hold every
         // integer exactly.
         p["choices"].as_array()[0].as_object()["votes"] = std::int64_t{9007199254740992};
       },
       "poll counts unavailable"},
      {"repeated choice ID", [](Item& p) { p["choices"].as_array()[1].as_object()["id"] = "c1"; },
       "poll counts unavailable"},
  };
  for (const Case& c : cases) {
    Item p = poll();
    c.change(p);
    auto got = decodePolls(listing({p}), "1001", 20);
    EXPECT_EQ(got ? "" : got.error().Text(), c.error) << c.name;
  }
  // The same poll listed twice is refused. With a bound of 1 the two entries fail with the
  // response error.
  auto twice = decodePolls(listing({poll(), poll()}), "1001", 20);
  EXPECT_FALSE(twice);
  EXPECT_EQ(decodePolls(listing({poll(), poll()}), "1001", 1).error().Text(),
            "poll response unavailable");
  // What the browser is shown holds the checked members only.
  auto shown = decodePolls(listing({poll()}), "1001", 20);
  // Unchecked members such as broadcaster_login and a choice's bits_votes are dropped from what is
  // shown.
  ASSERT_TRUE(shown);
  EXPECT_FALSE((*shown)[0].shown.contains("broadcaster_login"));
  EXPECT_FALSE((*shown)[0].shown.at("choices").as_array()[0].as_object().contains("bits_votes"));
}

// At most one prediction may be open: ACTIVE beside LOCKED is refused, while RESOLVED and CANCELED
// ones sit beside an ACTIVE one.
TEST(PredictionListing, EveryMemberIsChecked) {
  using Item = boost::json::object;
  using F = FakeHelixBroadcast;
  struct Case {
    std::string name;
    std::vector<Item> items;
    std::string error;
  } cases[] = {
      {"one of each",
       {F::Prediction("a", "1", "ACTIVE"), F::Prediction("b", "1", "RESOLVED"),
        F::Prediction("c", "1", "CANCELED")},
       ""},
      {"active and locked",
       {F::Prediction("a", "1", "ACTIVE"), F::Prediction("b", "1", "LOCKED")},
       "multiple open predictions unavailable"},
      {"title of 46",
       {F::Prediction("a", "1", "ACTIVE", std::string(46, 'x'))},
       "prediction identity/state unavailable"},
  };
  for (const Case& c : cases) {
    auto got = decodePredictions(listing(c.items), "1", 20);
    EXPECT_EQ(got ? "" : got.error().Text(), c.error) << c.name;
  }
  struct Change {
    std::string name;
    std::string status;
    std::function<void(Item&)> change;
    std::string error;
  } changes[] = {
      {"locked without locked_at", "LOCKED", [](Item& p) { p["locked_at"] = nullptr; },
       "prediction terminal timestamp unavailable"},
      {"resolved without ended_at", "RESOLVED", [](Item& p) { p.erase("ended_at"); },
       "prediction terminal timestamp unavailable"},
      {"winner not an outcome", "RESOLVED", [](Item& p) { p["winning_outcome_id"] = "o9"; },
       "prediction winner unavailable"},
      {"active with a winner", "ACTIVE", [](Item& p) { p["winning_outcome_id"] = "o1"; },
       "prediction winner unavailable"},
      {"green outcome", "ACTIVE",
       [](Item& p) { p["outcomes"].as_array()[0].as_object()["color"] = "GREEN"; },
       "prediction counts/outcomes unavailable"},
      {"negative users", "ACTIVE",
       [](Item& p) { p["outcomes"].as_array()[0].as_object()["users"] = -1; },
       "prediction counts/outcomes unavailable"},
      {"bad creation time", "ACTIVE", [](Item& p) { p["created_at"] = ""; },
       "prediction creation timestamp unavailable"},
      {"bad lock time", "ACTIVE", [](Item& p) { p["locked_at"] = "soon"; },
       "prediction timestamp unavailable"},
  };
  // Each row builds a prediction in the given status and edits one member. LOCKED needs locked_at,
  // RESOLVED needs ended_at, and a winner must name a listed outcome and is refused while ACTIVE.
  // An outcome colour of GREEN and negative users are refused.
  for (const Change& c : changes) {
    Item p = F::Prediction("a", "1", c.status);
    c.change(p);
    auto got = decodePredictions(listing({p}), "1", 20);
    EXPECT_EQ(got ? "" : got.error().Text(), c.error) << c.name;
  }
}

TEST(DiscoveryPage, OneBadEntrySpoilsThePage) {
  EXPECT_TRUE(
      decodeDiscovery(FakeHelixBroadcast::FollowedPage(0, 100, 250), discoveryKind::kFollowed));
  // The second live item's title, viewers and the page total are read back as decoded.
  auto live = decodeDiscovery(FakeHelixBroadcast::LivePage(0, 3, 3), discoveryKind::kLive);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->items[1].title, "Stream number 1");
  EXPECT_EQ(live->items[1].viewers, 10);
  EXPECT_EQ(live->total, 3);
  struct Case {
    std::string name;
    std::string body;
    discoveryKind kind;
  } cases[] = {
      {"negative viewers",
       R"({"data":[{"user_id":"1","user_login":"a","user_name":"A","viewer_count":-1}]})",
       discoveryKind::kLive},
      {"login with capitals", R"({"data":[{"user_id":"1","user_login":"Ab","user_name":"A"}]})",
       discoveryKind::kChatters},
      {"id not numeric",
       R"({"data":[{"broadcaster_id":"x","broadcaster_login":"a","broadcaster_name":"A"}]})",
       discoveryKind::kFollowed},
      {"cursor of 513 bytes",
       R"({"data":[],"pagination":{"cursor":")" + std::string(513, 'c') + R"("}})",
       discoveryKind::kFollowed},
      {"cursor with a control", R"({"data":[],"pagination":{"cursor":"a\u0001"}})",
       discoveryKind::kFollowed},
      {"negative total", R"({"data":[],"total":-1})", discoveryKind::kFollowed},
      {"101 entries", FakeHelixBroadcast::FollowedPage(0, 101, 200), discoveryKind::kFollowed},
      {"name of 101",
       R"({"data":[{"user_id":"1","user_login":"a","user_name":")" + std::string(101, 'n') +
           R"("}]})",
       discoveryKind::kChatters},
  };
  // Each row holds one bad entry or one bad pagination or total value, and the whole page is
  // refused rather than the entry skipped.
  for (const Case& c : cases) EXPECT_FALSE(decodeDiscovery(c.body, c.kind)) << c.name;
}

// e1 (a space in its name) and e/3 (a slash in its id) are skipped without refusing the page. The
// URL joins base, id, format, theme and scale: e2 gets light, its only theme, and 2.0 over 1.0. e4
// has no themes and falls back to dark; it prefers animated for url but keeps the static URL
// apart.
TEST(EmotePage, SkipsUnusableEmotesAndPicksImages) {
  const std::string body = R"({"data":[
    {"id":"e1","name":"two words","format":["static"],"scale":["1.0"],"theme_mode":["dark"]},
    {"id":"e2","name":"Kappa","format":["static"],"scale":["1.0","2.0"],"theme_mode":["light"]},
    {"id":"e/3","name":"Bad","format":["static"],"scale":["1.0"],"theme_mode":["dark"]},
    {"id":"e4","name":"Dance","format":["static","animated"],"scale":["1.0"],"theme_mode":[]}
  ],"pagination":{"cursor":"next"}})";
  auto page = decodeEmotes(body);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->emotes.size(), 2u);
  EXPECT_EQ(page->after, "next");
  const std::string base(kEmoteImageBase);
  EXPECT_EQ(page->emotes[0].code, "Kappa");
  EXPECT_EQ(page->emotes[0].url, base + "e2/static/light/2.0");
  EXPECT_EQ(page->emotes[0].staticUrl, page->emotes[0].url);
  EXPECT_FALSE(page->emotes[0].animated);
  EXPECT_EQ(page->emotes[1].url, base + "e4/animated/dark/1.0");
  EXPECT_EQ(page->emotes[1].staticUrl, base + "e4/static/dark/1.0");
  EXPECT_TRUE(page->emotes[1].animated);
  // A format given as a string instead of an array refuses the whole page.
  EXPECT_FALSE(decodeEmotes(R"({"data":[{"id":"e","name":"x","format":"static"}]})"));
  // A page of 1000 emotes is accepted and 1001 is refused.
  EXPECT_EQ(decodeEmotes(FakeHelixBroadcast::EmotePage(1000))->emotes.size(), 1000u);
  EXPECT_FALSE(decodeEmotes(FakeHelixBroadcast::EmotePage(1001)));
}

// The page is read without a tree: repeated keys, types, depth and cut texts still decide as
// a tree would.
TEST(EmotePage, ReadsEveryShapeAsATreeWould) {
  // A repeated key takes its last value, so earlier bad values are forgotten: data [e2] then data
  // [] keeps none, and name 7 then "Kappa" keeps the emote. Wrong types that remain, a control in
  // the cursor, an out-of-range number even under an unknown key, and cut or over-closed text
  // refuse the page.
  const std::string e2 = R"({"id":"e2","name":"Kappa"})";
  struct Case {
    std::string body;
    int want;  // emotes kept; -1: refused
  };
  const Case cases[] = {
      {R"({"data":[)" + e2 + R"(],"data":[]})", 0},
      {R"({"data":[1],"data":[)" + e2 + "]}", 1},
      {R"({"data":[{"id":"e2","name":7,"name":"Kappa","format":["animated"],"format":null}]})", 1},
      {R"({"data":[)" + e2 + R"(],"pagination":{"cursor":7},"pagination":{}})", 1},
      {R"({"data":[)" + e2 + R"(],"pagination":{"cursor":"a\u0001"}})", -1},
      {R"({"data":[)" + e2 + R"(],"pagination":[]})", -1},
      {R"({"data":[{"id":"e2","name":"Kappa","scale":["2.0",2]}]})", -1},
      {R"({"data":[{"id":"e2","name":["Kappa"]}]})", -1},
      {R"({"data":[{"id":"e2","name":"Kappa","images":{"x":[1]}}]})", -1},
      {R"({"data":[)" + e2 + R"(],"n":1e999})", -1},
      {R"({"data":[)" + e2, -1},
      {R"({"data":[)" + e2 + "]}}", -1},
      {R"({"data":[)" + e2 + "]", -1},
  };
  for (const Case& c : cases) {
    auto page = decodeEmotes(c.body);
    EXPECT_EQ(page ? static_cast<int>(page->emotes.size()) : -1, c.want) << c.body;
  }
}

TEST(ChatSettings, KeepsOnlyUsableValues) {
  // Serializes the decoded settings so a whole result is compared as text.
  auto settings = [](std::string entry) {
    return boost::json::serialize(
        decodeChatSettings(R"({"data":[{"broadcaster_id":"7",)" + entry + "}]}", "7"));
  };
  // Only usable values are kept. Null, fractional, negative or out-of-range values and a string
  // for a boolean are dropped rather than refusing. The output order does not follow the input
  // order.
  EXPECT_EQ(settings(R"("slow_mode":true,"slow_mode_wait_time":30,"emote_mode":null)"),
            R"({"slow_mode":true,"slow_mode_wait_time":30})");
  EXPECT_EQ(settings(R"("slow_mode_wait_time":1.5)"), "{}");
  EXPECT_EQ(settings(R"("slow_mode_wait_time":-1)"), "{}");
  EXPECT_EQ(settings(R"("follower_mode_duration":129601)"), "{}");
  EXPECT_EQ(settings(R"("follower_mode_duration":129600,"follower_mode":false)"),
            R"({"follower_mode":false,"follower_mode_duration":129600})");
  EXPECT_EQ(settings(R"("subscriber_mode":"yes")"), "{}");
  // A different broadcaster, or a broadcaster id given as a number, yields empty settings.
  EXPECT_TRUE(
      decodeChatSettings(R"({"data":[{"broadcaster_id":"8","slow_mode":true}]})", "7").empty());
  EXPECT_TRUE(
      decodeChatSettings(R"({"data":[{"broadcaster_id":7,"slow_mode":true}]})", "7").empty());
}

// Reading stops at the first malformed id: "1" is kept, "x" and the valid "2" after it are
// dropped, and malformed is set. A body without data is refused.
TEST(Membership, StopsAtTheFirstMalformedID) {
  auto page = decodeMembership(R"({"data":[{"broadcaster_id":"1"},{"broadcaster_id":"x"},)"
                               R"({"broadcaster_id":"2"}],"pagination":{"cursor":"c"}})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->ids, std::vector<std::string>{"1"});
  EXPECT_TRUE(page->malformed);
  EXPECT_FALSE(decodeMembership(R"({"pagination":{}})"));
}

}  // namespace
}  // namespace murlow::auth
