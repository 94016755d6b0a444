// The readers of single answers: profiles, recordings, usage counts and Twitch's emotes.
#include "metadata/readers.hpp"

#include <gtest/gtest.h>

#include "support/fake_providers.hpp"
#include "support/manual_clock.hpp"

namespace murlow::metadata {
namespace {

using namespace murlow::testing;
using namespace std::chrono_literals;

// Every parse below is checked against this one fixed instant, so the future and skew cases do not
// depend on the real clock.
const core::Clock::TimePoint kNow = ManualClock().Now();  // 2026-01-01T00:00:00Z

// Each case changes one field of the IVR user and the matching field of the expected profile; all
// other fields must still come through unchanged.
TEST(ParseProfileTest, BoundsAndChecksEveryField) {
  struct fieldCase {
    std::string name;
    IvrUserSpec user;
    Profile want;
  };
  // The fraction in createdAt is dropped in good, and the mixed-case colour is kept as given.
  const IvrUserSpec base{.id = "12345",
                         .login = "somebody",
                         .displayName = "SomeBody",
                         .bio = "hi",
                         .logo = "https://cdn.example/logo.png",
                         .chatColor = "#1e90FF",
                         .createdAt = "2015-05-01T12:00:00.123Z",
                         .followers = "1200",
                         .partner = true,
                         .affiliate = false};
  const Profile good{.id = "12345",
                     .login = "somebody",
                     .name = "SomeBody",
                     .bio = "hi",
                     .image = "https://cdn.example/logo.png",
                     .color = "#1e90FF",
                     .created = "2015-05-01T12:00:00Z",
                     .followers = 1200,
                     .partner = true,
                     .affiliate = false};
  // base is taken by value, so each case edits its own copy and leaves base and good untouched.
  auto with = [](auto base, auto change) {
    change(base);
    return base;
  };
  // A field that fails its check becomes empty or unset while the rest of the profile still
  // parses: a bad colour, date, logo or id is cleared, a long bio or name is cut, and an empty
  // display name falls back to the login.
  const std::vector<fieldCase> cases = {
      {"all good", base, good},
      {"colour word", with(base, [](auto& u) { u.chatColor = "blue"; }),
       with(good, [](auto& p) { p.color = ""; })},
      {"five hex digits", with(base, [](auto& u) { u.chatColor = "#12345"; }),
       with(good, [](auto& p) { p.color = ""; })},
      {"long bio", with(base, [](auto& u) { u.bio = std::string(1500, 'b'); }),
       with(good, [](auto& p) { p.bio = std::string(1000, 'b'); })},
      {"bio cut in code points",
       with(base, [](auto& u) { u.bio = std::string(999, 'x') + "\xc3\xa9\xc3\xa9"; }),
       with(good, [](auto& p) { p.bio = std::string(999, 'x') + "\xc3\xa9"; })},
      {"empty name", with(base, [](auto& u) { u.displayName = ""; }),
       with(good, [](auto& p) { p.name = "somebody"; })},
      {"long name", with(base, [](auto& u) { u.displayName = std::string(150, 'N'); }),
       with(good, [](auto& p) { p.name = std::string(100, 'N'); })},
      {"created in the future", with(base, [](auto& u) { u.createdAt = "2027-01-01T00:00:00Z"; }),
       with(good, [](auto& p) { p.created = ""; })},
      {"created unparsable", with(base, [](auto& u) { u.createdAt = "yesterday"; }),
       with(good, [](auto& p) { p.created = ""; })},
      {"negative followers", with(base, [](auto& u) { u.followers = "-1"; }),
       with(good, [](auto& p) { p.followers.reset(); })},
      {"null followers", with(base, [](auto& u) { u.followers = "null"; }),
       with(good, [](auto& p) { p.followers.reset(); })},
      {"insecure logo", with(base, [](auto& u) { u.logo = "http://cdn.example/logo.png"; }),
       with(good, [](auto& p) { p.image = ""; })},
      {"long logo",
       with(base, [](auto& u) { u.logo = "https://cdn.example/" + std::string(2040, 'l'); }),
       with(good, [](auto& p) { p.image = ""; })},
      {"id not digits", with(base, [](auto& u) { u.id = "12a"; }),
       with(good, [](auto& p) { p.id = ""; })},
  };
  // SCOPED_TRACE prints the case name on any failure inside the loop.
  for (const fieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseProfile(IvrUsers({c.user}), "somebody", kNow);
    ASSERT_TRUE(got) << got.error().Text();
    // Profiles are compared through their written JSON, so the test needs no equality operator and
    // also checks the writer's output.
    core::JsonWriter a, b;
    WriteProfile(a, *got);
    WriteProfile(b, c.want);
    EXPECT_EQ(a.TakeText(), b.TakeText());
  }
  // An unset follower count is written as an explicit null rather than being left out.
  core::JsonWriter json;
  WriteProfile(json, with(good, [](auto& p) { p.followers.reset(); }));
  EXPECT_NE(json.TakeText().find(R"("followers":null)"), std::string::npos);
}

// Parsing succeeds only for exactly one user whose login matches the requested login byte for
// byte; duplicates, another login, a different case, an empty list, a bare object, a numeric id
// and non-JSON all get one error text.
TEST(ParseProfileTest, RefusesAnythingButExactlyTheUserAsked) {
  const std::vector<std::string> bad = {
      IvrUsers({{.id = "1", .login = "somebody"}, {.id = "2", .login = "somebody"}}),
      IvrUsers({{.id = "1", .login = "someone"}}),
      IvrUsers({{.id = "1", .login = "SomeBody"}}),
      IvrUsers({}),
      R"({"id":"1","login":"somebody"})",
      R"([{"id":1,"login":"somebody"}])",
      "not json",
  };
  for (const std::string& body : bad) {
    auto got = parseProfile(body, "somebody", kNow);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().Text(), "invalid profile data");
  }
}

// A recording is accepted only when it is an archive of the given user id, has a numeric id, a
// well-formed start time not in the future, and a plausible duration.
TEST(ParseVodTest, AcceptsOnlyPlausibleArchivesOfTheUser) {
  const HelixVideoSpec good{.id = "2000000001",
                            .userID = "12345",
                            .createdAt = "2025-12-31T20:00:00Z",
                            .duration = "1h2m3s"};
  auto with = [&](auto change) {
    HelixVideoSpec v = good;
    change(v);
    return HelixVideos({v});
  };
  auto ok = parseVod(HelixVideos({good}), "12345", kNow);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->start, "2025-12-31T20:00:00Z");
  // The end time is the start plus the parsed duration: 1h2m3s is 3600 + 120 + 3 seconds.
  EXPECT_EQ((*ok)->end, "2025-12-31T21:02:03Z");  // 3723 seconds later
  EXPECT_EQ((*ok)->url, "https://www.twitch.tv/videos/2000000001");

