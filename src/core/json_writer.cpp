#include "core/json_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/json/value.hpp>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/utf8.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace murlow::core {
namespace {

// Bytes that cannot be copied through as they are.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;  // checked, and U+2028/U+2029 escaped
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

// Chat text is mostly plain ASCII, so the scan for special bytes (a control, '"', '\\', '<',
// '>', '&' or not ASCII) takes many bytes at a time and most texts pass whole.
#ifdef __SSE2__
// One bit per special byte of the sixteen in `v`.
unsigned specialMask(__m128i v) {
  // Signed bytes: controls and every byte >= 0x80 are below 0x20.
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  for (char c : {'"', '\\', '<', '>', '&'}) {
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

unsigned specialMask(const char* p) {
  return specialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
#else
// Without SSE2, eight bytes at a time in a word.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

constexpr std::uint64_t hasByte(std::uint64_t w, unsigned char b) {
  const std::uint64_t x = w ^ (kOnes * b);
  return (x - kOnes) & ~x & kHigh;
}

constexpr bool anySpecial(std::uint64_t w) {
  const std::uint64_t below20 = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | below20 | hasByte(w, '"') | hasByte(w, '\\') | hasByte(w, '<') |
          hasByte(w, '>') | hasByte(w, '&')) != 0;
}
#endif

std::uint64_t load64(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether any of the 1 to 15 bytes at `p` is special. Keys and values are mostly short: the
// bytes are gathered into two words (some twice) rather than looked at one by one.
bool shortHasSpecial(const char* p, std::size_t n) {
  std::uint64_t lo, hi;
  if (n >= 8) {
    lo = load64(p);
    hi = load64(p + n - 8);
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    lo = hi = head | std::uint64_t{tail} << 32;
  } else {
    const auto byte = [p](std::size_t i) {
      return std::uint64_t{static_cast<unsigned char>(p[i])};
    };
    lo = hi = (byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16 | byte(0) << 24) * 0x100000001ULL;
  }
#ifdef __SSE2__
  return specialMask(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo))) != 0;
#else
  return anySpecial(lo) || anySpecial(hi);
#endif
}

std::size_t firstSpecial(std::string_view s, std::size_t i) {
  while (i < s.size() && !kSpecial[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// How many bytes at the start of `s` can be copied through as they are.
std::size_t plainPrefix(std::string_view s) {
  std::size_t i = 0;
  if (s.size() >= 16) {
#ifdef __SSE2__
    for (; s.size() - i >= 16; i += 16) {
      if (const unsigned mask = specialMask(s.data() + i)) return i + std::countr_zero(mask);
    }
    // The rest as one block that overlaps bytes already found plain.
    const std::size_t last = s.size() - 16;
    const unsigned mask = specialMask(s.data() + last);
    return mask == 0 ? s.size() : last + std::countr_zero(mask);
#else
    for (; s.size() - i >= 8; i += 8) {
      if (anySpecial(load64(s.data() + i))) return firstSpecial(s, i);
    }
#endif
  }
  if (i == s.size() || !shortHasSpecial(s.data() + i, s.size() - i)) return s.size();
  return firstSpecial(s, i);
}

// The escape of an ASCII byte that cannot be copied through; `buf` holds the \u00XX forms.
std::string_view asciiEscape(unsigned char c, std::array<char, 6>& buf) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      break;
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  buf = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
  return {buf.data(), buf.size()};
}

// Writers append to a detail::JsonBuffer; the free functions to a plain string.
struct StringOut {
  std::string& s;
  void Put(char c) { s += c; }
  void Put(std::string_view v) { s += v; }
};

template <class Out>
void appendString(Out& out, std::string_view s) {
  out.Put('"');
  std::size_t start = 0;  // the plain run not yet copied
  std::size_t i = 0;
  while ((i += plainPrefix(s.substr(i))) < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::array<char, 6> buf;
    std::string_view esc;
    std::size_t taken = 1;
    if (c < 0x80) {
      esc = asciiEscape(c, buf);
    } else {
      const Rune r = DecodeRune(s.substr(i));
      taken = r.size;
      if (!r.valid) {
        esc = "\\ufffd";
      } else if (r.value == 0x2028) {
        esc = "\\u2028";
      } else if (r.value == 0x2029) {
        esc = "\\u2029";
      } else {
        i += taken;  // valid UTF-8 is copied with the run
        continue;
      }
    }
    out.Put(s.substr(start, i - start));
    out.Put(esc);
    i += taken;
    start = i;
  }
  out.Put(s.substr(start));
  out.Put('"');
}

template <class Out, class Int>
void appendInt(Out& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.Put(std::string_view(buf, res.ptr));
}

template <class Out>
void appendDouble(Out& out, double v) {
  if (!std::isfinite(v)) {
    out.Put("null");
    return;
  }
  const double a = std::fabs(v);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(res.ptr - buf);
  // "1e-07" -> "1e-7"; positive exponents here always have two digits.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.Put(std::string_view(buf, n));
}

void WriteSorted(JsonWriter& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.Null();
      return;
    case boost::json::kind::bool_:
      w.Bool(v.get_bool());
      return;
    case boost::json::kind::int64:
      w.Int(v.get_int64());
      return;
    case boost::json::kind::uint64:
      w.Uint(v.get_uint64());
      return;
    case boost::json::kind::double_:
      w.Double(v.get_double());
      return;
    case boost::json::kind::string:
      w.String(v.get_string());
      return;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WriteSorted(w, e);
      w.EndArray();
      return;
    case boost::json::kind::object:
      break;
  }
  const boost::json::object& obj = v.get_object();
  const auto key_less = [](const boost::json::key_value_pair& a,
                           const boost::json::key_value_pair& b) {
    return std::string_view(a.key()) < std::string_view(b.key());
  };
  w.BeginObject();
  // Objects built in key order, the usual case, need no sorted copy.
  if (std::is_sorted(obj.begin(), obj.end(), key_less)) {
    for (const auto& kv : obj) {
      w.Key(kv.key());
      WriteSorted(w, kv.value());
    }
  } else {
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(obj.size());
    for (const auto& kv : obj) members.push_back(&kv);
    std::sort(members.begin(), members.end(),
              [&](const auto* a, const auto* b) { return key_less(*a, *b); });
    for (const auto* kv : members) {
      w.Key(kv->key());
      WriteSorted(w, kv->value());
    }
  }
  w.EndObject();
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  StringOut o{out};
  appendString(o, s);
}

bool JsonPlain(std::string_view s) {
  return plainPrefix(s) == s.size();
}

void AppendJsonDouble(std::string& out, double v) {
  StringOut o{out};
  appendDouble(o, v);
}

namespace detail {

void JsonBuffer::Expand(std::size_t n) {
  // The room a string has before it allocates is used first.
  const std::size_t need = len_ + n;
  buf_.resize(need <= buf_.capacity() ? buf_.capacity() : std::max(need, 2 * buf_.capacity()));
}

std::string JsonBuffer::Take() {
  buf_.resize(len_);
  len_ = 0;
  return std::exchange(buf_, {});
}

}  // namespace detail

JsonWriter& JsonWriter::Open(char bracket) {
  Separate();
  out_.Put(bracket);
  comma_ = false;
  ++depth_;
  return *this;
}

JsonWriter& JsonWriter::Close(char bracket) {
  out_.Put(bracket);
  comma_ = true;
  --depth_;
  return *this;
}

detail::JsonBuffer& JsonWriter::NextValue() {
  Separate();
  comma_ = true;
  return out_;
}

JsonWriter& JsonWriter::BeginObject() {
  return Open('{');
}
JsonWriter& JsonWriter::EndObject() {
  return Close('}');
}
JsonWriter& JsonWriter::BeginArray() {
  return Open('[');
}
JsonWriter& JsonWriter::EndArray() {
  return Close(']');
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  appendString(out_, key);
  out_.Put(':');
  comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::PlainField(std::string_view key, std::string_view value) {
  assert(JsonPlain(key) && JsonPlain(value));
  Separate();
  char* p = out_.Grow(key.size() + value.size() + 5);
  *p++ = '"';
  p = std::copy(key.begin(), key.end(), p);
  *p++ = '"';
  *p++ = ':';
  *p++ = '"';
  p = std::copy(value.begin(), value.end(), p);
  *p = '"';
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  appendString(NextValue(), s);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t v) {
  appendInt(NextValue(), v);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t v) {
  appendInt(NextValue(), v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  appendDouble(NextValue(), v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  NextValue().Put(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  NextValue().Put("null");
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  NextValue().Put(json);
  return *this;
}

JsonWriter& JsonWriter::JsonValue(const boost::json::value& v) {
  WriteSorted(*this, v);
  return *this;
}

std::string JsonWriter::TakeBody() {
  out_.Put('\n');
  return TakeText();
}

std::string JsonWriter::TakeText() {
  assert(depth_ == 0 && "JSON container left open");
  comma_ = false;
  depth_ = 0;
  return out_.Take();
}

std::string JsonBody(const boost::json::value& v) {
  return JsonWriter().JsonValue(v).TakeBody();
}

std::string JsonText(const boost::json::value& v) {
  return JsonWriter().JsonValue(v).TakeText();
}

}  // namespace murlow::core
