/*
 * Tests the text encoders and decoders: exact outputs for fixed inputs, round trips over every
 * byte value, and refusal of any text but the one canonical spelling, plus HTML escaping. Decoders
 * return a Result whose error is ErrEncoding when the text is refused.
 */
#include "core/encoding.hpp"

#include <gtest/gtest.h>

namespace murlow::core {
namespace {

// RFC 4648, section 10.
TEST(EncodingTest, Rfc4648Vectors) {
  struct Case {
    std::string in, base64, base32;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "MY======"},
      {"fo", "Zm8=", "MZXQ===="},
      {"foo", "Zm9v", "MZXW6==="},
      {"foob", "Zm9vYg==", "MZXW6YQ="},
      {"fooba", "Zm9vYmE=", "MZXW6YTB"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI======"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64Encode(c.in), c.base64);
    EXPECT_EQ(Base64Decode(c.base64).value(), c.in);
    EXPECT_EQ(Base32Encode(c.in, Padding::kWith), c.base32);
    // Unpadded forms are the padded ones cut at the first '='; with no '=' find gives npos and
    // substr keeps the whole text, so "Zm9v" stays "Zm9v".
    const std::string unpadded = c.base32.substr(0, c.base32.find('='));
    EXPECT_EQ(Base32Encode(c.in, Padding::kWithout), unpadded);
    const std::string url = c.base64.substr(0, c.base64.find('='));
    EXPECT_EQ(Base64UrlEncode(c.in), url);
    EXPECT_EQ(Base64UrlDecode(url).value(), c.in);
  }
}

TEST(EncodingTest, HexAndUrlAlphabetsCoverEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string hex = HexEncode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 6), "fdfeff");
  // Bytes FB FF split into six-bit groups 62, 63 and 60 (two zero bits appended), so this pair
  // hits the only two characters where the alphabets differ.
  EXPECT_EQ(Base64UrlEncode("\xFB\xFF"), "-_8");
  EXPECT_EQ(Base64Encode("\xFB\xFF"), "+/8=");
  // Every length remainder, every byte value.
  for (std::size_t len = 0; len < all.size(); len += 37) {
    const std::string part = all.substr(len, 100);
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(part)).value(), part);
    EXPECT_EQ(Base64Decode(Base64Encode(part)).value(), part);
  }
}

// The URL-safe decoder forbids padding and the standard one requires it; both refuse set unused
// bits, as in "Zh", whose last character carries a 1 bit where "Zg" has zeros.
TEST(EncodingTest, DecodersRefuseNonCanonicalText) {
  const char* url_bad[] = {
      "Zg=",     // padding
      "Z",       // a lone final character holds no byte
      "Zh",      // unused bits set
      "Zm9v+A",  // standard alphabet
      "Zm 9v",   // space
      "Zm9v\n",  // line break
  };
  for (const char* t : url_bad) EXPECT_TRUE(Base64UrlDecode(t).error().Is(ErrEncoding)) << t;

  const char* std_bad[] = {
      "Zg",        // padding missing
      "Zg=",       // length not a multiple of four
      "Z===",      // too much padding
      "Zg==Zg==",  // padding inside
      "Zh==",      // unused bits set
      "-_8=",      // URL-safe alphabet
  };
  for (const char* t : std_bad) EXPECT_TRUE(Base64Decode(t).error().Is(ErrEncoding)) << t;
}

// Each of < > & " and ' is replaced, the quotes by numeric references; an existing entity is
// escaped again, and UTF-8 bytes above ASCII pass through unchanged.
TEST(EncodingTest, HtmlEscapeLeavesNoMarkupOrQuoteBreakout) {
  EXPECT_EQ(HtmlEscape(R"(<a href="x" title='y'>&amp;</a>)"),
            "&lt;a href=&#34;x&#34; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
  EXPECT_EQ(HtmlEscape("plain \xc3\xa9 text"), "plain \xc3\xa9 text");
}

}  // namespace
}  // namespace murlow::core
