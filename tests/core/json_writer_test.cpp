/*
 * Tests the JSON text writer: how strings are escaped, how doubles are printed, and how the
 * chained builder places commas, colons and nesting. String output is checked against fixed tables
 * and also against boost::json's parse of the output, compared with SanitizeUtf8 of the input.
 * That means escaping must be lossless, and invalid UTF-8 must be repaired the same way both
 * functions repair it. Free-form boost::json values are written with their object keys sorted at
 * every depth.
 */
#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/utf8.hpp"

namespace murlow::core {
namespace {

TEST(JsonWriterTest, StringEscapes) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  };
  // The NUL case uses the std::string literal suffix so its embedded zero byte is kept; a plain
  // character-pointer literal would stop at it.
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\0\x01\x1f\x7f"s, "\"\\u0000\\u0001\\u001f\x7f\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Each byte that does not begin a valid sequence becomes one U+FFFD.
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"end\xE2\x82", R"("end\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh empty string, because AppendJsonString appends and the expected value
    // is the whole output.
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Texts are scanned sixteen bytes at a time, with an overlapping last block, and short ones as
// a whole: a special character at any offset of any length, or several, must still be seen.
TEST(JsonWriterTest, SpecialsAtEveryOffsetOfLongTexts) {
  struct Piece {
    std::string in, want;
  };
  // The multibyte pieces let a sequence straddle a block boundary, so a split sequence must not be
  // mistaken for an invalid one.
  const Piece pieces[] = {{"a", "a"},
                          {"bc", "bc"},
                          {" ", " "},
                          {"\"", "\\\""},
                          {"\\", "\\\\"},
                          {"<", "\\u003c"},
                          {">", "\\u003e"},
                          {"&", "\\u0026"},
                          {"\n", "\\n"},
                          {"\x01", "\\u0001"},
                          {std::string(1, '\0'), "\\u0000"},
                          {"\x1f", "\\u001f"},
                          {"\x7f", "\x7f"},
                          {"\xFF", "\\ufffd"},
                          {"h\xC3\xA9", "h\xC3\xA9"},
                          {"\xE2\x82\xAC", "\xE2\x82\xAC"},
                          {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                          {"\xE2\x80\xA8", "\\u2028"}};
  for (const Piece& p : pieces) {
    // Lengths up to 48 cover three whole blocks, texts shorter than one block, and every position
    // of the overlapping last block. For example, a one-byte piece with len 20 makes a 21-byte
    // text.
    for (std::size_t len = 0; len <= 48; ++len) {
      for (std::size_t at = 0; at <= len; ++at) {
        const std::string before(at, 'x'), after(len - at, 'y');
        std::string out;
        AppendJsonString(out, before + p.in + after);
        // ASSERT stops at the first failing combination, and the streamed len and at values
        // identify it.
        ASSERT_EQ(out, '"' + before + p.want + after + '"') << len << " " << at;
      }
    }
  }

  // A fixed seed makes the 2000 random texts the same on every run. The shift keeps the higher
  // bits of each step, which vary more than the low ones.
  unsigned seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    // Each text joins 0 to 39 pieces drawn from the table, so specials sit next to each other and
    // to multibyte sequences.
    const int count = static_cast<int>((seed = seed * 1103515245 + 12345) >> 16) % 40;
    for (int k = 0; k < count; ++k) {
      in += pieces[((seed = seed * 1103515245 + 12345) >> 16) % std::size(pieces)].in;
    }
    std::string out;
    AppendJsonString(out, in);
    // Parsing the output back must give exactly the sanitized input. This holds only if every
    // escape decodes to the byte it replaced.
    ASSERT_EQ(boost::json::parse(out).as_string(), SanitizeUtf8(in)) << out;
    // The substr strips the two quotes. Since the bytes are unsigned, multibyte bytes of 0x80 and
    // above pass, and so does 0x7f.
    for (unsigned char c : out.substr(1, out.size() - 2)) {
      ASSERT_TRUE(c >= 0x20 && c != '<' && c != '>' && c != '&') << out;
    }
  }
}

// Reference texts are those of Go's encoding/json.
TEST(JsonWriterTest, DoublesInShortestRoundTripForm) {
  struct Case {
    double v;
    const char* want;
  };
  // Fixed notation is used from 1e-6 up to values below 1e21, and exponent form outside that
  // range, so 1e20 prints with 21 digits and 1e-7 as an exponent. NaN and both infinities have no
  // JSON number and become null.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {1e-7, "1e-7"},
      {-1.2e-10, "-1.2e-10"},
      {3e100, "3e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonDouble(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
  // v grows by a factor of 7.3 from 1e-9 to past 1e25, about 35 steps. Dividing by 3 gives long
  // binary expansions, and strtod must read each printed text back to the identical double.
  for (double v = 1e-9; v < 1e25; v *= 7.3) {
    std::string out;
    AppendJsonDouble(out, v / 3);
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), v / 3) << out;
  }
}

TEST(JsonWriterTest, WritesFieldsInOrderWithSeparators) {
  const boost::json::value tags = boost::json::parse(R"({"z":1,"a":[true,null]})");
  JsonWriter w;
  // Field adds a comma before every member but the first. The two 64-bit fields check the unsigned
  // maximum and the signed minimum, which must print without overflow.
  w.BeginObject()
      .Field("type", "message")
      .Field("count", 3)
      .Field("big", std::uint64_t{18446744073709551615u})
      .Field("neg", std::int64_t{-9223372036854775807 - 1})
      .Field("ok", true)
      .Field("ratio", 0.5)
      .Field("none", nullptr)
      .Field("name", std::string("x"))
      .PlainField("plain", "y z")
      .Field("tags", tags);
  // Raw copies its text unchanged, so "1.50" keeps a trailing zero that a printed double would
  // drop.
  w.Key("raw").Raw("1.50");
  w.Key("list").BeginArray();
  // Empty containers and an empty string inside the list check that separators appear only between
  // elements.
  w.BeginArray().EndArray().BeginObject().EndObject().Int(1).String("");
  w.EndArray().EndObject();
  // TakeBody ends the text with a newline. The tags value comes out with "a" before "z", the
  // reverse of the parsed order.
  EXPECT_EQ(
      w.TakeBody(),
      R"({"type":"message","count":3,"big":18446744073709551615,)"
      R"("neg":-9223372036854775808,"ok":true,"ratio":0.5,"none":null,"name":"x","plain":"y z",)"
      R"("tags":{"a":[true,null],"z":1},"raw":1.50,"list":[[],{},1,""]})"
      "\n");
  // The writer starts over after a take.
  w.BeginArray().Int(1).EndArray();
  // TakeText gives the same text without the trailing newline.
  EXPECT_EQ(w.TakeText(), "[1]");
}

// Keys are sorted by their raw bytes before escaping. "<" is 0x3C, then "B" 0x42, "a" 0x61 and "b"
// 0x62, and the two-byte é comes last because its first byte is above 0x7F.
TEST(JsonWriterTest, FreeFormValuesHaveSortedKeysAtEveryLevel) {
  const boost::json::value v = boost::json::parse(
      R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null},"\u00e9":true,"B":2,"<":"&"})");
  EXPECT_EQ(JsonText(v), R"({"\u003c":"\u0026","B":2,"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1,)"
                         "\"\xC3\xA9\":true}");
  // A top-level null is a complete body too, and gets the newline.
  EXPECT_EQ(JsonBody(boost::json::value(nullptr)), "null\n");
}

}  // namespace
}  // namespace murlow::core
