// Reading the providers' catalogs: what a good catalog gives, and every fault that rejects one.
#include "cosmetics/catalog.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/fake_cosmetics.hpp"

namespace murlow::cosmetics {
namespace {

using testing::ChatterinoBadgeSpec;
using testing::ChatterinoCatalog;
using testing::ChatterinoImage;
using testing::FfzBadgeSpec;
using testing::FfzCatalog;
using testing::FfzImage;

// Of gives indices into c.list, mapped back to titles in the order Of returns them.
std::vector<std::string> titles(const Catalog& c, const std::string& id) {
  std::vector<std::string> out;
  for (std::uint8_t i : c.Of(id)) out.push_back(c.list[i].title);
  return out;
}

// `count` FFZ badges numbered from 1, held by nobody.
std::vector<FfzBadgeSpec> ffzBadges(std::size_t count) {
  std::vector<FfzBadgeSpec> out;
  // Ids start at 1 because id 0 is rejected as an invalid FFZ ID.
  for (std::size_t n = 1; n <= count; ++n) {
    out.push_back({.id = static_cast<std::int64_t>(n), .title = fmt::format("Badge {}", n)});
  }
  return out;
}

TEST(ParseCatalogTest, ReadsFfzCatalog) {
  auto badges = ffzBadges(2);
  badges[0].title = "Developer";
  badges[0].users = {"11148817", "22484632"};
  badges[1].title = "Supporter";
  badges[1].users = {"22484632"};
  // Developer has no urls of its own and is expected with FfzImage(1, 2), while Supporter's only
  // listed image is taken.
  badges[1].urls = {{"1", FfzImage(2, 1)}};  // no scale 2: scale 1 serves
  auto c = parseCatalog("FFZ", FfzCatalog(badges));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->list, (std::vector<Badge>{{"FFZ", FfzImage(1, 2), "Developer"},
                                         {"FFZ", FfzImage(2, 1), "Supporter"}}));
  EXPECT_EQ(titles(*c, "22484632"), (std::vector<std::string>{"Developer", "Supporter"}));
  EXPECT_EQ(titles(*c, "11148817"), (std::vector<std::string>{"Developer"}));
  // A user in no badge gets an empty result.
  EXPECT_TRUE(c->Of("1").empty());
}

// Numbers are user IDs by their digits; entries that are no user ID are skipped but counted.
TEST(ParseCatalogTest, ReadsChatterinoCatalog) {
  // raw_users entries go in as JSON text, and users entries as JSON strings. Empty, negative and
  // non-digit strings are skipped, as are fractions, null, booleans, objects and lists. The
  // 30-digit number is kept as an ID.
  auto c =
      parseCatalog("Chatterino", ChatterinoCatalog({
                                     {.tooltip = "Chatterino Developer",
                                      .image1 = ChatterinoImage("dev", 1),
                                      .image2 = ChatterinoImage("dev", 2),
                                      .users = {"11148817", "abc", "", "-1"},
                                      .raw_users = {"22484632", "1.5", "null", "true", "{\"id\":1}",
                                                    "[3]", "123456789012345678901234567890"}},
                                     {.tooltip = "Chatterino Top donator",
                                      .image1 = "//fourtf.com/chatterino/badges/top/1x.png",
                                      .users = {"22484632"}},
                                 }));
  ASSERT_TRUE(c) << c.error().Text();
  // image2 is preferred over image1, and the protocol-relative image1 of the second badge gains
  // https:.
  EXPECT_EQ(c->list,
            (std::vector<Badge>{{"Chatterino", ChatterinoImage("dev", 2), "Chatterino Developer"},
                                {"Chatterino", "https://fourtf.com/chatterino/badges/top/1x.png",
                                 "Chatterino Top donator"}}));
  EXPECT_EQ(titles(*c, "11148817"), (std::vector<std::string>{"Chatterino Developer"}));
  EXPECT_EQ(titles(*c, "22484632"),
            (std::vector<std::string>{"Chatterino Developer", "Chatterino Top donator"}));
  EXPECT_EQ(titles(*c, "123456789012345678901234567890"),
            (std::vector<std::string>{"Chatterino Developer"}));
  // Three distinct users remain: two from the strings and raw numbers, and the 30-digit one.
  EXPECT_EQ(c->users.size(), 3u);
}

// Members outside the format, and the other provider's members, are not looked at.
TEST(ParseCatalogTest, IgnoresMembersItDoesNotUse) {
  // Unknown members of any type are skipped. Only urls key "1" is usable here, since a badge with
  // only key "4" fails in the no-image case below.
  auto ffz = parseCatalog(
      "FFZ",
      R"({"badges":[{"id":5,"title":"Bot","urls":{"1":"https://x.test/1","4":"https://x.test/4"},)"
      R"("tooltip":7,"users":{"a":[]},"image1":false,"extra":[{"deep":[1,{"x":null}]}]}],)"
      R"("users":{"5":["42"]},"default_badges":{"1":[1]},"more":null})");
  ASSERT_TRUE(ffz) << ffz.error().Text();
  EXPECT_EQ(titles(*ffz, "42"), (std::vector<std::string>{"Bot"}));

  auto chatterino = parseCatalog(
      "Chatterino",
      R"({"badges":[{"tooltip":"T","image2":"https://x.test/2","image3":"https://x.test/3",)"
      R"("id":"not used","title":5,"urls":[]}],"users":{"any":{"thing":1}}})");
  ASSERT_TRUE(chatterino) << chatterino.error().Text();
  // image3 is ignored and image2 is used.
  EXPECT_EQ(chatterino->list[0].url, "https://x.test/2");

  // A provider name the reader has no format for fails only once there is a badge.
  EXPECT_TRUE(parseCatalog("7TV", R"({"badges":[]})"));
}

// The largest catalog that is still accepted, every bound at once.
TEST(ParseCatalogTest, AcceptsEachBoundAtItsLimit) {
  // Every limit is reached at once: kMaxBadges badges, a title of exactly kMaxTitleBytes, and user
  // 7 holding kMaxUserBadges badges.
  auto badges = ffzBadges(kMaxBadges);
  badges[0].title = std::string(kMaxTitleBytes, 't');
  for (std::size_t n = 0; n < kMaxUserBadges; ++n) badges[n].users = {"7"};
  auto c = parseCatalog("FFZ", FfzCatalog(badges));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->list.size(), kMaxBadges);
  EXPECT_EQ(c->Of("7").size(), kMaxUserBadges);

