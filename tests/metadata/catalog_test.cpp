// The catalog builders on single answers: which entries each keeps and how it writes them.
#include "metadata/catalog.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/fake_providers.hpp"

namespace murlow::metadata {
namespace {

using namespace murlow::testing;

// Parses the text with Boost.JSON and lets a parse error escape, so each answer written in these
// tests must be valid JSON.
boost::json::value json(const std::string& text) {
  return boost::json::parse(text);
}

// Each pair is an input and the address safeImage should return; an empty result means the address
// was refused.
TEST(SafeImageTest, KeepsOnlyHttpsAddressesWithoutUserInformation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://cdn.example/emote/1", "https://cdn.example/emote/1"},
      {"//cdn.example/emote/1", "https://cdn.example/emote/1"},
      {"HTTPS://CDN.Example/a/./b/../c", "https://cdn.example/a/c"},
      {"http://cdn.example/emote/1", ""},
      {"https://user:pw@cdn.example/x", ""},
      {"https://user@cdn.example/x", ""},
      {"https:///nohost", ""},
      {"javascript:alert(1)", ""},
      {"/relative/path", ""},
      {"https://cdn.example/a b", ""},
      {"", ""},
  };
  // The input is streamed into the failure message so a broken case names itself.
  for (const auto& [in, want] : cases) EXPECT_EQ(safeImage(in), want) << in;
}

// first scans in order and returns the first non-empty text; when every text is empty it returns
// empty rather than failing.
TEST(FirstTest, TakesTheFirstNonEmptyText) {
  EXPECT_EQ(first({"", "b", "c"}), "b");
  EXPECT_EQ(first({"", ""}), "");
}

// Of six entries two survive: the two with the unsafe data flag value are dropped whatever other
// bits they carry, as are the id containing a space and the empty name.
TEST(Add7Test, SkipsUnsafeAndKeepsUnlistedAndZeroWidth) {
  EmoteSet set{"7TV", "global"};
  // flags = 1 on "Listed" is what makes it zero-width in the asserts below; "Hidden" only changes
  // listed, so it keeps zeroWidth false.
  auto answer = json(SevenSet("g", {{.id = "a1", .name = "Listed", .flags = 1, .animated = true},
                                    {.id = "a2", .name = "Hidden", .listed = false},
                                    {.id = "a3", .name = "Unsafe", .dataFlags = 16777216},
                                    {.id = "a4", .name = "AlsoUnsafe", .dataFlags = 16777216 | 2},
                                    {.id = "bad id", .name = "BadID"},
                                    {.id = "a5", .name = ""}}));
  // add7 takes the emotes array itself, not the whole set answer.
  ASSERT_TRUE(add7(set, answer.at("emotes")));
  ASSERT_EQ(set.emotes.size(), 2u);
  const Emote& listed = set.emotes.at("Listed");
  EXPECT_FALSE(listed.unlisted);
  EXPECT_TRUE(listed.zeroWidth);
  EXPECT_TRUE(listed.animated);
  EXPECT_EQ(listed.url, "https://cdn.7tv.app/emote/a1/2x.webp");
  EXPECT_EQ(listed.staticUrl, "https://cdn.7tv.app/emote/a1/2x_static.webp");
  // An unlisted entry is kept and marked, not dropped.
  EXPECT_TRUE(set.emotes.at("Hidden").unlisted);
  EXPECT_FALSE(set.emotes.at("Hidden").zeroWidth);
  // A flags value given as a string fails the whole call rather than skipping the entry.
  EXPECT_FALSE(add7(set, json(R"([{"id":"x","name":"y","flags":"1"}])")));
  // An object where an array is expected is refused.
  EXPECT_FALSE(add7(set, json(R"({"id":"x"})")));
  // A null emotes member counts as nothing to add and succeeds.
  EXPECT_TRUE(add7(set, json("null")));
}

// An entry is animated when its image type is "gif" or when it is marked animated; an empty id
// drops the entry, leaving three.
TEST(AddBTest, AGifIsAnimated) {
  EmoteSet set{"BTTV", "global"};
  ASSERT_TRUE(addB(set, json(BttvEmotes({{.id = "b1", .code = "catJAM", .imageType = "gif"},
                                         {.id = "b2", .code = "still"},
                                         {.id = "b3", .code = "moving", .animated = true},
                                         {.id = "", .code = "noid"}}))));
  ASSERT_EQ(set.emotes.size(), 3u);
  EXPECT_TRUE(set.emotes.at("catJAM").animated);
  EXPECT_FALSE(set.emotes.at("still").animated);
  EXPECT_TRUE(set.emotes.at("moving").animated);
  // BTTV addresses are built from the id: the 2x image, with static/ inserted before the size for
  // the still one.
  EXPECT_EQ(set.emotes.at("still").url, "https://cdn.betterttv.net/emote/b2/2x");
  EXPECT_EQ(set.emotes.at("still").staticUrl, "https://cdn.betterttv.net/emote/b2/static/2x");
}

// Both sets hold a "Same"; the address asserted is the one from set "10". Animation is kept only
// when the animated address passes safeImage.
TEST(AddFTest, LaterSetsWinAndAnimationNeedsASafeAddress) {
  EmoteSet set{"FFZ", "global"};
  auto answer = json(FfzSets(
      {{"10", {{.id = 1, .name = "Same", .urls = {{"1", "https://cdn.frankerfacez.com/later/1"}}}}},
       {"9",
        {{.id = 2, .name = "Same"},
         {.id = 3, .name = "Moving", .animated = {{"2", "//cdn.frankerfacez.com/moving/2"}}},
         {.id = 4, .name = "BadMoving", .animated = {{"1", "http://cdn.frankerfacez.com/m/1"}}},
         {.id = 5, .name = "NoStill", .urls = {{"1", "http://insecure/1"}}}}}}));
  ASSERT_TRUE(addF(set, answer));
  // Set "9"'s "Same" carries only the fake's default image, so this address shows which entry
  // replaced which.
  EXPECT_EQ(set.emotes.at("Same").url, "https://cdn.frankerfacez.com/later/1");
  const Emote& moving = set.emotes.at("Moving");
  EXPECT_TRUE(moving.animated);
  EXPECT_EQ(moving.url, "https://cdn.frankerfacez.com/moving/2");
  // "Moving" gave only an animated address, so its still image is the fake's default for id 3 at
  // size 2.
  EXPECT_EQ(moving.staticUrl, FfzEmoteImage(3, 2));
  // An http animated address is refused, so the emote stays but is not animated.
  EXPECT_FALSE(set.emotes.at("BadMoving").animated);
  // With no safe still image the emote is left out altogether.
  EXPECT_EQ(set.emotes.count("NoStill"), 0u);
}

// Sizes are tried in turn and the first one whose address survives is used: the size-2 moderator
// address is too long, the size-2 vip address has a space, and the vip address at size 4 is
// protocol-relative and comes back as https.
TEST(FfzRoleBadgesTest, TakesTheFirstUsableSizeOfEachRole) {
  const std::string longAddress = "https://cdn.frankerfacez.com/" + std::string(2048, 'a');
  auto badges = ffzRoleBadges(json(FfzRoom(
      "c", {{"2", longAddress}, {"1", "https://cdn.frankerfacez.com/mod/1"}, {"4", "https://x/4"}},
      {{"2", "https://cdn.frankerfacez.com/vip 2"}, {"4", "//cdn.frankerfacez.com/vip/4"}}, {})));
  ASSERT_EQ(badges.size(), 2u);
  EXPECT_EQ(badges.at("moderator").url, "https://cdn.frankerfacez.com/mod/1");
  EXPECT_EQ(badges.at("moderator").title, "Moderator");
  EXPECT_EQ(badges.at("vip").url, "https://cdn.frankerfacez.com/vip/4");
  EXPECT_EQ(badges.at("vip").description, "FFZ artwork for native Twitch vip badge");
  // A role whose only address is http yields no badge, leaving the map empty.
  EXPECT_TRUE(ffzRoleBadges(json(FfzRoom("c", {{"1", "http://x/1"}}, {}, {}))).empty());
}

// The second addBadges call plays the channel answer; a version it repeats replaces the earlier
// one, while versions it leaves out stay.
TEST(AddBadgesTest, ChannelVersionsReplaceGlobalOnes) {
  BadgeSets badges;
  ASSERT_TRUE(addBadges(
      badges, json(IvrBadges({{"subscriber",
                               {{.id = "0", .title = "Sub", .image2x = "https://g/0"},
                                {.id = "3", .title = "Sub 3", .image2x = "https://g/3"}}},
                              {"vip", {{.id = "1", .title = "VIP", .image2x = "http://g/1"}}}}))));
  // image2x is empty here, so the url falls back to the https image1x.
  ASSERT_TRUE(addBadges(
      badges,
      json(IvrBadges(
          {{"subscriber",
            {{.id = "0", .title = "Channel sub", .image2x = "", .image1x = "https://c/0"}}}}))));
  EXPECT_EQ(badges.at("subscriber").at("0").url, "https://c/0");
  EXPECT_EQ(badges.at("subscriber").at("0").title, "Channel sub");
  EXPECT_EQ(badges.at("subscriber").at("3").url, "https://g/3");
  // The vip set stays as a key but holds no versions, because its only version was dropped.
  EXPECT_TRUE(badges.at("vip").empty());  // its only image was not https
  // A numeric set_id makes the whole answer refused.
  EXPECT_FALSE(addBadges(badges, json(R"([{"set_id":1}])")));
}

// Codes with tabs or spaces, codes longer than 100 bytes and entries whose url is too long are
// removed; 100 bytes is still allowed.
TEST(BoundTest, DropsUnusableCodesAndAddresses) {
  EmoteSet set{"BTTV", "channel"};
  for (const std::string& code :
       {std::string("ok"), std::string("tab\tcode"), std::string("sp ace"), std::string(101, 'x'),
        std::string(100, 'y')}) {
    set.emotes[code] = Emote{.code = code, .url = "https://a", .staticUrl = "https://a"};
  }
  set.emotes["longurl"] = Emote{
      .code = "longurl", .url = "https://a/" + std::string(2048, 'u'), .staticUrl = "https://a"};
  // bound returns false here, where it had to remove entries.
  EXPECT_FALSE(bound(set));
  std::vector<std::string> kept;
  for (const auto& [code, e] : set.emotes) kept.push_back(code);
  // Only "ok" and the 100-byte code remain, seen in the set's iteration order.
  EXPECT_EQ(kept, (std::vector<std::string>{"ok", std::string(100, 'y')}));
}

}  // namespace
}  // namespace murlow::metadata
