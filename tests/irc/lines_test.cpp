#include "irc/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace murlow::irc {
namespace {

std::vector<std::string> split(std::string_view message) {
  std::vector<std::string> out;
  for (const std::string_view line : Lines(message)) out.emplace_back(line);
  return out;
}

TEST(LinesTest, SplitsOnCarriageReturnLineFeed) {
  struct Case {
    std::string_view message;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\r\n\r\n", {}},
      {"PING :x", {"PING :x"}},
      {"PING :x\r\n", {"PING :x"}},
      {"a\r\nb\r\nc", {"a", "b", "c"}},
      {"a\r\n\r\nb\r\n", {"a", "b"}},
      // A lone CR or LF is not a line end here; the parser refuses such a line.
      {"a\nb\rc\r\nd", {"a\nb\rc", "d"}},
      {"a\r", {"a\r"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split(c.message), c.lines) << testing::PrintToString(std::string(c.message));
  }
}

}  // namespace
}  // namespace murlow::irc