  // Durations that fail to parse ("1d", "1234h") share the timing error, while "90m", "0s", an
  // empty text and "169h" get the duration error; a data member that is not an array, or a bare
  // array, is an invalid response.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {with([](auto& v) { v.type = "highlight"; }), "invalid VOD timing"},
      {with([](auto& v) { v.userID = "999"; }), "invalid VOD timing"},
      {with([](auto& v) { v.createdAt = "2026-01-01T01:00:00Z"; }), "invalid VOD timing"},
      {with([](auto& v) { v.createdAt = "2025-12-31 20:00:00"; }), "invalid VOD timing"},
      {with([](auto& v) { v.id = "v123"; }), "invalid VOD timing"},
      {with([](auto& v) { v.duration = "1d"; }), "invalid VOD timing"},
      {with([](auto& v) { v.duration = "1234h"; }), "invalid VOD timing"},
      {with([](auto& v) { v.duration = "90m"; }), "invalid VOD duration"},
      {with([](auto& v) { v.duration = "0s"; }), "invalid VOD duration"},
      {with([](auto& v) { v.duration = ""; }), "invalid VOD duration"},
      {with([](auto& v) { v.duration = "169h"; }), "invalid VOD duration"},
      {R"({"data":{}})", "invalid VOD response"},
      {"[]", "invalid VOD response"},
  };
  for (const auto& [body, want] : refused) {
    auto got = parseVod(body, "12345", kNow);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().Text(), want) << body;
  }
  // A start four minutes after kNow still passes, while one an hour after is refused above.
  auto soon = parseVod(with([](auto& v) { v.createdAt = "2026-01-01T00:04:00Z"; }), "12345", kNow);
  EXPECT_TRUE(soon && *soon);  // a few minutes of clock skew pass
  // An empty video list succeeds with no recording: having none is not an error.
  auto none = parseVod(HelixVideos({}), "12345", kNow);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The title is cut to 300 bytes rather than refused.
  auto cut = parseVod(with([](auto& v) { v.title = std::string(400, 't'); }), "12345", kNow);
  ASSERT_TRUE(cut && *cut);
  EXPECT_EQ((*cut)->title.size(), 300u);
}