  // Half of kMaxAssignments users with two badges each gives exactly kMaxAssignments assignments.
  auto full = parseCatalog("FFZ", testing::LargeFfzCatalog(kMaxAssignments / 2, 2));
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->users.size(), kMaxAssignments / 2);
  for (std::size_t n = 0; n < kMaxAssignments / 2; ++n) {
    ASSERT_EQ(full->Of(testing::LargeCatalogUser(n)).size(), 2u) << n;
  }
  // The first user index past those built is absent.
  EXPECT_TRUE(full->Of(testing::LargeCatalogUser(kMaxAssignments / 2)).empty());
}

struct BadCase {
  std::string name;
  std::string provider;
  std::string data;
  // Points at the expected error, which is matched with Is rather than by text.
  const core::Error* want;
};

// Builds count valid users plus two raw entries that are skipped but still counted. With
// kMaxAssignments - 1 users, that makes kMaxAssignments + 1 entries.
std::string stringOfUsers(std::size_t count) {
  std::vector<std::string> users;
  for (std::size_t n = 0; n < count; ++n) users.push_back(testing::LargeCatalogUser(n));
  return ChatterinoCatalog({{.tooltip = "T",
                             .image1 = ChatterinoImage("t", 1),
                             .users = users,
                             .raw_users = {"null", "\"x\""}}});
}

