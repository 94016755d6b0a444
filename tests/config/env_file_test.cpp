/*
 * Tests LoadEnv, which reads an environment file and applies its entries to the process
 * environment, handling an optional export prefix, quoted and unquoted values, comments, and later
 * duplicates overriding earlier ones. A variable already set in the process keeps its value. A
 * malformed line anywhere makes the whole load fail before any variable is set. The fixture gives
 * each test a fresh temporary directory and a ScopedEnv guard for each variable it unsets, so old
 * values come back in TearDown.
 */
#include "config/env_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "config/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace murlow::config {
namespace {

using test::Env;
using test::ScopedEnv;

// A fresh directory per test for environment files; every variable a test touches starts
// unset and gets its old value back afterwards.
class EnvFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    while (!guards_.empty()) guards_.pop_back();  // newest first, so the oldest value wins
  }

  // Each name gets its own guard, which saves the current value and unsets it until TearDown.
  void Unset(std::initializer_list<const char*> names) {
    for (const char* name : names)
      guards_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }

  // Every call writes to the same .env path and replaces what an earlier call left. Binary mode
  // keeps CRLF endings and stray bytes exactly as given.
  std::string Write(const std::string& content) {
    std::string path = dir_ / ".env";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  testing::TempDir dir_{"murlow-env"};
  std::vector<std::unique_ptr<ScopedEnv>> guards_;
};

// The expected values show that # starts a comment only after white space (T_D against T_E) and
// never as a value's first character (T_H). Quoted text is kept literally, with no escapes or $
// expansion (T_G). A key named export is an ordinary key, and the later T_I wins.
TEST_F(EnvFileTest, ValueForms) {
  Unset({"T_A", "T_B", "T_C", "T_D", "T_E", "T_F", "T_G", "T_H", "T_I", "T_J", "T_K", "T_L",
         "export"});
  std::string path = Write(
      "# comment\n"
      "\n"
      "export T_A=value\n"
      "T_B=\"a # b\"\n"
      "T_C='x'\n"
      "T_D=plain # note\n"
      "T_E=a#b\n"
      "T_F=\n"
      "  T_G  =  'it\"s $HOME \\n'  \r\n"
      "T_H=#x\n"
      "T_I=first\n"
      "T_I=second\n"
      "export=kept\n"
      // No-break, ideographic and em spaces are white space too; a stray byte is not.
      "\u00a0T_K\u3000=\u2003spaced out\u00a0\n"
      "T_L=x\xc2 \n"
      "T_J=last line without LF");
  auto loaded = LoadEnv(path);
  ASSERT_TRUE(loaded) << loaded.error().Text();

  const std::pair<const char*, const char*> want[] = {
      {"T_A", "value"},
      {"T_B", "a # b"},
      {"T_C", "x"},
      {"T_D", "plain"},
      {"T_E", "a#b"},
      {"T_F", ""},
      {"T_G", "it\"s $HOME \\n"},
      {"T_H", "#x"},
      {"T_I", "second"},
      {"export", "kept"},
      {"T_K", "spaced out"},
      {"T_L", "x\xc2"},
      {"T_J", "last line without LF"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(Env(name), value) << name;
}

// A line longer than the 64 KiB limit gives the parse error rather than an entry error.
TEST_F(EnvFileTest, MalformedFileAppliesNothing) {
  struct Case {
    std::string line;
    const char* error;
  };
  const Case cases[] = {
      {"T_BAD=\"quoted\" # comment", "invalid quoted environment value"},
      {"T_BAD=\"", "invalid quoted environment value"},
      {"T_BAD='x\"", "invalid quoted environment value"},
      {"1ABC=x", "invalid environment file entry"},
      {"=x", "invalid environment file entry"},
      {"NO_EQUALS", "invalid environment file entry"},
      {"T-BAD=x", "invalid environment file entry"},
      {"T_BAD=" + std::string(64 * 1024, 'v'), "cannot parse environment file"},
  };
  // Each bad line sits between two good ones, and neither good one may end up set. This shows the
  // file is fully parsed before anything is applied, so even the line before the error takes no
  // effect.
  Unset({"T_BEFORE", "T_AFTER"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    auto loaded = LoadEnv(Write("T_BEFORE=1\n" + c.line + "\nT_AFTER=2\n"));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Text(), c.error);
    EXPECT_EQ(Env("T_BEFORE"), std::nullopt);
    EXPECT_EQ(Env("T_AFTER"), std::nullopt);
  }
}

// The length covers the whole line from the key through its last value byte, not counting the
// ending. A 65536-byte line loads with LF, CRLF or no ending, while 65537 bytes fails in every
// form.
TEST_F(EnvFileTest, LineLimit) {
  constexpr std::size_t kLimit = 64 * 1024;
  struct Case {
    std::size_t length;  // of the whole line, key included
    std::string ending;
    bool ok;
  };
  const Case cases[] = {
      {kLimit, "\n", true},      {kLimit, "\r\n", true},      {kLimit, "", true},
      {kLimit + 1, "\n", false}, {kLimit + 1, "\r\n", false}, {kLimit + 1, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.ending == "\r\n" ? " CRLF" : c.ending));
    // This guard sits inside the loop, so each case starts with T_LONG unset and gets its old
    // value back at the end of the iteration.
    ScopedEnv unset("T_LONG", std::nullopt);
    std::string line = "T_LONG=";
    line.resize(c.length, 'v');
    auto loaded = LoadEnv(Write(line + c.ending));
    EXPECT_EQ(bool(loaded), c.ok);
    EXPECT_EQ(Env("T_LONG").has_value(), c.ok);
  }
}

// A variable that is already set keeps its value, even when that value is empty. Only T_NEW, which
// is unset, takes the file's value.
TEST_F(EnvFileTest, ProcessEnvironmentWins) {
  ScopedEnv empty("T_EMPTY", "");
  ScopedEnv set("T_SET", "process");
  Unset({"T_NEW"});
  ASSERT_TRUE(LoadEnv(Write("T_EMPTY=file\nT_SET=file\nT_NEW=file\n")));
  EXPECT_EQ(Env("T_EMPTY"), "");
  EXPECT_EQ(Env("T_SET"), "process");
  EXPECT_EQ(Env("T_NEW"), "file");
}

// A missing file counts as success with nothing applied. A path through a regular file fails to
// read, and a directory fails to parse. A NUL byte inside a value makes setting the variable fail,
// and the variable stays unset.
TEST_F(EnvFileTest, FileErrors) {
  Write("T_X=1\n");
  // The Write above creates .env as a regular file, so the path .env/x below has to pass through a
  // file.
  EXPECT_TRUE(LoadEnv(dir_ / "missing"));

  auto through_file = LoadEnv(dir_ / ".env/x");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().Text(), "cannot read environment file");

  auto directory = LoadEnv(dir_.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(), "cannot parse environment file");

  Unset({"T_NUL"});
  auto nul = LoadEnv(Write(std::string("T_NUL=a\0b\n", 10)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Text(), "cannot set environment value");
  EXPECT_EQ(Env("T_NUL"), std::nullopt);
}

}  // namespace
}  // namespace murlow::config
