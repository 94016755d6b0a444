/*
 * Tests the parsing and checking of the optional provider services list. Parse takes
 * comma-separated BTTV and 7TV entries, trims spaces around each one (Unicode spaces included),
 * keeps the given order and refuses the whole text with a single message on any fault. Allows is
 * true only for one of the two known names that is present in the list.
 */
#include "providerservices/providers.hpp"

#include <gtest/gtest.h>

namespace murlow::providerservices {
namespace {

TEST(ParseTest, AcceptsUniqueKnownProvidersInOrder) {
  struct Case {
    std::string_view text;
    std::vector<Provider> want;
  };
  const Case cases[] = {
      {"", {}},
      {"BTTV", {"BTTV"}},
      {" BTTV , 7TV ", {"BTTV", "7TV"}},
      {"7TV,\tBTTV", {"7TV", "BTTV"}},
      {"\u00a0BTTV\u3000,\u20077TV", {"BTTV", "7TV"}},
  };
  // Empty text parses to an empty list, not an error.
  for (const Case& c : cases) {
    auto got = Parse(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseTest, RefusesTheWholeText) {
  // Each text breaks one rule: duplicates, the wrong case, unknown names, empty entries, only
  // spaces, no comma between names, or a zero-width character that is not trimmed.
  for (std::string_view text : {"BTTV,BTTV", "bttv", "FFZ", "BTTV,", ",7TV", "BTTV,,7TV", " ",
                                "BTTV 7TV", "BTTV,FFZ", "BTTV\u200b", "\u00a0"}) {
    auto got = Parse(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Text(), "invalid optional provider services; use unique BTTV and/or 7TV");
  }
}

TEST(AllowsTest, NeedsAKnownProviderInTheList) {
  const std::vector<Provider> bttv = {"BTTV"};
  EXPECT_TRUE(Allows(bttv, BTTV));
  EXPECT_FALSE(Allows(bttv, SevenTV));
  // An empty list allows nothing.
  EXPECT_FALSE(Allows({}, BTTV));
  EXPECT_FALSE(Allows(bttv, "bttv"));
  // A list built by hand is no way around the two members.
  EXPECT_FALSE(Allows({"FFZ"}, "FFZ"));
}

}  // namespace
}  // namespace murlow::providerservices