std::vector<BadCase> badCases() {
  // Malformed structure of any kind gives ErrInvalidCatalog. A bad or missing FFZ id gives
  // ErrInvalidFFZID, a bad badge field ErrInvalidBadge, a bad image ErrInvalidImage, and an FFZ
  // users key naming no badge, or a key like "01", ErrUnknownBadge.
  std::vector<BadCase> cases = {
      {"malformed JSON", "FFZ", R"({"badges":[)", &ErrInvalidCatalog},
      {"data after the value", "FFZ", R"({"badges":[]} {})", &ErrInvalidCatalog},
      {"no badges list", "FFZ", R"({"users":{}})", &ErrInvalidCatalog},
      {"null badges", "Chatterino", R"({"badges":null})", &ErrInvalidCatalog},
      {"badges not a list", "Chatterino", R"({"badges":{}})", &ErrInvalidCatalog},
      {"not an object", "FFZ", R"([{"badges":[]}])", &ErrInvalidCatalog},
      {"badge not an object", "FFZ", R"({"badges":[1]})", &ErrInvalidCatalog},
      {"FFZ id as text", "FFZ", R"({"badges":[{"id":"1","title":"T"}]})", &ErrInvalidCatalog},
      {"FFZ id a fraction", "FFZ", R"({"badges":[{"id":1.5,"title":"T"}]})", &ErrInvalidCatalog},
      {"FFZ title a number", "FFZ", R"({"badges":[{"id":1,"title":1}]})", &ErrInvalidCatalog},
      {"FFZ image not text", "FFZ", R"({"badges":[{"id":1,"title":"T","urls":{"4":4}}]})",
       &ErrInvalidCatalog},
      {"FFZ users list an object", "FFZ", R"({"badges":[],"users":{"1":{}}})", &ErrInvalidCatalog},
      {"Chatterino users not a list", "Chatterino",
       R"({"badges":[{"tooltip":"T","image1":"https://x.test/1","users":"1"}]})",
       &ErrInvalidCatalog},
      {"Chatterino users map a list", "Chatterino", R"({"badges":[],"users":[]})",
       &ErrInvalidCatalog},
      {"FFZ id 0", "FFZ", R"({"badges":[{"id":0,"title":"T"}]})", &ErrInvalidFFZID},
      {"FFZ id negative", "FFZ", R"({"badges":[{"id":-4,"title":"T"}]})", &ErrInvalidFFZID},
      {"FFZ id missing", "FFZ", R"({"badges":[{"title":"T"}]})", &ErrInvalidFFZID},
      {"unknown provider", "7TV", R"({"badges":[{"id":1,"title":"T"}]})", &ErrUnknownProvider},
      {"repeated FFZ id", "FFZ", FfzCatalog({{.id = 2, .title = "A"}, {.id = 2, .title = "B"}}),
       &ErrInvalidBadge},
      {"repeated Chatterino image", "Chatterino",
       ChatterinoCatalog(
           {{.tooltip = "A", .image1 = "https://x.test/1", .image2 = "https://x.test/2"},
            {.tooltip = "B", .image2 = "https://x.test/2"}}),
       &ErrInvalidBadge},
      {"empty title", "FFZ", FfzCatalog({{.id = 1, .title = ""}}), &ErrInvalidBadge},
      {"title over 200 bytes", "FFZ", FfzCatalog({{.id = 1, .title = std::string(201, 't')}}),
       &ErrInvalidBadge},
      {"Chatterino without tooltip", "Chatterino",
       R"({"badges":[{"image1":"https://x.test/1","users":[]}]})", &ErrInvalidBadge},
      {"http image", "FFZ",
       FfzCatalog({{.id = 1, .title = "T", .urls = {{"2", "http://x.test/2"}}}}), &ErrInvalidImage},
      {"image with user information", "Chatterino",
       ChatterinoCatalog({{.tooltip = "T", .image1 = "https://me@x.test/1"}}), &ErrInvalidImage},
      {"no image", "FFZ", FfzCatalog({{.id = 1, .title = "T", .urls = {{"4", FfzImage(1, 4)}}}}),
       &ErrInvalidImage},
      {"FFZ reference to no badge", "FFZ", FfzCatalog(ffzBadges(1), {{"99", {"42"}}}),
       &ErrUnknownBadge},
      {"FFZ reference with a leading zero", "FFZ", FfzCatalog(ffzBadges(1), {{"01", {}}}),
       &ErrUnknownBadge},
      {"FFZ user not digits", "FFZ", R"({"badges":[{"id":1,"title":"T"}],"users":{"1":["abc"]}})",
       &ErrInvalidUserID},
      {"FFZ user of 33 digits", "FFZ",
       fmt::format(R"({{"badges":[],"users":{{"1":[{}]}}}})", std::string(33, '9')),
       &ErrInvalidUserID},
      {"FFZ user negative", "FFZ", R"({"badges":[],"users":{"1":[-5]}})", &ErrInvalidUserID},
      {"FFZ user a fraction", "FFZ", R"({"badges":[],"users":{"1":[1.5]}})", &ErrInvalidUserID},
      {"FFZ user null", "FFZ", R"({"badges":[],"users":{"1":[null]}})", &ErrInvalidUserID},
      {"FFZ user a list", "FFZ", R"({"badges":[],"users":{"1":[[1]]}})", &ErrInvalidUserID},
      {"over 100,000 FFZ assignments", "FFZ", testing::LargeFfzCatalog(kMaxAssignments / 2 + 1, 2),
       &ErrTooManyAssignments},
      // 99,999 users and two entries that are skipped still count.
      {"over 100,000 Chatterino entries", "Chatterino", stringOfUsers(kMaxAssignments - 1),
       &ErrTooManyAssignments},
  };

  auto many = ffzBadges(kMaxBadges + 1);
  // One badge over kMaxBadges fails the whole catalog, not that badge.
  cases.push_back({"129 badges", "FFZ", FfzCatalog(many), &ErrInvalidCatalog});

  std::map<std::string, std::vector<std::string>> keys;
  // Each users key maps to an empty list, so only the key count exceeds its limit.
  for (std::size_t n = 1; n <= kMaxUserKeys + 1; ++n) keys[std::to_string(n)] = {};
  cases.push_back({"129 FFZ user keys", "FFZ", FfzCatalog({}, keys), &ErrInvalidCatalog});
  std::string chatterinoKeys = R"({"badges":[],"users":{)";
  for (std::size_t n = 1; n <= kMaxUserKeys + 1; ++n) {
    // Writes a comma before every key but the first, giving "1":0,"2":0 and so on.
    chatterinoKeys += fmt::format(R"({}"{}":0)", n == 1 ? "" : ",", n);
  }
  cases.push_back(
      {"129 Chatterino user keys", "Chatterino", chatterinoKeys + "}}", &ErrInvalidCatalog});

  auto nine = ffzBadges(kMaxUserBadges + 1);
  // One badge past kMaxUserBadges, all held by user 42.
  for (auto& b : nine) b.users = {"42"};
  cases.push_back(
      {"nine FFZ badges for one user", "FFZ", FfzCatalog(nine), &ErrInvalidAssignments});
  // Faults are found in badge order, whichever kind comes first.
  auto ninthThenImage = nine;
  ninthThenImage.push_back({.id = 99, .title = "T", .urls = {{"2", "http://x.test/2"}}});
  cases.push_back({"ninth badge before a bad image", "FFZ", FfzCatalog(ninthThenImage),
                   &ErrInvalidAssignments});
  auto imageThenNinth = nine;
  // The bad image is on the fifth badge, before the ninth assignment, so the image fault is
  // reported.
  imageThenNinth[4].urls = {{"2", "http://x.test/2"}};
  cases.push_back(
      {"bad image before a ninth badge", "FFZ", FfzCatalog(imageThenNinth), &ErrInvalidImage});
  // Oversized inputs are rejected with the error of their kind, not as malformed JSON.
  cases.push_back({"title of 1 MiB", "FFZ",
                   FfzCatalog({{.id = 1, .title = std::string(1 << 20, 't')}}), &ErrInvalidBadge});
  cases.push_back({"image of 1 MiB", "Chatterino",
                   ChatterinoCatalog(
                       {{.tooltip = "T", .image1 = "https://x.test/" + std::string(1 << 20, 'i')}}),
                   &ErrInvalidImage});
  std::vector<ChatterinoBadgeSpec> nineChatterino;
  for (std::size_t n = 0; n <= kMaxUserBadges; ++n) {
    nineChatterino.push_back(
        {.tooltip = "T", .image1 = ChatterinoImage(std::to_string(n), 1), .raw_users = {"42"}});
  }
  cases.push_back({"nine Chatterino badges for one user", "Chatterino",
                   ChatterinoCatalog(nineChatterino), &ErrInvalidAssignments});
  return cases;
}

TEST(ParseCatalogTest, RejectsFaultyCatalogs) {
  for (const BadCase& c : badCases()) {
    SCOPED_TRACE(c.name);
    auto got = parseCatalog(c.provider, c.data);
    // ASSERT stops the case before error() could be read from a success.
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Text();
  }
}

TEST(ImageTest, KeepsHttpsImagesInPrintedForm) {
  const std::string longPath = "https://x.test/" + std::string(kMaxImageBytes - 15, 'a');
  ASSERT_EQ(longPath.size(), kMaxImageBytes);
  // Accepted forms are printed with a lower-case https scheme, and protocol-relative ones gain
  // https:. Ports, percent escapes, queries and fragments are kept.
  const std::vector<std::pair<std::string, std::string>> good = {
      {FfzImage(1, 2), FfzImage(1, 2)},
      {"//cdn.x.test/a.png", "https://cdn.x.test/a.png"},
      {"HTTPS://cdn.x.test/a.png?v=2#f", "https://cdn.x.test/a.png?v=2#f"},
      {"https://cdn.x.test:8443/a%20b.png", "https://cdn.x.test:8443/a%20b.png"},
      {longPath, longPath},
  };
  for (const auto& [in, want] : good) {
    SCOPED_TRACE(in);
    auto got = image(in);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
  for (const std::string& in : {
           // Rejected forms include one byte over the limit, any scheme but https, user
           // information even when empty, an empty host, a missing //, whitespace or line breaks
           // anywhere, a bare path and empty text.
           longPath + "a",
           std::string("http://cdn.x.test/a.png"),
           std::string("ftp://cdn.x.test/a.png"),
           std::string("https://me@cdn.x.test/a.png"),
           std::string("https://me:pw@cdn.x.test/a.png"),
           std::string("https://@cdn.x.test/a.png"),
           std::string("https:///a.png"),
           std::string("https:a.png"),
           std::string("https://cdn.x.test/a b.png"),
           std::string("https://cdn.x.test/a\tb.png"),
           std::string("https://cdn.x.test/a.png\r"),
           std::string("https://cdn.x.test/a.png\n"),
           std::string("/a.png"),
           std::string("//"),
           std::string(""),
       }) {
    SCOPED_TRACE(in);
    auto got = image(in);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrInvalidImage));
  }
}

}  // namespace
}  // namespace murlow::cosmetics
