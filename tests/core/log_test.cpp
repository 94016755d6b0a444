/*
 * Tests the logger's text lines: a UTC millisecond time stamp, the level, the message and
 * key=value attributes. It also covers when values are quoted and escaped, level filtering,
 * reading the level from MURLOW_LOG_LEVEL, and lines staying whole under concurrent writers. The
 * fixture routes every line through SetSink into a vector. It resets the global level before and
 * after each test, so no test depends on another's setting.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

namespace murlow::core::log {
namespace {

// Captures the lines and restores stderr and the default level afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLevel(Level::kInfo);
    // The sink receives each finished line with its newline, and it is stored as written.
    SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // The level and sink are global, so both are put back for the tests that follow.
    SetSink(nullptr);
    SetLevel(Level::kInfo);
  }
  // The line without its time stamp, which is checked once on its own.
  std::string Last() const {
    const std::string& l = lines_.back();
    // The first space ends the time field. For example, "time=... level=WARN msg=m" becomes
    // "level=WARN msg=m".
    return l.substr(l.find(' ') + 1);
  }
  // The set level is recovered through Enabled alone, by probing from the lowest level upward. If
  // debug, info and warn are all off, the level is error.
  static Level Lowest() {
    for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn}) {
      if (Enabled(l)) return l;
    }
    return Level::kError;
  }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, LineHasTimeLevelMessageAndAttributes) {
  // Wrap joins its context and the wrapped error with ": ", as the expected error attribute shows.
  const core::Error err = core::Error::Wrap("connect IRC", core::Error("refused"));
  Info("migration preview listening", {{"address", "127.0.0.1:8080"}});
  ASSERT_EQ(lines_.size(), 1u);
  // The message is quoted because it holds spaces. The address needs no quotes, since dots and
  // colons are allowed bare.
  EXPECT_TRUE(std::regex_match(
      lines_[0], std::regex(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=INFO )"
                            R"(msg="migration preview listening" address=127\.0\.0\.1:8080\n)")))
      << lines_[0];

  // Values of six types are written bare, and only the error's text is quoted because it contains
  // spaces.
  Error("service stopped", {{"error", err},
                            {"n", 42},
                            {"u", 7u},
                            {"ratio", 0.25},
                            {"ok", false},
                            {"name", std::string("x")}});
  EXPECT_EQ(Last(),
            "level=ERROR msg=\"service stopped\" error=\"connect IRC: refused\" n=42 u=7 "
            "ratio=0.25 ok=false name=x\n");
}

TEST_F(LogTest, ValuesAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string value, written;
  };
  // Quotes are needed for an empty value, spaces, "=", quotes, control bytes, invalid bytes and a
  // non-breaking space. A lone backslash stays bare but is doubled inside quotes, and é stays
  // unescaped.
  const Case cases[] = {
      {"plain", "plain"},
      {"path/a-b_c.d:1", "path/a-b_c.d:1"},
      {"back\\slash", "back\\slash"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"k=v", R"("k=v")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"a\\b c", R"("a\\b c")"},
      {"line\nbreak\ttab", R"("line\nbreak\ttab")"},
      {"bell\x07", R"("bell\x07")"},
      {"bad\xFF", R"("bad\xff")"},
      {"nb\xC2\xA0sp", R"("nb\u00a0sp")"},
  };
  for (const Case& c : cases) {
    Warn("m", {{"v", c.value}});
    EXPECT_EQ(Last(), "level=WARN msg=m v=" + c.written + "\n") << c.value;
  }
}

// The default info level hides debug lines, and an error level hides warnings without touching
// lines already captured.
TEST_F(LogTest, LevelFiltersLines) {
  Debug("hidden");
  EXPECT_TRUE(lines_.empty());
  SetLevel(Level::kDebug);
  Debug("shown");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(Last(), "level=DEBUG msg=shown\n");
  SetLevel(Level::kError);
  Warn("hidden");
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(LogTest, LevelComesFromTheEnvironment) {
  struct Case {
    const char* setting;
    Level want;
    bool warned;
  };
  const Case cases[] = {
      {"debug", Level::kDebug, false}, {"WARN", Level::kWarn, false},
      {"Error", Level::kError, false}, {"info", Level::kInfo, false},
      {"", Level::kInfo, false},       {"verbose", Level::kInfo, true},
  };
  for (const Case& c : cases) {
    lines_.clear();
    // Starting each case from error makes a fallback visible: a setting that is empty or unknown
    // must move the level to info rather than keep the previous one.
    SetLevel(Level::kError);
    ::setenv("MURLOW_LOG_LEVEL", c.setting, 1);
    InitFromEnvironment();
    EXPECT_EQ(Lowest(), c.want) << c.setting;
    // The setting is matched without regard to case. Only the unknown "verbose" logs a warning; an
    // empty value falls back silently.
    EXPECT_EQ(!lines_.empty(), c.warned) << c.setting;
  }
  ::unsetenv("MURLOW_LOG_LEVEL");
  InitFromEnvironment();
  // With the variable unset, the level is info.
  EXPECT_EQ(Lowest(), Level::kInfo);
}

TEST_F(LogTest, ConcurrentWritersGetWholeLines) {
  // The sink itself is not thread-safe: the logger must hand it one line at a time.
  std::string all;
  // The sink appends to one shared string with no lock of its own.
  SetSink([&all](std::string_view line) { all += line; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Four threads write 200 lines each, 800 in all.
      for (int i = 0; i < 200; ++i) Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  std::size_t count = 0;
  const std::regex line(R"(time=\S+ level=INFO msg=tick thread=\d i=\d+)");
  // The text is split at each newline. A line cut by another thread's output would fail the regex
  // or leave a tail with no newline.
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(all.substr(start, end - start), line));
    start = end + 1;
    ++count;
  }
  EXPECT_EQ(count, 800u);
}

}  // namespace
}  // namespace murlow::core::log
