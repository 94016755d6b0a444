#include "irc/message.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/json_writer.hpp"
#include "core/utf8.hpp"

namespace murlow::irc {
namespace {

// Built once: the relay meets "missing command" on every upstream message (the empty piece
// after the last CR LF), so errors must not allocate.
const core::Error errInvalidLine("invalid IRC line");
const core::Error errTagsWithoutCommand("tags without command");
const core::Error errPrefixWithoutCommand("prefix without command");
const core::Error errMissingCommand("missing command");
const core::Error errInvalidTimestamp("invalid message timestamp");

// Unicode white space, as the parameter split knows it.
bool isSpace(char32_t c) {
  if (c <= 0xA0) return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0;
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the white-space character that starts at s[i], or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return isSpace(c) ? 1 : 0;
  core::Rune r = core::DecodeRune(s.substr(i));
  return r.valid && isSpace(r.value) ? r.size : 0;
}

std::size_t skipSpaces(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] == ' ') ++i;
  return i;
}

// A signed decimal: an optional "+" or "-", then digits only, within 64 bits.
bool parseInt64(std::string_view s, std::int64_t& out) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

bool IsLogin(std::string_view s) {
  return !s.empty() && s.size() <= 25 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::optional<std::string_view> Message::TagList::Find(std::string_view key) const {
  const TagSpan* t = msg_->findTag(key);
  if (t == nullptr) return std::nullopt;
  return msg_->view(t->value);
}

const Message::TagSpan* Message::findTag(std::string_view key) const {
  auto it = std::lower_bound(tags_.begin(), tags_.end(), key,
                             [&](const TagSpan& t, std::string_view k) { return view(t.key) < k; });
  if (it == tags_.end() || view(it->key) != key) return nullptr;
  return &*it;
}

void Message::WriteJson(core::JsonWriter& w) const {
  w.BeginObject()
      .Field("id", ID())
      .Field("command", Command())
      .Field("channel", Channel())
      .Field("login", Login())
      .Field("text", Text())
      .Field("timestamp", timestamp_)
      .Key("tags")
      .BeginObject();
  for (Tag t : Tags()) w.Field(t.key, t.value);
  w.EndObject().EndObject();
}

// Unescapes line_[begin, end) in place (the text only shrinks) and answers where it lies.
Message::Span Message::unescape(std::size_t begin, std::size_t end) {
  char* s = line_.data();
  const void* slash = std::memchr(s + begin, '\\', end - begin);
  if (slash == nullptr) return {begin, end - begin};
  std::size_t w = static_cast<const char*>(slash) - s;
  for (std::size_t r = w; r < end; ++r) {
    char c = s[r];
    if (c == '\\') {
      if (++r == end) break;  // a lone backslash at the end is dropped
      switch (s[r]) {
        case ':':
          c = ';';
          break;
        case 's':
          c = ' ';
          break;
        case 'r':
          c = '\r';
          break;
        case 'n':
          c = '\n';
          break;
        default:
          c = s[r];
      }
    }
    s[w++] = c;
  }
  return {begin, w - begin};
}

void Message::parseTags(std::size_t begin, std::size_t end) {
  const char* s = line_.data();
  // Scans with memchr: lines are mostly tags, and most values need no unescaping.
  auto find = [s](char c, std::size_t from, std::size_t to) {
    const void* p = std::memchr(s + from, c, to - from);
    return p == nullptr ? to : static_cast<std::size_t>(static_cast<const char*>(p) - s);
  };
  std::size_t items = 1;
  for (std::size_t i = find(';', begin, end); i < end; i = find(';', i + 1, end)) ++items;
  tags_.reserve(items);
  for (std::size_t i = begin;;) {
    const std::size_t semi = find(';', i, end);
    const std::size_t eq = find('=', i, semi);
    if (eq == semi) {
      tags_.push_back({{i, semi - i}, {semi, 0}});
    } else {
      tags_.push_back({{i, eq - i}, unescape(eq + 1, semi)});
    }
    if (semi == end) break;
    i = semi + 1;
  }

  // Sorted by key, and among equal keys by position, so the last of each run is the one the
  // line gave last: that one wins.
  auto before = [this](const TagSpan& a, const TagSpan& b) {
    int c = view(a.key).compare(view(b.key));
    return c != 0 ? c < 0 : a.key.pos < b.key.pos;
  };
  if (!std::is_sorted(tags_.begin(), tags_.end(), before)) {
    std::sort(tags_.begin(), tags_.end(), before);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < tags_.size(); ++i) {
    if (i + 1 < tags_.size() && view(tags_[i].key) == view(tags_[i + 1].key)) continue;
    tags_[kept++] = tags_[i];
  }
  tags_.resize(kept);
}

core::Result<Message> Parse(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  for (char c : {'\r', '\n', '\0'}) {
    if (std::memchr(line.data(), c, line.size()) != nullptr) return errInvalidLine;
  }

  Message m;
  m.line_.assign(line);
  const std::string_view s(m.line_);
  std::size_t pos = 0;

  if (s.starts_with('@')) {
    std::size_t space = s.find(' ');
    if (space == std::string_view::npos) return errTagsWithoutCommand;
    m.parseTags(1, space);
    pos = skipSpaces(s, space + 1);
  }

  if (pos < s.size() && s[pos] == ':') {
    std::size_t space = s.find(' ', pos);
    if (space == std::string_view::npos) return errPrefixWithoutCommand;
    std::size_t bang = s.find('!', pos + 1);
    if (bang < space) m.login_ = {pos + 1, bang - pos - 1};
    pos = skipSpaces(s, space + 1);
  }

  std::string_view middle = s;
  if (std::size_t colon = s.find(" :", pos); colon != std::string_view::npos) {
    m.text_ = {colon + 2, s.size() - colon - 2};
    middle = s.substr(0, colon);
  }
  // Only the first three parameters mean anything here.
  Message::Span fields[3];
  int n = 0;
  for (std::size_t i = pos; n < 3;) {
    while (std::size_t w = spaceAt(middle, i)) i += w;
    if (i >= middle.size()) break;
    std::size_t start = i;
    while (i < middle.size() && spaceAt(middle, i) == 0) ++i;
    fields[n++] = {start, i - start};
  }
  if (n == 0) return errMissingCommand;
  m.command_ = fields[0];
  if (n >= 2) {
    m.channel_ = fields[1];
    if (s[m.channel_.pos] == '#') m.channel_ = {m.channel_.pos + 1, m.channel_.len - 1};
  }

  if (m.Command() == "CLEARCHAT" && m.text_.len == 0 && n >= 3) m.text_ = fields[2];
  if (m.Command() == "USERNOTICE" && m.login_.len == 0) {
    const Message::TagSpan* login = m.findTag("login");
    if (login != nullptr && IsLogin(m.view(login->value))) m.login_ = login->value;
  }
  if (const Message::TagSpan* id = m.findTag("id")) m.id_ = id->value;
  if (const Message::TagSpan* ts = m.findTag("tmi-sent-ts"); ts != nullptr && ts->value.len > 0) {
    if (!parseInt64(m.view(ts->value), m.timestamp_)) return errInvalidTimestamp;
  }
  return m;
}

}  // namespace murlow::irc
