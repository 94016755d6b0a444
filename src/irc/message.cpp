#include "irc/message.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "core/json_writer.hpp"
#include "core/utf8.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace murlow::irc {
namespace {

// Built once: the relay meets "missing command" on every upstream message (the empty piece
// after the last CR LF), so errors must not allocate.
const core::Error errInvalidLine("invalid IRC line");
const core::Error errTagsWithoutCommand("tags without command");
const core::Error errPrefixWithoutCommand("prefix without command");
const core::Error errMissingCommand("missing command");
const core::Error errInvalidTimestamp("invalid message timestamp");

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

// The next ';', '=' or '\\' of a tag section, sixteen bytes at a time: sections are a few
// hundred bytes with a separator every few, too close together for memchr to pay.
class SeparatorScan {
 public:
  // Scans s[from, end); bytes up to s[limit) may be read.
  SeparatorScan(const char* s, std::size_t from, std::size_t end, std::size_t limit)
      : s_(s), end_(end), limit_(limit), block_(from), mask_(from < end ? maskAt(from) : 0) {}

  // The position of the next separator, or the end.
  std::size_t Next() {
    while (mask_ == 0) {
      block_ += 16;
      if (block_ >= end_) return end_;
      mask_ = maskAt(block_);
    }
    const std::size_t at = block_ + static_cast<std::size_t>(std::countr_zero(mask_));
    mask_ &= mask_ - 1;
    return at;
  }

 private:
  static bool isSeparator(char c) { return c == ';' || c == '=' || c == '\\'; }

  // One bit per separator among the sixteen bytes from `at` that lie before the end.
  unsigned maskAt(std::size_t at) const {
    const std::size_t n = std::min<std::size_t>(16, end_ - at);
    unsigned mask = 0;
#ifdef __SSE2__
    if (limit_ - at >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + at));
      const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(';')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('='))),
                                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      mask = static_cast<unsigned>(_mm_movemask_epi8(m));
      return n == 16 ? mask : mask & ((1u << n) - 1);
    }
#endif
    for (std::size_t i = 0; i < n; ++i) mask |= isSeparator(s_[at + i]) ? 1u << i : 0;
    return mask;
  }

  const char* s_;
  std::size_t end_, limit_;
  std::size_t block_;  // the sixteen bytes mask_ covers start here
  unsigned mask_;      // separators not yet returned
};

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
  // Tags rarely hold a byte JSON escapes: one look at the whole section (with any bytes left
  // behind by unescaping) spares a scan of each key and value.
  if (core::JsonPlain(view(tag_section_))) {
    for (Tag t : Tags()) w.PlainField(t.key, t.value);
  } else {
    for (Tag t : Tags()) w.Field(t.key, t.value);
  }
  w.EndObject().EndObject();
}

// Unescapes line_[begin, end), whose first backslash is at `slash`, in place (the text only
// shrinks) and answers where it lies.
Message::Span Message::unescape(std::size_t begin, std::size_t slash, std::size_t end) {
  char* s = line_.data();
  std::size_t w = slash;
  for (std::size_t r = slash; r < end; ++r) {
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

Message::KnownTags Message::parseTags(std::size_t begin, std::size_t end) {
  constexpr std::size_t kNone = std::string::npos;
  // Gathered on the stack first, so tags_ is allocated once at its size.
  std::array<TagSpan, 32> batch;
  std::size_t batched = 0;
  KnownTags known;
  tag_section_ = {begin, end - begin};
  const char* s = line_.data();
  SeparatorScan scan(s, begin, end, line_.size());
  std::size_t item = begin;
  std::size_t eq = kNone;     // the item's first '='
  std::size_t slash = kNone;  // the first '\\' of its value
  for (;;) {
    const std::size_t at = scan.Next();
    if (at < end && s[at] == '=') {
      if (eq == kNone) eq = at;
      continue;
    }
    if (at < end && s[at] == '\\') {
      if (eq != kNone && slash == kNone) slash = at;
      continue;
    }
    // A ';' or the end of the section closes the item.
    TagSpan tag{{item, at - item}, {at, 0}};
    if (eq != kNone) {
      tag.key.len = eq - item;
      tag.value = slash == kNone ? Span{eq + 1, at - eq - 1} : unescape(eq + 1, slash, at);
    }
    if (const std::string_view key = view(tag.key); key == "id") {
      known.id = tag.value;
    } else if (key == "login") {
      known.login = tag.value;
    } else if (key == "tmi-sent-ts") {
      known.timestamp = tag.value;
    }
    if (batched == batch.size()) {
      tags_.insert(tags_.end(), batch.begin(), batch.end());
      batched = 0;
    }
    batch[batched++] = tag;
    if (at == end) break;
    item = at + 1;
    eq = slash = kNone;
  }
  tags_.insert(tags_.end(), batch.begin(), batch.begin() + batched);
  sortTags();
  return known;
}

void Message::sortTags() {
  // Twitch sends each key once, in order: one look over the keys confirms it. Neighbouring
  // keys mostly differ in their first byte, which spares a call to memcmp.
  const auto keyLess = [this](const TagSpan& a, const TagSpan& b) {
    const std::string_view x = view(a.key), y = view(b.key);
    if (!x.empty() && !y.empty() && x[0] != y[0]) {
      return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    }
    return x < y;
  };
  const auto unordered = [&](const TagSpan& a, const TagSpan& b) { return !keyLess(a, b); };
  if (std::adjacent_find(tags_.begin(), tags_.end(), unordered) == tags_.end()) return;

  // Sorted by key, and among equal keys by position, so the last of each run is the one the
  // line gave last: that one wins.
  std::sort(tags_.begin(), tags_.end(), [&](const TagSpan& a, const TagSpan& b) {
    return keyLess(a, b) || (!keyLess(b, a) && a.key.pos < b.key.pos);
  });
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

  Message::KnownTags known;
  if (s.starts_with('@')) {
    std::size_t space = s.find(' ');
    if (space == std::string_view::npos) return errTagsWithoutCommand;
    known = m.parseTags(1, space);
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
    while (std::size_t w = core::SpaceAt(middle, i)) i += w;
    if (i >= middle.size()) break;
    std::size_t start = i;
    while (i < middle.size() && core::SpaceAt(middle, i) == 0) ++i;
    fields[n++] = {start, i - start};
  }
  if (n == 0) return errMissingCommand;
  m.command_ = fields[0];
  if (n >= 2) {
    m.channel_ = fields[1];
    if (s[m.channel_.pos] == '#') m.channel_ = {m.channel_.pos + 1, m.channel_.len - 1};
  }

  if (m.Command() == "CLEARCHAT" && m.text_.len == 0 && n >= 3) m.text_ = fields[2];
  if (m.Command() == "USERNOTICE" && m.login_.len == 0 && known.login &&
      IsLogin(m.view(*known.login))) {
    m.login_ = *known.login;
  }
  if (known.id) m.id_ = *known.id;
  if (known.timestamp && known.timestamp->len > 0) {
    if (!parseInt64(m.view(*known.timestamp), m.timestamp_)) return errInvalidTimestamp;
  }
  return m;
}

}  // namespace murlow::irc
