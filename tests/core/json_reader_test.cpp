/*
 * Tests the JSON front end: ParseJson builds a boost::json value within JsonLimits caps on bytes
 * and depth, VisitJson streams tokens to a JsonVisitor, and ObjectReader maps an object's members
 * onto a record with type and range checks. Each failure is told apart by a sentinel Error checked
 * with Is, such as ErrJsonSyntax, ErrJsonTooLarge, ErrJsonTooDeep or ErrJsonRange. The last test
 * runs a JSONTestSuite corpus and derives each file's expected outcome from its name prefix.
 */
#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace murlow::core {
namespace {

TEST(JsonReaderTest, ParseRefusesWhatIsNotExactlyOneValueWithinLimits) {
  struct Case {
    std::string text;
    JsonLimits limits;
    const Error* want;  // null: accepted
  };
  // The first text is a space, the seven-byte object, a space and a newline, 10 bytes in all, so a
  // cap of 10 fits exactly.
  const Case cases[] = {
      {R"( {"a":1} )"
       "\n",
       {.max_bytes = 10},
       nullptr},
      {"{}", {.max_bytes = 2}, nullptr},
      {"{} ", {.max_bytes = 2}, &ErrJsonTooLarge},  // the cap counts every byte
      {"{}x", {.max_bytes = 100}, &ErrJsonSyntax},
      {"{} {}", {.max_bytes = 100}, &ErrJsonSyntax},
      {"1 2", {.max_bytes = 100}, &ErrJsonSyntax},
      {"", {.max_bytes = 100}, &ErrJsonSyntax},
      {" \n", {.max_bytes = 100}, &ErrJsonSyntax},
      {"[[[]]]", {.max_bytes = 100, .max_depth = 3}, nullptr},
      {"[[[]]]", {.max_bytes = 100, .max_depth = 2}, &ErrJsonTooDeep},
      {"[{\"a\":[]}]", {.max_bytes = 100, .max_depth = 2}, &ErrJsonTooDeep},
      {"\xEF\xBB\xBF{}", {.max_bytes = 100}, &ErrJsonSyntax},
      {R"(["\ud800"])", {.max_bytes = 100}, &ErrJsonSyntax},
      {"[\"\xFF\"]", {.max_bytes = 100}, &ErrJsonSyntax},
      {"[\"\xC0\xAF\"]", {.max_bytes = 100}, &ErrJsonSyntax},
      {R"({"a":1,})", {.max_bytes = 100}, &ErrJsonSyntax},
      {"//c\n{}", {.max_bytes = 100}, &ErrJsonSyntax},
      {"[01]", {.max_bytes = 100}, &ErrJsonSyntax},
      {"[NaN]", {.max_bytes = 100}, &ErrJsonSyntax},
      {"[1e400]", {.max_bytes = 100}, &ErrJsonRange},
      {"[-1e400]", {.max_bytes = 100}, &ErrJsonRange},
  };
  for (const Case& c : cases) {
    const Result<boost::json::value> r = ParseJson(c.text, c.limits);
    if (c.want == nullptr) {
      // The streamed message runs only when the expectation fails, so error() is read only on a
      // refused result.
      EXPECT_TRUE(r) << c.text << ": " << r.error().Text();
    } else {
      EXPECT_TRUE(!r && r.error().Is(*c.want)) << c.text;
    }
  }
}

// Builds depth nested empty arrays, e.g. nested(2) is "[[]]".
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A reader that asks for more depth than the stack allows still stops at the ceiling: a text
// nested 100,000 deep is refused, not followed down.
TEST(JsonReaderTest, NestingStopsAtTheCeilingWhateverTheCallerAsks) {
  // size_t(-1) is the largest size_t, so the caller's limit never binds and only kMaxJsonDepth
  // does.
  const std::size_t unbounded = std::size_t(-1);
  EXPECT_TRUE(ParseJson(nested(kMaxJsonDepth), {.max_bytes = 1 << 20, .max_depth = unbounded}));
  std::string members;
  for (int i = 0; i < 50'000; ++i) members += "{\"a\":";
  // Each text goes one level past the ceiling or far beyond it, closed, unclosed or as 50,000
  // nested object members, and each must fail as too deep.
  for (const std::string& text :
       {nested(kMaxJsonDepth + 1), std::string(100'000, '['), nested(100'000), members}) {
    const auto r = ParseJson(text, {.max_bytes = 1 << 20, .max_depth = unbounded});
    EXPECT_TRUE(!r && r.error().Is(ErrJsonTooDeep)) << text.substr(0, 8) << " x" << text.size();
  }
}

TEST(JsonReaderTest, NumbersGetTheNarrowestExactKind) {
  // Integers within int64 stay int64, those fitting only uint64 become uint64, and every other
  // number, including any literal with a fraction or exponent, becomes a double.
  const std::string text =
      "[9223372036854775807, -9223372036854775808, 9223372036854775808,"
      " -9223372036854775809, 18446744073709551616, 1.0, 1e2, 0.1, 1e-400,"
      // Exactly halfway between 1 and the next double: ties to even gives 1.
      " 1.00000000000000011102230246251565404236316680908203125,"
      " 1.00000000000000011102230246251565404236316680908203126]";
  const auto r = ParseJson(text, {.max_bytes = 1000});
  ASSERT_TRUE(r) << r.error().Text();
  const boost::json::array& a = r->get_array();
  EXPECT_EQ(a[0].as_int64(), INT64_MAX);
  EXPECT_EQ(a[1].as_int64(), INT64_MIN);
  EXPECT_EQ(a[2].as_uint64(), 9223372036854775808u);
  // -9223372036854775809 lies below INT64_MIN and 18446744073709551616 is 2^64, one past
  // UINT64_MAX, so both become doubles.
  EXPECT_EQ(a[3].as_double(), -9223372036854775808.0);
  EXPECT_EQ(a[4].as_double(), 18446744073709551616.0);
  EXPECT_EQ(a[5].as_double(), 1.0);
  EXPECT_EQ(a[6].as_double(), 100.0);
  EXPECT_EQ(a[7].as_double(), 0.1);
  // 1e-400 underflows to 0 and is accepted, unlike 1e400, which is refused as out of range.
  EXPECT_EQ(a[8].as_double(), 0.0);
  EXPECT_EQ(a[9].as_double(), 1.0);
  // One digit past the halfway point is enough to round up to the next double after 1.
  EXPECT_EQ(a[10].as_double(), std::nextafter(1.0, 2.0));
}

TEST(JsonReaderTest, LongEscapedStringsAndRepeatedKeys) {
  std::string body = R"({"k\u0065y":")";
  std::string want;
  for (int i = 0; i < 5000; ++i) {
    body += R"(a\n\u00e9)";
    want += "a\n\xC3\xA9";
  }
  body += R"(","n":1,"n":2})";
  // The byte cap equals the body's size, so the roughly 45,000-byte text fits exactly.
  const auto r = ParseJson(body, {.max_bytes = body.size()});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->at("key").as_string(), want);
  EXPECT_EQ(r->at("n").as_int64(), 2);
}

