// The structural scan at and one past each bound, and strict reading against the
// JSONTestSuite files of tests/corpora.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json_reader.hpp"
#include "devicesync/document.hpp"
#include "devicesync/fixtures.hpp"

namespace murlow::devicesync {
namespace {

// One JSON value of exactly `n` tokens, arrays of at most 200 elements, shallow.
std::string tokens(std::size_t n) {
  if (n == 1) return "0";
  std::string out = "[";
  // The opening and closing brackets are two of the n tokens, so the children share n - 2; for
  // example tokens(5) is [0,0,0] and tokens(2) is [].
  const std::size_t inner = n - 2;
  const std::size_t children = std::min<std::size_t>(inner, 200);
  for (std::size_t i = 0; i < children; ++i) {
    if (i > 0) out += ',';
    // The remainder goes one each to the first children, so their counts differ by at most one;
    // 200 children a level keep even 50000 tokens only a few levels deep.
    out += tokens(inner / children + (i < inner % children ? 1 : 0));
  }
  return out + "]";
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string objectOf(std::size_t members) {
  std::string out = "{";
  for (std::size_t i = 0; i < members; ++i) out += fmt::format(R"({}"k{}":{})", i ? "," : "", i, i);
  return out + "}";
}

std::string arrayOf(std::size_t elements) {
  std::string out = "[";
  for (std::size_t i = 0; i < elements; ++i) out += i ? ",1" : "1";
  return out + "]";
}

std::string stringOf(std::size_t bytes) {
  return "\"" + std::string(bytes, 's') + "\"";
}

TEST(BoundedJSON, LimitsAtAndPastEachBound) {
  struct Case {
    std::string name;
    std::string json;
    std::string error;  // empty: passes
  };
  // Keys count against the string limit as values do, and a 201-element array is caught inside an
  // outer array of one element.
  const std::vector<Case> cases = {
      {"50000 tokens", tokens(50'000), ""},
      {"50001 tokens", tokens(50'001), "sync structure exceeds token limit"},
      {"16 levels", nested(16), ""},
      {"17 levels", nested(17), "sync structure exceeds depth limit"},
      {"16 levels of objects", std::string(14, '[') + "{\"a\":{}}" + std::string(14, ']'), ""},
      {"17 levels of objects", std::string(14, '[') + "{\"a\":{\"b\":{}}}" + std::string(14, ']'),
       "sync structure exceeds depth limit"},
      {"string of 16000 bytes", stringOf(16'000), ""},
      {"string of 16001 bytes", stringOf(16'001), "sync string exceeds limit"},
      // Escapes count as the bytes they stand for.
      {"escaped string of 16000 bytes",
       "\"" +
           [] {
             std::string s;
             // 8000 escapes that each decode to two UTF-8 bytes give exactly 16000, though the raw
             // text is 48000 bytes long.
             for (int i = 0; i < 8000; ++i) s += "\\u00e9";
             return s;
           }() +
           "\"",
       ""},
      {"key of 16001 bytes", "{" + stringOf(16'001) + ":1}", "sync string exceeds limit"},
      {"128 members", objectOf(128), ""},
      {"129 members", objectOf(129), "sync collection exceeds limit"},
      {"200 elements", arrayOf(200), ""},
      {"201 elements", arrayOf(201), "sync collection exceeds limit"},
      {"201 elements, nested", "[[" + arrayOf(201).substr(1) + "]",
       "sync collection exceeds limit"},
      {"values one after another", "{} [] 1 \"a\" null", ""},
      {"empty input", "", ""},
      {"syntax error", "[1,]", core::ErrJsonSyntax.Text()},
      {"bytes after a value", "{} x", core::ErrJsonSyntax.Text()},
  };
  for (const Case& c : cases) {
    // boundedJSON only scans, so empty input and several values in a row pass here; ParseDocument
    // is where exactly one value is required.
    const auto r = boundedJSON(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
    }
  }
}

TEST(BoundedJSON, TokenLimitIsCheckedBeforeStringLength) {
  // The over-long string is token 50,001.
  const auto r = boundedJSON("[" + tokens(49'999) + "," + stringOf(16'001) + "]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sync structure exceeds token limit");
  // With 49998 the string is token 50000, within the token limit, and the scan stops at it before
  // the closing bracket would reach 50001.
  EXPECT_EQ(boundedJSON("[" + tokens(49'998) + "," + stringOf(16'001) + "]").error().Text(),
            "sync string exceeds limit");
}

std::filesystem::path suite() {
  return std::filesystem::path(MURLOW_CORPORA_DIR) / "json" / "test_parsing";
}

// Reads every file whose name is the prefix letter and an underscore followed by more, for example
// "n_" for texts that must be refused.
std::vector<std::pair<std::string, std::string>> suiteFiles(char prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator(suite())) {
    const std::string name = e.path().filename().string();
    if (name.size() > 2 && name[0] == prefix && name[1] == '_') {
      out.emplace_back(name, testing::readFile(e.path().string()));
    }
  }
  return out;
}

TEST(JsonTestSuite, RefusesEveryMalformedText) {
  const auto files = suiteFiles('n');
  // A floor on the file count, so an empty or misplaced corpus cannot pass with no cases run.
  ASSERT_GT(files.size(), 150u);
  for (const auto& [name, data] : files) {
    EXPECT_FALSE(ParseDocument(data)) << name;
    Document d;
    // The decode into a Document must refuse each text as well, not only the full parse.
    EXPECT_FALSE(decode(data, d)) << name;
  }
}

TEST(JsonTestSuite, ScansEveryWellFormedText) {
  const auto files = suiteFiles('y');
  ASSERT_GT(files.size(), 90u);
  for (const auto& [name, data] : files) {
    const auto scanned = boundedJSON(data);
    EXPECT_TRUE(scanned) << name << ": " << scanned.error().Text();
    // parseValue at kScanDepth must read every well-formed text, which also means none of them is
    // nested past that depth.
    EXPECT_TRUE(parseValue(data, kScanDepth)) << name;
    // Well-formed, but not a document.
    EXPECT_FALSE(ParseDocument(data)) << name;
  }
}

TEST(JsonTestSuite, ImplementationDefinedTextsNeverCrash) {
  for (const auto& [name, data] : suiteFiles('i')) {
    // Invalid UTF-8, lone surrogates and huge numbers: refused or kept as text, never a
    // document.
    EXPECT_FALSE(ParseDocument(data)) << name;
  }
}

}  // namespace
}  // namespace murlow::devicesync
