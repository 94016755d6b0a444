// The parser against the ircdocs message-split vectors, read from tests/corpora.
// Those vectors describe generic IRC (source, verb, params); here they are mapped onto what a
// Message keeps: the login before "!" in the source, the command, the first middle parameter
// as channel and the trailing parameter as text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "irc/message.hpp"

namespace murlow::irc {
namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

struct SplitCase {
  int line = 0;
  std::string input = {};
  std::string source = {};
  std::string verb = {};
  std::vector<std::string> params = {};
  Tags tags = {};
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one YAML scalar from the front of `s` (a double-quoted one up to its closing quote, a
// plain one up to `stop` or the end) and removes it from `s`. nullopt when it is malformed.
std::optional<std::string> takeScalar(std::string_view& s, char stop) {
  if (!s.starts_with('"')) {
    std::size_t end = std::min(s.find(stop), s.size());
    std::string out(s.substr(0, end));
    s.remove_prefix(end);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case 'x': {
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:  // \\ and \" and the like
        out += s[i];
    }
  }
  return std::nullopt;
}

std::string_view trimLeft(std::string_view s) {
  return s.substr(std::min(s.find_first_not_of(' '), s.size()));
}

// Just enough YAML for msg-split.yaml: a list of {input, atoms: {source, verb, tags: map,
// params: list}} with comments. Any line it cannot place fails the test.
std::vector<SplitCase> readCases(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<SplitCase> cases;
  enum class Section { kNone, kTags, kParams } section = Section::kNone;
  std::size_t sectionIndent = 0;
  std::string raw;
  for (int number = 1; std::getline(in, raw); ++number) {
    std::string_view line = trimLeft(raw);
    std::size_t indent = raw.size() - line.size();
    if (line.empty() || line.starts_with('#')) continue;
    auto fail = [&] { ADD_FAILURE() << path << ":" << number << ": cannot read " << raw; };

    if (line.starts_with("- input:")) {
      line.remove_prefix(8);
      line = trimLeft(line);
      auto input = takeScalar(line, '\n');
      if (!input) return fail(), cases;
      cases.push_back({.line = number, .input = *input});
      section = Section::kNone;
      continue;
    }
    if (line.starts_with("- ")) {
      line.remove_prefix(2);
      auto param = takeScalar(line, '\n');
      if (section != Section::kParams || cases.empty() || !param) return fail(), cases;
      cases.back().params.push_back(*param);
      continue;
    }
    auto key = takeScalar(line, ':');
    if (!key || !line.starts_with(':')) return fail(), cases;
    line = trimLeft(line.substr(1));
    if (*key == "tests" || *key == "atoms") continue;
    if (cases.empty()) return fail(), cases;
    SplitCase& c = cases.back();
    if (section == Section::kTags && indent > sectionIndent) {
      auto value = takeScalar(line, '\n');
      if (!value) return fail(), cases;
      c.tags.emplace_back(*key, *value);
      continue;
    }
    section = Section::kNone;
    if (*key == "tags" || *key == "params") {
      section = *key == "tags" ? Section::kTags : Section::kParams;
      sectionIndent = indent;
      continue;
    }
    auto value = takeScalar(line, '\n');
    if (!value) return fail(), cases;
    if (*key == "source") {
      c.source = *value;
    } else if (*key == "verb") {
      c.verb = *value;
    } else {
      return fail(), cases;
    }
  }
  return cases;
}

TEST(MsgSplitCorpusTest, AgreesWithEveryCase) {
  const std::filesystem::path path =
      std::filesystem::path(MURLOW_CORPORA_DIR) / "irc" / "msg-split.yaml";
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " not found";
  const std::vector<SplitCase> cases = readCases(path);
  EXPECT_GE(cases.size(), 35u);

  for (const SplitCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "msg-split.yaml:" << c.line << " " << c.input);
    auto got = Parse(c.input);
    ASSERT_TRUE(got) << got.error().Text();
    const Message& m = *got;

    const bool trailing = !c.params.empty() && c.input.ends_with(" :" + c.params.back());
    const std::size_t middles = c.params.size() - (trailing ? 1 : 0);
    std::string_view channel = middles > 0 ? std::string_view(c.params[0]) : "";
    if (channel.starts_with('#')) channel.remove_prefix(1);
    const std::size_t bang = c.source.find('!');

    EXPECT_EQ(m.Command(), c.verb);
    EXPECT_EQ(m.Login(),
              bang == std::string::npos ? "" : std::string_view(c.source).substr(0, bang));
    EXPECT_EQ(m.Channel(), channel);
    EXPECT_EQ(m.Text(), trailing ? std::string_view(c.params.back()) : "");

    Tags want = c.tags;
    std::sort(want.begin(), want.end());
    Tags have;
    for (Tag t : m.Tags()) have.emplace_back(t.key, t.value);
    EXPECT_EQ(have, want);
  }
}

}  // namespace
}  // namespace murlow::irc