// Writes each token as one word, numbers with their source text.
class Recorder : public JsonVisitor {
 public:
  std::string log;
  Result<void> OnObjectBegin() override { return Add("{"); }
  // n is the number of members or elements closed, e.g. }3 for a, b and c.
  Result<void> OnObjectEnd(std::size_t n) override { return Add("}" + std::to_string(n)); }
  Result<void> OnArrayBegin() override { return Add("["); }
  Result<void> OnArrayEnd(std::size_t n) override { return Add("]" + std::to_string(n)); }
  Result<void> OnKey(std::string_view k) override { return Add("k:" + std::string(k)); }
  Result<void> OnString(std::string_view s) override { return Add("s:" + std::string(s)); }
  Result<void> OnNumber(std::string_view t) override {
    // An error from a callback ends the walk and VisitJson returns that same error, so nothing
    // after 666 is logged.
    if (t == "666") return ErrStop;
    return Add("n:" + std::string(t));
  }
  Result<void> OnBool(bool b) override { return Add(b ? "true" : "false"); }
  Result<void> OnNull() override { return Add("null"); }

  // A sentinel of the visitor's own, so the test can tell its stop from a parser error.
  inline static const Error ErrStop{"stop"};

 private:
  // Joins words with single spaces and no leading space.
  Result<void> Add(const std::string& word) {
    log += log.empty() ? word : " " + word;
    return Ok();
  }
};

TEST(JsonReaderTest, VisitorSeesTokensWithNumbersAsSourceText) {
  Recorder rec;
  ASSERT_TRUE(VisitJson(R"({"a":[1,-2.50E+3,1e400,"x\u0041"],"b":true,"c":null})",
                        {.max_bytes = 100}, rec));
  // Numbers reach OnNumber as their source text, so -2.50E+3 keeps its spelling and 1e400 arrives
  // even though ParseJson refuses it as out of range.
  EXPECT_EQ(rec.log, "{ k:a [ n:1 n:-2.50E+3 n:1e400 s:xA ]4 k:b true k:c null }3");

  Recorder stops;
  const Result<void> r = VisitJson("[1,666,2]", {.max_bytes = 100}, stops);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Recorder::ErrStop));
  EXPECT_EQ(stops.log, "[ n:1");

  Recorder trailing;
  // Text after the single value is refused even though that value was complete.
  EXPECT_TRUE(VisitJson("[1] [", {.max_bytes = 100}, trailing).error().Is(ErrJsonSyntax));
}

// Defaults stay when a member is absent; extra takes a pointer rather than a value.
struct Record {
  std::string name;
  std::int64_t count = 0;
  std::int64_t limit = 10;
  std::optional<bool> flag;
  std::vector<std::string> tags;
  const boost::json::value* extra = nullptr;
  double ratio = 0;
};