// Counts for the same code add up across every list; entries with a space in the code, an empty
// code or a negative amount are skipped.
TEST(ParseUsageTest, SumsCodesAcrossListsWithinBounds) {
  auto got = parseUsage(SeStats({{"twitchEmotes", {{"Kappa", 10}, {"bad code", 4}, {"Neg", -1}}},
                                 {"bttvEmotes", {{"Kappa", 5}, {"catJAM", 9007199254740991}}},
                                 {"sevenTVEmotes", {{"catJAM", 1}, {"", 3}}}}));
  ASSERT_TRUE(got);
  // catJAM's 9007199254740991 plus 1 still comes out as 9007199254740991, so the sum is held at
  // that ceiling instead of growing.
  EXPECT_EQ(*got, (usageCounts{{"Kappa", 15}, {"catJAM", 9007199254740991}}));

  // Two lists of the same 5000 codes give 5000 distinct codes, which are capped at 4096 entries.
  std::vector<std::pair<std::string, std::int64_t>> many;
  for (int i = 0; i < 5000; ++i) many.emplace_back(fmt::format("c{}", i), 1);
  auto capped = parseUsage(SeStats({{"twitchEmotes", many}, {"ffzEmotes", many}}));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 4096u);
  // c0 appears in both lists, so its count is 1 + 1.
  EXPECT_EQ(capped->at("c0"), 2);

  // Null, an array or non-JSON refuse the whole answer.
  for (const char* body : {"null", "[]", "nope"}) {
    auto bad = parseUsage(body);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "invalid usage data");
  }
  // A fractional amount fails the whole answer with its own error text rather than dropping that
  // one entry.
  auto entries = parseUsage(R"({"ffzEmotes":[{"emote":"a","amount":1.5}]})");
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().Text(), "invalid usage entries");
}

// Twitch addresses use the animated path for animated emotes and the static path otherwise; the
// still address always uses the static path.
TEST(AddTwitchTest, AnimatedFormatsGetAnimatedAddresses) {
  EmoteSet set{"Twitch", "global"};
  // An id containing a slash and a name containing a line break are dropped, leaving two emotes.
  ASSERT_TRUE(addTwitch(set, HelixEmotes({{.id = "25", .name = "Kappa"},
                                          {.id = "emotesv2_x", .name = "Moving", .animated = true},
                                          {.id = "bad/id", .name = "Bad"},
                                          {.id = "26", .name = "Line\nbreak"}})));
  ASSERT_EQ(set.emotes.size(), 2u);
  EXPECT_EQ(set.emotes.at("Moving").url,
            "https://static-cdn.jtvnw.net/emoticons/v2/emotesv2_x/animated/dark/2.0");
  EXPECT_EQ(set.emotes.at("Moving").staticUrl,
            "https://static-cdn.jtvnw.net/emoticons/v2/emotesv2_x/static/dark/2.0");
  EXPECT_TRUE(set.emotes.at("Moving").animated);
  EXPECT_EQ(set.emotes.at("Kappa").url,
            "https://static-cdn.jtvnw.net/emoticons/v2/25/static/dark/2.0");

  // 10001 entries are refused as a whole rather than cut down.
  EXPECT_EQ(addTwitch(set, HelixEmotes(ManyHelixEmotes("x", 10001))).error().Text(),
            "native catalog too large");
  // A numeric id makes the catalog invalid.
  EXPECT_EQ(addTwitch(set, R"({"data":[{"id":1}]})").error().Text(), "invalid native catalog");
}

// formatTime always writes whole seconds in UTC with a trailing Z, so the round trip shows the
// parsed instant.
TEST(ParseTimeTest, ReadsTheForms) {
  EXPECT_EQ(formatTime(*parseTime("2025-12-31T20:00:00Z")), "2025-12-31T20:00:00Z");
  // The +02:00 offset is subtracted and the half second dropped.
  EXPECT_EQ(formatTime(*parseTime("2025-12-31T22:00:00.5+02:00")), "2025-12-31T20:00:00Z");
  // Refused: a day that does not exist, hour 24, no zone, lowercase T and Z, and a dot with no
  // digits after it.
  for (const char* bad : {"2025-02-30T00:00:00Z", "2025-12-31T24:00:00Z", "2025-12-31T20:00:00",
                          "2025-12-31t20:00:00z", "2025-12-31T20:00:00.Z"}) {
    EXPECT_FALSE(parseTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace murlow::metadata
