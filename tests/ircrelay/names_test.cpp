#include "ircrelay/names.hpp"

#include <gtest/gtest.h>

namespace murlow::ircrelay {
namespace {

TEST(Names, CaseMappingFoldsLettersAndBrackets) {
  EXPECT_EQ(canonical("#Foo[Bar]\\~"), "#foo{bar}|^");
  EXPECT_TRUE(sameName("Nick[1]", "nick{1}"));
  EXPECT_TRUE(sameName("a\\b~", "A|B^"));
  EXPECT_FALSE(sameName("nick", "nick_"));
  EXPECT_FALSE(sameName("#a", "#b"));
}

TEST(Names, PatternsAcceptTheirShapesOnly) {
  using check = bool (*)(std::string_view);
  // Each row holds a label, a checker, an input and the expected answer. Lengths sit on both sides
  // of a limit: for identifier, "a-1" plus 29 b's is 32 characters and passes, while "a" plus 32
  // b's is 33 characters and fails.
  const std::vector<std::tuple<const char*, check, std::string, bool>> cases = {
      {"identifier", identifier, "a", true},
      {"identifier", identifier, "a-1" + std::string(29, 'b'), true},
      {"identifier", identifier, "a" + std::string(32, 'b'), false},
      {"identifier", identifier, "1a", false},
      {"identifier", identifier, "aB", false},
      {"account", accountID, "1", true},
      {"account", accountID, "1" + std::string(19, '0'), true},
      {"account", accountID, "1" + std::string(20, '0'), false},
      {"account", accountID, "0123", false},
      {"nick", nickname, "[x]`^{|}_", true},
      {"nick", nickname, "a" + std::string(29, '-'), true},
      {"nick", nickname, "a" + std::string(30, 'b'), false},
      {"nick", nickname, "-a", false},
      {"nick", nickname, "9a", false},
      {"nick", nickname, "a b", false},
      {"channel", channel, "#a", true},
      {"channel", channel, "#" + std::string(49, 'c'), true},
      {"channel", channel, "#" + std::string(50, 'c'), false},
      {"channel", channel, "#", false},
      {"channel", channel, "&a", false},
      {"channel", channel, "#a,b", false},
      {"host", hostName, "irc.libera.chat", true},
      {"host", hostName, "-irc", false},
      {"host", hostName, "IRC.example", false},
      {"host", hostName, std::string(254, 'a'), false},
      {"env", envName, "IRC_PASS_1", true},
      {"env", envName, "_X", false},
      {"env", envName, "irc", false},
      {"request", requestID, "Ab_-9", true},
      {"request", requestID, std::string(65, 'a'), false},
      {"request", requestID, "", false},
      {"request", requestID, "a.b", false},
  };
  // The label and input go into the failure message, so a failing row can be found among the
  // others.
  for (const auto& [kind, fn, text, want] : cases) {
    EXPECT_EQ(fn(text), want) << kind << " " << text;
  }
}

}  // namespace
}  // namespace murlow::ircrelay