Result<Record> Decode(const boost::json::value& v, UnknownMembers unknown) {
  Record rec;
  ObjectReader r(v, unknown);
  // Problems are kept inside the reader while the chain runs, and Finish reports the first in call
  // order, so "name":1 with "count":0 reports the name.
  r.Required("name", rec.name)
      .Required("count", rec.count, {.min = 1, .max = 100})
      .Optional("limit", rec.limit, {.min = 0, .max = 50})
      .Optional("flag", rec.flag)
      .Optional("tags", rec.tags)
      .Optional("extra", rec.extra)
      .Optional("ratio", rec.ratio);
  if (auto done = r.Finish(); !done) return done.error();
  return rec;
}

TEST(JsonReaderTest, ObjectReaderRefusesWhatDoesNotFitTheRecord) {
  struct Case {
    std::string json;
    const Error* want;  // null: accepted
    std::string text = {};
  };
  // Null is accepted for optional members but is a type error for a required one. count takes only
  // integer literals in 1..100: 5.0 and 1e1 are the wrong type, while integers beyond int64 are
  // out of range whatever kind the parser gave them.
  const Case cases[] = {
      {R"({"name":"a","count":5})", nullptr},
      {R"({"name":"a","count":5,"flag":null,"extra":null,"limit":null})", nullptr},
      {R"({"count":5})", &ErrJsonMissingMember, R"(member "name": missing member)"},
      {R"({"name":null,"count":5})", &ErrJsonType},
      {R"({"name":1,"count":0})", &ErrJsonType, R"(member "name": wrong JSON type)"},
      {R"({"name":"a","count":0})", &ErrJsonRange},
      {R"({"name":"a","count":101})", &ErrJsonRange},
      {R"({"name":"a","count":5.0})", &ErrJsonType},
      {R"({"name":"a","count":1e1})", &ErrJsonType},
      {R"({"name":"a","count":99999999999999999999})", &ErrJsonRange},
      {R"({"name":"a","count":9223372036854775808})", &ErrJsonRange},
      {R"({"name":"a","count":5,"limit":51})", &ErrJsonRange},
      {R"({"name":"a","count":5,"tags":["x",1]})", &ErrJsonType},
      {R"({"name":"a","count":5,"flag":"true"})", &ErrJsonType},
      {R"({"name":"a","count":5,"other":1})", &ErrJsonUnknownMember,
       R"(member "other": unknown member)"},
      {R"(["name"])", &ErrJsonType},
  };
  for (const Case& c : cases) {
    const auto v = ParseJson(c.json, {.max_bytes = 1000});
    ASSERT_TRUE(v) << c.json;
    const Result<Record> r = Decode(*v, UnknownMembers::kRefuse);
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << c.json << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.json << ": " << r.error().Text();
    // Error text puts the member name first, as in member "name": missing member.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text);
    }
  }
}

TEST(JsonReaderTest, ObjectReaderFillsTheRecord) {
  const auto v = ParseJson(
      R"({"name":"n","count":7,"flag":false,"tags":["x","y"],"extra":{"k":[1]},"ratio":2,)"
      R"("unknown":0})",
      {.max_bytes = 1000});
  ASSERT_TRUE(v);
  // The object fails under kRefuse only because of "unknown", which kIgnore skips.
  EXPECT_TRUE(Decode(*v, UnknownMembers::kRefuse).error().Is(ErrJsonUnknownMember));
  const Result<Record> r = Decode(*v, UnknownMembers::kIgnore);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->count, 7);
  EXPECT_EQ(r->limit, 10);  // absent: left as it was
  EXPECT_EQ(r->flag, false);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"x", "y"}));
  ASSERT_NE(r->extra, nullptr);
  EXPECT_EQ(r->extra->at("k").at(0).as_int64(), 1);
  // ratio was written as the integer 2 yet fills a double field.
  EXPECT_EQ(r->ratio, 2.0);
}

// JSONTestSuite: y_ files must parse, n_ files must be refused, i_ files as decided below.
TEST(JsonReaderTest, JsonTestSuite) {
  // MURLOW_CORPORA_DIR must be defined at build time for this test to compile.
  const std::filesystem::path dir =
      std::filesystem::path(MURLOW_CORPORA_DIR) / "json" / "test_parsing";
  // Implementation-defined cases we accept; every other i_ file is refused.
  const std::set<std::string> accepted_i = {
      "i_number_double_huge_neg_exp.json",  // underflows to 0
      "i_number_real_underflow.json",
      "i_number_too_big_neg_int.json",  // integers beyond 64 bits become doubles
      "i_number_too_big_pos_int.json",     "i_number_very_big_negative_int.json",
  };
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Only whether the file parsed is kept; the kind of error does not matter here.
    const bool ok = static_cast<bool>(ParseJson(text.str(), {.max_bytes = 1 << 20}));
    ++files;
    // The first letter of the file name decides what outcome is expected.
    switch (name[0]) {
      case 'y':
        EXPECT_TRUE(ok) << name;
        break;
      case 'n':
        EXPECT_FALSE(ok) << name;
        break;
      case 'i':
        EXPECT_EQ(ok, accepted_i.contains(name)) << name;
        break;
      default:
        ADD_FAILURE() << "unexpected file " << name;
    }
  }
  // An empty or wrong directory would otherwise pass with nothing checked.
  EXPECT_GT(files, 300);
}

}  // namespace
}  // namespace murlow::core
