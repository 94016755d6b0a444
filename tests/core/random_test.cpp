/*
 * Checks the shape of randomValue and randomHex: length, alphabet and no repeats among many draws.
 * randomValue must be URL-safe base64 of a 26-character base32 text.
 */
#include "core/random.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/encoding.hpp"

namespace murlow::core {
namespace {

TEST(RandomTest, ValueIsBase64OfBase32Text) {
  std::set<std::string> seen;
  std::set<char> base32_used;
  for (int i = 0; i < 2000; ++i) {
    const std::string v = randomValue();
    // Twenty-six bytes take 26 × 4 / 3 ≈ 34.7 base64 characters, rounded up to 35 with no padding.
    ASSERT_EQ(v.size(), 35u) << v;
    ASSERT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                  "0123456789-_"),
              std::string::npos)
        << v;
    const Result<std::string> inner = Base64UrlDecode(v);
    ASSERT_TRUE(inner) << v;
    ASSERT_EQ(inner->size(), 26u);
    // The decoded text may use only kBase32Alphabet's characters.
    ASSERT_EQ(inner->find_first_not_of(kBase32Alphabet), std::string::npos) << *inner;
    base32_used.insert(inner->begin(), inner->end());
    seen.insert(v);
  }
  // Two thousand draws with no duplicate.
  EXPECT_EQ(seen.size(), 2000u);
  // 52,000 draws: a draw that never reaches part of the alphabet shows up here.
  EXPECT_EQ(base32_used.size(), 32u);
}

TEST(RandomTest, HexIsThirtyTwoLowerCaseDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string h = randomHex();
    // Thirty-two lower-case hex digits, as 16 bytes would give.
    ASSERT_EQ(h.size(), 32u);
    ASSERT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace murlow::core
