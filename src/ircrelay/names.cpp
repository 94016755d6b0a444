/*
 * Checks relay names by their length and by which bytes may appear at each position, and folds IRC
 * names to one case. Each public check calls shaped with one test for the first byte and another
 * for the rest. canonical and sameName both use fold, so sameName(a, b) holds exactly when
 * canonical(a) == canonical(b). Only the listed ASCII bytes pass, so any other byte fails every
 * check.
 */
#include "ircrelay/names.hpp"

#include <cstddef>

namespace murlow::ircrelay {
namespace {

bool lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}
bool letter(char c) {
  return lower(c) || upper(c);
}
// '-' is not in this set, so a nick may contain a hyphen but can never start with one.
bool nickSpecial(char c) {
  switch (c) {
    case '_':
    case '[':
    case ']':
    case '\\':
    case '`':
    case '^':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}
bool nameChar(char c) {
  return letter(c) || digit(c) || c == '-' || nickSpecial(c);
}

// `first` holds for s[0], `rest` for every later byte, and the length is min..max.
template <class First, class Rest>
bool shaped(std::string_view s, std::size_t min, std::size_t max, First first, Rest rest) {
  // The length is tested before s.front() is read, so an empty string is refused without touching
  // a byte. For example, channel("#") fails because its size of 1 is below 2.
  if (s.size() < min || s.size() > max || !first(s.front())) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (!rest(s[i])) return false;
  }
  return true;
}

// The mapping is one byte for one byte, so fold never changes a length. "Nick[1]" becomes
// "nick{1}", and every other byte passes through unchanged.
char fold(char c) {
  switch (c) {
    case '[':
      return '{';
    case ']':
      return '}';
    case '\\':
      return '|';
    case '~':
      return '^';
    default:
      return upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

}  // namespace

bool identifier(std::string_view s) {
  return shaped(s, 1, 32, lower, [](char c) { return lower(c) || digit(c) || c == '-'; });
}

// The first-byte test excludes '0', so "0" and "007" are both refused.
bool accountID(std::string_view s) {
  return shaped(
      s, 1, 20, [](char c) { return c >= '1' && c <= '9'; }, digit);
}

bool nickname(std::string_view s) {
  return shaped(
      s, 1, 30, [](char c) { return letter(c) || nickSpecial(c); }, nameChar);
}

bool channel(std::string_view s) {
  return shaped(
      s, 2, 50, [](char c) { return c == '#'; }, nameChar);
}

bool hostName(std::string_view s) {
  return shaped(
      s, 1, 253, [](char c) { return lower(c) || digit(c); },
      [](char c) { return lower(c) || digit(c) || c == '.' || c == '-'; });
}

bool envName(std::string_view s) {
  return shaped(s, 1, 64, upper, [](char c) { return upper(c) || digit(c) || c == '_'; });
}

bool requestID(std::string_view s) {
  const auto ok = [](char c) { return letter(c) || digit(c) || c == '_' || c == '-'; };
  return shaped(s, 1, 64, ok, ok);
}

std::string canonical(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = fold(c);
  return out;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace murlow::ircrelay
