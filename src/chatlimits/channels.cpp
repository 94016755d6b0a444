#include "chatlimits/channels.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace murlow::chatlimits {
namespace {

constexpr std::size_t kMaxChannels = 24;
constexpr std::size_t kMaxNameLength = 25;

// The lower-case form of one code point when it is a channel-name character
// ("^[a-z0-9_]{1,25}$" after lower-casing), else 0. Besides A-Z, only the dotted capital I and
// the Kelvin sign lower-case into that alphabet.
char nameChar(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') return static_cast<char>(c);
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (c == 0x130) return 'i';
  if (c == 0x212A) return 'k';
  return 0;
}

// One piece of the list: white space around it, a lower-cased valid name inside.
bool channelName(std::string_view piece, std::string& name) {
  bool after = false;  // white space met after the name
  while (!piece.empty()) {
    core::Rune r = core::DecodeRune(piece);
    piece.remove_prefix(r.size);
    if (r.valid && core::IsSpace(r.value)) {
      after = !name.empty();
      continue;
    }
    char c = r.valid ? nameChar(r.value) : 0;
    if (c == 0 || after || name.size() == kMaxNameLength) return false;
    name += c;
  }
  return !name.empty();
}

}  // namespace

core::Result<std::vector<std::string>> Parse(std::string_view raw, int limit) {
  const std::size_t pieces = 1 + std::count(raw.begin(), raw.end(), ',');
  if (pieces > kMaxChannels || static_cast<long long>(pieces) > limit) {
    return core::Errorf("choose at most {} workspace channels", limit);
  }
  std::vector<std::string> channels;
  channels.reserve(pieces);
  for (;;) {
    const std::size_t comma = raw.find(',');
    std::string name;
    if (!channelName(raw.substr(0, comma), name)) return core::Error("invalid channel name");
    if (std::find(channels.begin(), channels.end(), name) == channels.end()) {
      channels.push_back(std::move(name));
    }
    if (comma == std::string_view::npos) return channels;
    raw.remove_prefix(comma + 1);
  }
}

}  // namespace murlow::chatlimits
