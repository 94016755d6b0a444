/*
 * Tests the UTF-8 helpers: validity, code point counting, repair, decoding one rune, and cutting
 * to a number of code points. Each table case checks the first three together, so they must agree:
 * every byte that does not begin a valid sequence counts as one unit and becomes one replacement
 * character. Sanitized output must itself always be valid.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace murlow::core {
namespace {

// The replacement character's UTF-8 encoding, as SanitizeUtf8 writes it.
const std::string kFFFD = "\xEF\xBF\xBD";

struct TextCase {
  const char* name;
  std::string text;
  bool valid;
  std::size_t code_points;  // invalid bytes count one each
  std::string sanitized;
};

class Utf8TextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(Utf8TextTest, ValidityCountAndRepairAgree) {
  const TextCase& c = GetParam();
  EXPECT_EQ(ValidUtf8(c.text), c.valid);
  EXPECT_EQ(CountCodePoints(c.text), c.code_points);
  EXPECT_EQ(SanitizeUtf8(c.text), c.sanitized);
  // Holds for every case, including invalid input.
  EXPECT_TRUE(ValidUtf8(SanitizeUtf8(c.text)));
}

// Cases sit at the edges of the valid ranges. Overlong forms, surrogates and values above the
// maximum are replaced byte by byte, not as one sequence. A truncated sequence replaces each of
// its bytes but keeps the ASCII byte after it. The 16-byte ASCII run followed by an invalid byte
// counts 16 + 1 + 1 = 18.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8TextTest,
    ::testing::Values(
        TextCase{"empty", "", true, 0, ""},
        TextCase{"ascii", "plain text, longer than a word", true, 30,
                 "plain text, longer than a word"},
        TextCase{"two_byte", "h\xC3\xA9", true, 2, "h\xC3\xA9"},
        TextCase{"three_byte_max", "\xEF\xBF\xBF", true, 1, "\xEF\xBF\xBF"},
        TextCase{"before_surrogates", "\xED\x9F\xBF", true, 1, "\xED\x9F\xBF"},
        TextCase{"after_surrogates", "\xEE\x80\x80", true, 1, "\xEE\x80\x80"},
        TextCase{"four_byte_max", "\xF4\x8F\xBF\xBF", true, 1, "\xF4\x8F\xBF\xBF"},
        TextCase{"above_max", "\xF4\x90\x80\x80", false, 4, kFFFD + kFFFD + kFFFD + kFFFD},
        TextCase{"lead_f5", "\xF5\x80\x80\x80", false, 4, kFFFD + kFFFD + kFFFD + kFFFD},
        TextCase{"overlong_two", "\xC0\xAF", false, 2, kFFFD + kFFFD},
        TextCase{"overlong_c1", "\xC1\xBF", false, 2, kFFFD + kFFFD},
        TextCase{"overlong_three", "\xE0\x80\xAF", false, 3, kFFFD + kFFFD + kFFFD},
        TextCase{"overlong_four", "\xF0\x80\x80\xAF", false, 4, kFFFD + kFFFD + kFFFD + kFFFD},
        TextCase{"surrogate_high", "\xED\xA0\x80", false, 3, kFFFD + kFFFD + kFFFD},
        TextCase{"surrogate_low", "\xED\xBF\xBF", false, 3, kFFFD + kFFFD + kFFFD},
        TextCase{"truncated_at_end", "ab\xE2\x82", false, 4, "ab" + kFFFD + kFFFD},
        TextCase{"truncated_before_ascii",
                 "\xF0\x9F\x98"
                 "A",
                 false, 4, kFFFD + kFFFD + kFFFD + "A"},
        TextCase{"lone_continuation", "\x80", false, 1, kFFFD},
        TextCase{"ff_byte", "\xFF", false, 1, kFFFD},
        TextCase{"invalid_after_ascii_run", "abcdefghijklmnop\xFFq", false, 18,
                 "abcdefghijklmnop" + kFFFD + "q"},
        TextCase{"replacement_char_itself", kFFFD, true, 1, kFFFD}),
    [](const auto& info) { return std::string(info.param.name); });

// Empty input gives size 0, and a truncated sequence gives size 1, so a caller moving by size
// steps one byte past a bad byte.
TEST(Utf8Test, DecodeRuneGivesValueAndSize) {
  struct Case {
    std::string text;
    char32_t value;
    std::size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"", kReplacementChar, 0, false},         {"A", U'A', 1, true},
      {"\xE2\x80\xA8x", 0x2028, 3, true},       {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xE2\x80", kReplacementChar, 1, false},
  };
  for (const Case& c : cases) {
    const Rune r = DecodeRune(c.text);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.size, c.size) << c.text;
    EXPECT_EQ(r.valid, c.valid) << c.text;
  }
}

// max counts code points, not bytes. "h" plus é is 2 code points but 3 bytes, and a four-byte
// sequence is kept whole for a max of 1.
TEST(Utf8Test, CutNeverSplitsASequence) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80"
       "b",
       1, "\xF0\x9F\x98\x80"},
      {"ab", 5, "ab"},
      {"ab", 0, ""},
      // Invalid bytes count as one code point each.
      {"a\xE2\x82z", 2, "a\xE2"},
  };
  for (const Case& c : cases) EXPECT_EQ(CutCodePoints(c.text, c.max), c.want) << c.text;
}

}  // namespace
}  // namespace murlow::core
