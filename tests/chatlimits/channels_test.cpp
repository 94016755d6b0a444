/*
 * Tests Parse, which turns a comma-separated channel list into lower-cased, trimmed names, drops
 * repeats while keeping first-seen order, and refuses a list with too many pieces or any piece
 * that is not a valid name. The count check comes before name checks: "a,b,," with a limit of 3
 * has four pieces and gets the count message rather than the invalid-name one.
 */
#include "chatlimits/channels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murlow::chatlimits {
namespace {

// Joins `times` copies with a comma between each pair and none at the ends, so repeat("ab", 3) is
// "ab,ab,ab", three pieces for Parse to count.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += std::string(i ? "," : "") + std::string(piece);
  return out;
}

// Names come back in first-seen order: in "b,a,B" the later B lower-cases to a repeat of b, so the
// result is b then a. A 25-character name is accepted, and 24 repeated pieces fit under a limit of
// 30.
TEST(ParseTest, NormalisesTheList) {
  struct Case {
    std::string raw;
    int limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Abc, abc ,def", 3, {"abc", "def"}},
      {" a , a ", 2, {"a"}},
      {"b,a,B", 3, {"b", "a"}},
      {"a_1,Z9", 24, {"a_1", "z9"}},
      {std::string(25, 'x'), 1, {std::string(25, 'x')}},
      {repeat("ab", 24), 30, {"ab"}},
      // Lower-casing and trimming know Unicode: the Kelvin sign and the dotted capital I
      // lower-case into the name alphabet; no-break and ideographic spaces are white space.
      {"\xE2\x84\xAA"
       "appa,\xC4\xB0"
       "d",
       2,
       {"kappa", "id"}},
      {"\xC2\xA0"
       "abc\t,\xE3\x80\x80"
       "def\r\n",
       2,
       {"abc", "def"}},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.raw, c.limit);
    ASSERT_TRUE(got) << c.raw << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.raw;
  }
}

// Twenty-five pieces are refused under a limit of 30 while twenty-four pass, so a piece count
// above 24 is refused whatever the limit, yet the message still names the limit. A 26-character
// name is refused where 25 passed.
TEST(ParseTest, Refusals) {
  struct Case {
    std::string raw;
    int limit;
    std::string want;
  };
  const Case cases[] = {
      // Pieces are counted before trimming and before repeats are dropped.
      {"a,b,c,d", 3, "choose at most 3 workspace channels"},
      {"a,a,a,a", 3, "choose at most 3 workspace channels"},
      {repeat("ab", 25), 30, "choose at most 30 workspace channels"},
      {"a,b,,", 3, "choose at most 3 workspace channels"},
      {"a", 0, "choose at most 0 workspace channels"},
      {"a,,b", 3, "invalid channel name"},
      {"", 3, "invalid channel name"},
      {" ", 3, "invalid channel name"},
      {"a,", 3, "invalid channel name"},
      {"a b", 3, "invalid channel name"},
      {"a-b", 3, "invalid channel name"},
      {"#abc", 3, "invalid channel name"},
      {std::string(26, 'x'), 3, "invalid channel name"},
      {"\xC3\xA9t\xC3\xA9", 3, "invalid channel name"},
      {"ab\xFF", 3, "invalid channel name"},
      {"ok,b\xE2\x80\x8B", 3, "invalid channel name"},  // zero-width space is no white space
  };
  // Each case must fail, and with exactly the expected text.
  for (const Case& c : cases) {
    auto got = Parse(c.raw, c.limit);
    ASSERT_FALSE(got) << c.raw;
    EXPECT_EQ(got.error().Text(), c.want) << c.raw;
  }
}

}  // namespace
}  // namespace murlow::chatlimits
